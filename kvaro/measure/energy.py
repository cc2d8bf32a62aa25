"""Unknown bursts found by their energy above the running noise floor: :func:`energy`.

A short-time spectrum is measured in time steps of ``average`` frames (the native PSD's row
path). Each bin has its own noise floor. A burst is a group of time-frequency cells above the
floor that touch one another: it starts where a cell exceeds the floor by ``on_db`` and holds
through the cells above ``off_db`` (hysteresis in time and frequency), so two emitters at other
frequencies, or a carrier beside bursts, stay apart. Its time extent is the steps it spans, its
frequency extent the outer edges of the bins it holds.

The floor of a bin starts as the median of its first block of steps (a signal present through
most of that block counts as floor) and then follows, block by block, an exponential average of
the steps in which the bin is not part of a burst. Everything works on blocks of a fixed number of
steps, so the bursts do not depend on how the stream was cut into chunks; memory stays bounded.
"""

from __future__ import annotations

import copy
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import spectral
from ._energy_result import EnergyBurst as EnergyBurst
from ._energy_result import EnergyResult as EnergyResult
from ._energy_result import burst_levels
from ._frames import Framer, window_of
from ._run import feed
from ._source import (
    F64,
    INPUT_RAISES_DOC,
    PROGRESS_DOC,
    RATE_CENTER_DOC,
    SOURCE_DOC,
    Source,
    as_samples,
    describe,
    doc,
)

#: Time steps per block: the floor is updated after each block.
BLOCK = 64
#: Steps of the first block below which the floor starts from one level for every bin (the
#: median over all bins), not one per bin.
_PER_BIN_START = 16

ENERGY_DOC = """
nfft : int
    Frame (transform) length, a power of two >= 8; bins of rate / nfft Hz.
hop : int, optional
    Samples between frame starts (>= 1; default nfft / 2).
average : int
    Frames averaged into each time step (>= 1): more lowers the noise of each cell, so fewer
    false cells, at a coarser time step.
on_db : float
    How far above its bin's noise floor a cell starts a burst, dB.
off_db : float
    How far above the floor a cell must stay to hold a burst, dB (<= on_db).
min_length : float
    Seconds a burst must last; shorter groups are counted in ``rejected_short``.
min_gap : float
    Seconds of quiet that end a burst; shorter gaps join its pieces.
floor_steps : int
    Time steps the floor's average spans, about (>= 1).
window : {"blackman-harris", "hann", "kaiser"}
    The window each frame is weighted by (its low sidelobes keep a strong burst's frequency
    extent tight).
full_scale : float
    The amplitude of a complex tone that reads 0 dBFS (> 0).
beta : float
    The Kaiser window's shape parameter; used only with ``window="kaiser"``.
"""


def gamma_median(shape: int) -> float:
    """The median of the mean of ``shape`` unit-mean exponential variables (the level of a
    noise cell averaged over ``shape`` frames, over its mean).

    Parameters
    ----------
    shape : int
        Frames averaged, >= 1.

    Returns
    -------
    float
    """
    m = int(shape)

    def cdf(x: float) -> float:
        term, total = 1.0, 1.0
        for j in range(1, m):
            term *= m * x / j
            total += term
        return 1.0 - math.exp(-m * x) * total

    lo, hi = 0.0, 2.0
    for _ in range(60):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if cdf(mid) < 0.5 else (lo, mid)
    return (lo + hi) / 2


@dataclass
class _Group:
    """A burst being followed: its first and last step, its bins, and its cells' sums."""

    first: int
    last: int
    lo: int
    hi: int
    power: float = 0.0
    floor: float = 0.0
    peak_row: float = 0.0
    row: int = -1  #: the step whose power ``row_power`` sums
    row_power: float = 0.0
    on: bool = True

    def add(self, r: int, lo: int, hi: int, power: float, floor: float) -> None:
        if r != self.row:
            self.row, self.row_power = r, 0.0
        self.row_power += power
        self.peak_row = max(self.peak_row, self.row_power)
        self.last, self.lo, self.hi = max(self.last, r), min(self.lo, lo), max(self.hi, hi)
        self.power += power
        self.floor += floor

    def absorb(self, other: _Group) -> None:
        rows = {self.row: self.row_power}
        rows[other.row] = rows.get(other.row, 0.0) + other.row_power
        self.row = max(self.row, other.row)
        self.row_power = rows[self.row]
        self.peak_row = max(self.peak_row, other.peak_row, self.row_power)
        self.first, self.last = min(self.first, other.first), max(self.last, other.last)
        self.lo, self.hi = min(self.lo, other.lo), max(self.hi, other.hi)
        self.power += other.power
        self.floor += other.floor


@dataclass
class _Tracker:
    """The groups open at the end of the steps seen, and the bursts closed."""

    open: list[_Group] = field(default_factory=list)
    closed: list[_Group] = field(default_factory=list)
    rejected: int = 0


@doc(energy=ENERGY_DOC)
class EnergyAccumulator:
    """Finds bursts by their energy in a stream (see :mod:`kvaro.measure.energy`).

    Its work is not checkpointed: it has no ``get_state``.

    Parameters
    ----------
    {energy}
    rate : float
        Sample rate, Hz (> 0).
    center : float, optional
        Centre frequency, Hz, added to the burst edges; None: edges relative to the centre.

    Raises
    ------
    ValueError
        An ``nfft`` that is not a power of two >= 8, a hop, ``average`` or ``floor_steps`` < 1,
        ``off_db`` above ``on_db``, a negative length or gap, another window, a rate or full
        scale <= 0.
    """

    def __init__(
        self,
        nfft: int = 1024,
        hop: int | None = None,
        average: int = 2,
        on_db: float = 12.0,
        off_db: float = 8.0,
        min_length: float = 0.0,
        min_gap: float = 0.0,
        floor_steps: int = 64,
        window: str = "blackman-harris",
        rate: float = 1.0,
        center: float | None = None,
        full_scale: float = 1.0,
        beta: float = 8.0,
    ) -> None:
        nfft = int(nfft)
        if nfft < 8 or nfft & (nfft - 1):
            raise ValueError(f"nfft must be a power of two >= 8, got {nfft}")
        hop = nfft // 2 if hop is None else int(hop)
        if hop < 1 or int(average) < 1 or int(floor_steps) < 1:
            raise ValueError(f"hop, average and floor_steps must be >= 1, got {hop}, {average}, {floor_steps}")
        if not off_db <= on_db:
            raise ValueError(f"off_db ({off_db:g}) must not exceed on_db ({on_db:g}): a burst holds below its start")
        if not (min_length >= 0 and min_gap >= 0):
            raise ValueError(f"min_length and min_gap must be >= 0 s, got {min_length:g} and {min_gap:g}")
        if not rate > 0 or not full_scale > 0:
            raise ValueError("rate and full_scale must be > 0")
        window_of(window, 2, beta)
        self.nfft, self.hop, self.average = nfft, hop, int(average)
        self.on_db, self.off_db = float(on_db), float(off_db)
        self.rate, self.center, self.full_scale = float(rate), center, float(full_scale)
        step = hop * self.average
        self.min_rows = max(1, math.ceil(min_length * self.rate / step - 1e-9))
        self.gap_rows = max(0, math.ceil(min_gap * self.rate / step - 1e-9))
        self._alpha = 1.0 / int(floor_steps)
        self._psd = spectral.PSD(n=nfft, fs=self.rate, window=window, beta=beta)
        self.enbw = float(self._psd.enbw)
        self._framer = Framer(nfft, hop)
        self._sum = np.zeros(nfft)  # of the step being filled
        self._count = 0
        self._block: list[F64] = []  # whole steps not yet judged
        self._floor: F64 | None = None
        self._start = 0  # the index of the first step of self._block
        self._tracker = _Tracker()
        self._not_finite = 0
        self.samples_seen = 0

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        for frames in self._framer.push(x):
            k = frames.shape[0]
            rows = np.empty((-(-(self._count + k) // self.average), self.nfft))
            rows[0] = self._sum
            self._psd.accumulate_rows(frames, rows, self._count, self.average)
            complete, self._count = divmod(self._count + k, self.average)
            self._block.extend(rows[:complete] / self.average)
            self._sum = rows[complete] if self._count else np.zeros(self.nfft)
            while len(self._block) >= BLOCK:
                self._judge(np.array(self._block[:BLOCK]), self._tracker)
                del self._block[:BLOCK]

    # -- the steps of one block -----------------------------------------------------------------

    def _start_floor(self, rows: F64) -> F64:
        """The floor of each bin from the first block: its median over the steps (or over all
        cells, for a short block), as the mean of a noise cell."""
        finite = rows[np.all(np.isfinite(rows), axis=1)]
        scale = 1.0 / gamma_median(self.average)
        if finite.shape[0] >= _PER_BIN_START:
            floor = np.median(finite, axis=0) * scale
        else:
            floor = np.full(self.nfft, np.median(finite) * scale if finite.size else 0.0)
        return np.maximum(floor, np.finfo(np.float64).tiny)

    def _judge(self, rows: F64, t: _Tracker) -> None:
        """Follow the bursts through a block of steps, then update the floor from the cells that
        are not part of one."""
        first = self._start
        self._start += rows.shape[0]
        good = np.all(np.isfinite(rows), axis=1)
        self._not_finite += int(rows.shape[0] - np.count_nonzero(good))
        if self._floor is None:
            self._floor = self._start_floor(rows)
        floor = self._floor
        ratio = np.where(good[:, None], rows / floor, 0.0)
        on = ratio >= 10 ** (self.on_db / 10)
        hold = ratio >= 10 ** (self.off_db / 10)
        taken = np.zeros_like(hold)
        n, width = rows.shape[0], self.nfft + 1
        # Runs of held bins in every step at once: each step padded by one unheld bin.
        padded = np.zeros((n, width), bool)
        padded[:, :-1] = hold
        flat = padded.ravel()
        edges = np.flatnonzero(np.diff(np.concatenate([[False], flat]).astype(np.int8)))
        starts, stops = edges[0::2], edges[1::2]
        on_sum = np.concatenate([[0], np.cumsum(np.concatenate([on, np.zeros((n, 1), bool)], axis=1).ravel())])
        cells = np.concatenate([rows, np.zeros((n, 1))], axis=1).ravel()
        p_sum = np.concatenate([[0.0], np.cumsum(np.where(flat, cells, 0.0))])
        f_sum = np.concatenate([[0.0], np.cumsum(np.concatenate([floor, [0.0]]))])
        for s, e in zip(starts.tolist(), stops.tolist(), strict=True):
            r, lo = divmod(s, width)
            hi = e - 1 - r * width
            self._close(t, first + r)
            starting = on_sum[e] > on_sum[s]
            touching = [g for g in t.open if g.lo <= hi + 1 and lo <= g.hi + 1]
            if not touching and not starting:
                continue  # noise above the hold threshold, outside any burst
            if touching:
                g = touching[0]
                for other in touching[1:]:
                    g.absorb(other)
                    t.open.remove(other)
            else:
                g = _Group(first + r, first + r, lo, hi)
                t.open.append(g)
            g.add(first + r, lo, hi, float(p_sum[e] - p_sum[s]), float(f_sum[hi + 1] - f_sum[lo]))
            taken[r, lo : hi + 1] = True
        self._close(t, first + n)
        # The floor follows the cells outside the bursts (and skips steps that are not finite).
        quiet = ~taken & good[:, None]
        count = np.count_nonzero(quiet, axis=0)
        mean = np.where(quiet, rows, 0.0).sum(axis=0) / np.maximum(count, 1)
        weight = 1.0 - (1.0 - self._alpha) ** count
        self._floor = np.maximum(floor + weight * (mean - floor), np.finfo(np.float64).tiny)

    def _close(self, t: _Tracker, r: int) -> None:
        """Close the groups that no step from ``r`` on can join."""
        still = []
        for g in t.open:
            if r > g.last + self.gap_rows + 1:
                if g.last - g.first + 1 >= self.min_rows:
                    t.closed.append(g)
                else:
                    t.rejected += 1
            else:
                still.append(g)
        t.open = still

    # -- the result -----------------------------------------------------------------------------

    def result(self) -> EnergyResult:
        """The bursts so far, those still open included (the accumulation goes on).

        Returns
        -------
        EnergyResult
        """
        t = copy.deepcopy(self._tracker)
        keep = (self._floor, self._start, self._not_finite)
        rows = list(self._block)
        if self._count:  # the last step, of fewer frames
            rows.append(self._sum / self._count)
        try:
            if rows:
                self._judge(np.array(rows), t)
            self._close(t, 1 << 62)
            steps, not_finite = self._start, self._not_finite
        finally:
            self._floor, self._start, self._not_finite = keep
        frames = self._framer.count
        measured = (frames - 1) * self.hop + self.nfft if frames else 0
        groups = sorted(t.closed, key=lambda g: (g.first, g.lo))
        return EnergyResult(
            bursts=[self._burst(g) for g in groups],
            on_db=self.on_db,
            off_db=self.off_db,
            min_rows=self.min_rows,
            gap_rows=self.gap_rows,
            nfft=self.nfft,
            hop=self.hop,
            frames_per_row=self.average,
            rate=self.rate,
            center=self.center,
            rbw=self.enbw * self.rate / self.nfft,
            rejected_short=t.rejected,
            rows=steps,
            rows_not_finite=not_finite,
            samples_seen=self.samples_seen,
            samples_measured=measured,
        )

    def _burst(self, g: _Group) -> EnergyBurst:
        step = self.hop * self.average
        # A step spans (average - 1) * hop + nfft samples; its own share is the middle ``step`` of them.
        lead = ((self.average - 1) * self.hop + self.nfft - step) // 2
        start, stop = g.first * step + lead, (g.last + 1) * step + lead
        bin_hz = self.rate / self.nfft
        offset = 0.0 if self.center is None else float(self.center)
        lower = (g.lo - self.nfft // 2 - 0.5) * bin_hz + offset
        upper = (g.hi - self.nfft // 2 + 0.5) * bin_hz + offset
        fs2 = self.full_scale**2
        peak, mean, snr = burst_levels(g.power / fs2, g.floor / fs2, g.last - g.first + 1, g.peak_row / fs2, self.enbw)
        return EnergyBurst(start, stop, start / self.rate, stop / self.rate, lower, upper, peak, mean, snr)


@doc(source=SOURCE_DOC, energy=ENERGY_DOC, rate_center=RATE_CENTER_DOC, progress=PROGRESS_DOC, raises=INPUT_RAISES_DOC)
def energy(
    source: Source,
    nfft: int = 1024,
    hop: int | None = None,
    average: int = 2,
    on_db: float = 12.0,
    off_db: float = 8.0,
    min_length: float = 0.0,
    min_gap: float = 0.0,
    floor_steps: int = 64,
    window: str = "blackman-harris",
    rate: float | None = None,
    center: float | None = None,
    full_scale: float = 1.0,
    beta: float = 8.0,
    progress: bool = False,
) -> EnergyResult:
    """Bursts in a source found by their energy over the running noise floor, with their time
    and frequency extent (see :mod:`kvaro.measure.energy`).

    Parameters
    ----------
    {source}
    {energy}
    {rate_center}
    {progress}

    Returns
    -------
    EnergyResult
        The bursts in order of their start; :meth:`EnergyResult.annotations` makes SigMF
        annotations of them.

    Raises
    ------
    {raises}
    """
    rate_, center_, total = describe(source, rate, center)
    acc = EnergyAccumulator(
        nfft, hop, average, on_db, off_db, min_length, min_gap, floor_steps, window, rate_, center_, full_scale, beta
    )
    feed(acc, source, progress, total, "bursts")
    return acc.result()
