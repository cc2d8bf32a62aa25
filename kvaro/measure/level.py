"""Level over time: band power, noise floor and SNR per interval of a stream (:func:`level`).

Each interval of ``every`` samples gets two measurements:

- the whole band's power, the mean of ``|x|**2`` over the interval's samples (summed in blocks
  of 4096 values in float32, the blocks in float64: within about 1e-8 of the exact sum);
  with a band, the band's power integrated from the interval's spectrum as ``kvaro psd --band``
  integrates it (:func:`kvaro.measure.bands.integrated_power`: a bin the band covers in part
  counts by its share);
- the interval's spectrum: frames of ``nfft`` samples every ``nfft / 2``, windowed and
  transformed by the native PSD, the frames that lie inside the interval averaged (a frame
  across two intervals is left out, so that a burst in one never shows in the other). Its
  median bin is the noise floor (as ``kvaro psd`` takes it), written per Hz so that it does not
  move with ``nfft``; the noise in the band is that density over the band's width.

The SNR is the band's power over the noise in the same bandwidth, (S + N) / N, as
``kvaro psd --band`` gives it: a band of noise alone reads about 0 dB. The median of the
spectrum is the noise only while a signal fills less than half of it.

Memory is constant in the samples; the result grows by one row per interval.
"""

from __future__ import annotations

import datetime as dt
import math
from collections.abc import Callable
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

from .. import spectral
from ._frames import Framer, window_of
from ._plot import _matplotlib_axes
from ._source import (
    ACCUMULATOR_RATE_CENTER_DOC,
    F64,
    INPUT_RAISES_DOC,
    PLOT_DOC,
    PROGRESS_DOC,
    RATE_CENTER_DOC,
    SOURCE_DOC,
    TO_DICT_DOC,
    Source,
    as_samples,
    describe,
    doc,
)
from ._spectrum_result import Spectrum
from ._state import StateCheck, accumulator_docs, pack_state, samples_blob, unpack_state
from .bands import check_band, integrated_power

__all__ = ["COLUMNS", "LevelAccumulator", "LevelResult", "level"]

#: The columns of an interval, in order (``LevelResult.rows()``, ``kvaro level --csv``).
COLUMNS = (
    "time_s",
    "utc",
    "samples",
    "frames",
    "power_dbfs",
    "noise_floor_dbfs_per_hz",
    "noise_dbfs",
    "snr_db",
)

#: The interval and spectrum parameters, shared by the accumulator and :func:`level`.
LEVEL_DOC = """
every : int
    Samples per interval (>= 2 * nfft).
band : (float, float), optional
    The band's edges on the spectrum's axis, Hz (absolute when a centre is given; see
    :func:`kvaro.measure.bands.place` for reading a user's), within centre +- rate/2; None: the
    whole band.
nfft : int
    Frame (transform) length of the spectra, a power of two >= 2; bins of rate / nfft Hz.
window : {"hann", "blackman-harris", "kaiser"}
    The window each frame is weighted by.
full_scale : float
    The amplitude of a complex tone that reads 0 dBFS (> 0).
beta : float
    The Kaiser window's shape parameter; used only with ``window="kaiser"``.
"""


_BLOCK = 4096  # values summed in float32 before the float64 sum: ~1e-8 of the power, at memory speed


def _sum_of_squares(v: np.ndarray) -> float:
    """The sum of the squares of float32 values: in blocks of :data:`_BLOCK` (float32), the
    blocks' sums and the tail in float64."""
    m = v.shape[0] // _BLOCK * _BLOCK
    blocks = v[:m].reshape(-1, _BLOCK)
    tail = v[m:].astype(np.float64)
    return float(np.einsum("ij,ij->i", blocks, blocks).sum(dtype=np.float64)) + float(np.dot(tail, tail))


def _pow2_below(n: int) -> int:
    return 1 << (max(n, 1).bit_length() - 1)


def _db(p: float) -> float:
    return 10.0 * math.log10(p) if p > 0 else -math.inf


@dataclass
class LevelResult:
    """Band power, noise floor and SNR per interval.

    Attributes
    ----------
    time_s : ndarray of float64
        Start of each interval, seconds from the first sample.
    utc : list of str or None
        Its UTC time (ISO 8601), when the source's captures give one (:func:`level` leaves
        them None; ``kvaro level`` fills them in from the recording).
    samples : ndarray of int64
        Samples in each interval (the last may hold fewer than ``every``).
    frames : ndarray of int64
        Frames averaged in each interval's spectrum.
    power_dbfs : ndarray of float64
        The band's power, dBFS.
    noise_floor_dbfs_per_hz : ndarray of float64
        The median bin of the interval's spectrum, as a density, dBFS/Hz.
    noise_dbfs : ndarray of float64
        That density over the band's width, dBFS.
    snr_db : ndarray of float64
        power - noise, dB: (S + N) / N in the band (about 0 dB for noise alone).
    every : int
        Samples per interval.
    band : (float, float) or None
        The band asked for, Hz; None for the whole band.
    band_edges : (float, float)
        The edges of the band measured, Hz: the band, or the whole spectrum's (centre +- rate/2).
    nfft, hop : int
        The spectra's frame length and the samples between frame starts.
    window : str
        The window's name.
    rbw : float
        The spectra's resolution (equivalent noise) bandwidth, Hz.
    rate : float
        Sample rate, Hz.
    center : float or None
        Centre frequency, Hz.
    full_scale : float
        The amplitude of a complex tone that reads 0 dBFS.
    samples_seen : int
        Samples read.
    samples_unused : int
        Trailing samples in no interval (too few for one frame).
    """

    time_s: F64
    utc: list[str | None]
    samples: np.ndarray
    frames: np.ndarray
    power_dbfs: F64
    noise_floor_dbfs_per_hz: F64
    noise_dbfs: F64
    snr_db: F64
    every: int
    band: tuple[float, float] | None
    band_edges: tuple[float, float]
    nfft: int
    hop: int
    window: str
    rbw: float
    rate: float
    center: float | None
    full_scale: float
    samples_seen: int
    samples_unused: int

    def rows(self) -> list[dict[str, Any]]:
        """One dict per interval, keyed by :data:`COLUMNS` (units in the names).

        Returns
        -------
        list of dict
            Non-finite numbers as they are (JSON writes them as null, CSV as empty cells).
        """
        return [
            {
                "time_s": float(self.time_s[i]),
                "utc": self.utc[i],
                "samples": int(self.samples[i]),
                "frames": int(self.frames[i]),
                "power_dbfs": float(self.power_dbfs[i]),
                "noise_floor_dbfs_per_hz": float(self.noise_floor_dbfs_per_hz[i]),
                "noise_dbfs": float(self.noise_dbfs[i]),
                "snr_db": float(self.snr_db[i]),
            }
            for i in range(self.time_s.shape[0])
        ]

    @doc(returns=TO_DICT_DOC)
    def to_dict(self) -> dict[str, Any]:
        """The intervals (:meth:`rows`) with the settings they were measured with.

        {returns}
        """
        return {
            "intervals": self.rows(),
            "every_s": self.every / self.rate,
            "interval_samples": self.every,
            "band_hz": None if self.band is None else list(self.band),
            "band_edges_hz": list(self.band_edges),
            "nfft": self.nfft,
            "hop": self.hop,
            "window": self.window,
            "rbw_hz": self.rbw,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "full_scale": self.full_scale,
            "samples_seen": self.samples_seen,
            "samples_unused": self.samples_unused,
        }

    def dated(self, utc: Callable[[int], dt.datetime | None]) -> LevelResult:
        """This result with the UTC time of each interval's start.

        Parameters
        ----------
        utc : callable
            Sample index (counted as the intervals are) -> its UTC time, or None when unknown.

        Returns
        -------
        LevelResult
            A copy, ``utc`` filled in (ISO 8601, to the microsecond).
        """
        from ..io._times import iso_utc

        return replace(self, utc=[iso_utc(utc(i * self.every)) for i in range(self.time_s.shape[0])])

    def shifted(self, first: int) -> LevelResult:
        """This result with its times counted from ``first`` samples earlier (a range's start).

        Parameters
        ----------
        first : int
            Samples before the first one measured.

        Returns
        -------
        LevelResult
        """
        return replace(self, time_s=self.time_s + first / self.rate)

    def _what(self) -> str:
        if self.band is None:
            return "whole band"
        lo, hi = self.band_edges
        return f"band {lo / 1e6:.6g} to {hi / 1e6:.6g} MHz"

    @doc(plot=PLOT_DOC)
    def plot(self, ax: Any = None) -> Any:
        """Strip chart: the band's power and its noise (dBFS) against time, legend outside.

        {plot}
        """
        ax = _matplotlib_axes(ax)
        t = self.time_s + self.samples / (2 * self.rate)  # each point at its interval's centre
        ax.plot(t, self.power_dbfs, lw=1.0, marker=".", ms=3, label=f"power, {self._what()}")
        ax.plot(t, self.noise_dbfs, lw=1.0, ls="--", color="tab:gray", label="noise in the band (median bin)")
        ax.set_xlabel("time (s)")
        ax.set_ylabel("level (dBFS)")
        ax.set_title(f"level every {self.every / self.rate:g} s, spectra of RBW {self.rbw:.4g} Hz")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, borderaxespad=0.0)
        return ax

    @doc(plot=PLOT_DOC)
    def plot_snr(self, ax: Any = None) -> Any:
        """Strip chart: the SNR in the band (dB) against time, legend outside.

        {plot}
        """
        ax = _matplotlib_axes(ax)
        t = self.time_s + self.samples / (2 * self.rate)
        ax.plot(
            t,
            np.where(np.isfinite(self.snr_db), self.snr_db, np.nan),
            lw=1.0,
            marker=".",
            ms=3,
            color="tab:green",
            label="SNR, (S + N) / N in the band",
        )
        ax.set_xlabel("time (s)")
        ax.set_ylabel("SNR (dB)")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, borderaxespad=0.0)
        return ax


@accumulator_docs
@doc(level=LEVEL_DOC, rate_center=ACCUMULATOR_RATE_CENTER_DOC)
class LevelAccumulator:
    """Band power, noise floor and SNR per interval of ``every`` samples of a stream (see
    :mod:`kvaro.measure.level`). An interval is finished once the frames have moved past it;
    :meth:`result` also reports the unfinished last one, when a frame's centre lies in it.

    Parameters
    ----------
    {level}
    {rate_center}

    Raises
    ------
    ValueError
        An ``nfft`` that is not a power of two, ``every`` < ``nfft``, another window, a rate or
        full scale <= 0, or a band outside the spectrum.
    """

    def __init__(
        self,
        every: int,
        band: tuple[float, float] | None = None,
        nfft: int = 1024,
        window: str = "hann",
        rate: float = 1.0,
        center: float | None = None,
        full_scale: float = 1.0,
        beta: float = 8.0,
    ) -> None:
        nfft, every = int(nfft), int(every)
        if nfft < 2 or nfft & (nfft - 1):
            raise ValueError(f"nfft must be a power of two >= 2 (the transform length of the PSD), got {nfft}")
        if every < 2 * nfft:
            raise ValueError(
                f"an interval of {every} samples is too short for frames of nfft {nfft}: it must hold two frames "
                f"({2 * nfft} samples); a shorter nfft (at most {max(2, _pow2_below(every // 2))}) fits"
            )
        if not rate > 0 or not full_scale > 0:
            raise ValueError("rate and full_scale must be > 0")
        w = window_of(window, nfft, beta).astype(np.float64)
        s1, s2 = float(np.sum(w)), float(np.sum(w * w))
        self.every, self.nfft, self.hop, self.window = every, nfft, nfft // 2, window
        self.rate, self.center, self.full_scale, self.beta = float(rate), center, float(full_scale), float(beta)
        self.rbw = self.rate * s2 / s1**2
        self._enbw_bins = nfft * s2 / s1**2
        self.band = None if band is None else (float(min(band)), float(max(band)))
        self._template = self._spectrum()
        if self.band is not None:
            check_band(self.rate, 0.0 if center is None else float(center), *self.band)
        self._psd = spectral.PSD(n=nfft, fs=self.rate, window=window, beta=beta)
        self._framer = Framer(nfft, self.hop)
        self._row = np.zeros((1, nfft))  # power sum of the open interval's frames
        self._open, self._in_open = 0, 0  # the interval the frames fold into, and its frames so far
        self._energy: dict[int, float] = {}  # sum |x|**2 of each interval not yet finished
        self._done: list[tuple[int, int, int, float, float]] = []  # (interval, samples, frames, dBFS, floor)
        self.frames = 0
        self.samples_seen = 0

    def _spectrum(self) -> Spectrum:
        """An interval's spectrum as :mod:`kvaro.measure.bands` reads one, its levels to be filled in."""
        k = np.arange(self.nfft, dtype=np.float64)
        freqs = (k - self.nfft // 2) * (self.rate / self.nfft) + (0.0 if self.center is None else self.center)
        empty = np.zeros(self.nfft)
        return Spectrum(
            freqs=freqs,
            dbfs=empty,
            dbfs_per_hz=empty,
            power=empty,
            rbw=self.rbw,
            rate=self.rate,
            center=self.center,
            nfft=self.nfft,
            hop=self.hop,
            window=self.window,
            average="mean",
            full_scale=self.full_scale,
            frames=0,
            samples_used=0,
            samples_unused=0,
            enbw_bins=self._enbw_bins,
            sum_w2=0.0,
        )

    @property
    def band_edges(self) -> tuple[float, float]:
        """The edges of the band measured, Hz: the band, or the whole spectrum's."""
        if self.band is not None:
            return self.band
        c = 0.0 if self.center is None else self.center
        return c - self.rate / 2, c + self.rate / 2

    def _add_energy(self, x: np.ndarray) -> None:
        """Add each sample's power to its interval's sum."""
        n, at = x.shape[0], 0
        v = x.view(np.float32)
        while at < n:
            i = (self.samples_seen + at) // self.every
            end = min(n, (i + 1) * self.every - self.samples_seen)
            self._energy[i] = self._energy.get(i, 0.0) + _sum_of_squares(v[2 * at : 2 * end])
            at = end

    def _measured(self) -> tuple[int, int, int, float, float]:
        """The open interval as it stands: (interval, samples, frames, power dBFS, floor dBFS per bin)."""
        i, frames = self._open, self._in_open
        power = self._row[0] / frames  # normalised as Spectrum.power
        db = (10.0 * np.log10(np.maximum(power / self.full_scale**2, 1e-20))).astype(np.float32)
        sp = replace(self._template, power=power, dbfs=db.astype(np.float64), frames=frames)
        samples = min(self.every, self.samples_seen - i * self.every)
        if self.band is None:
            level = self._energy.get(i, 0.0) / (samples * self.full_scale**2)
        else:
            level = integrated_power(sp, *self.band)
        return i, samples, frames, _db(level), sp.noise_floor_db

    def _finish_open(self) -> None:
        """Close the interval the frames fold into (the next frame lies in a later one)."""
        if self._in_open:
            self._done.append(self._measured())
            self._energy.pop(self._open, None)
        self._row[0] = 0.0
        self._in_open = 0

    def _fold(self, frames: np.ndarray) -> None:
        """Fold a run of consecutive frames into the intervals they lie inside; a frame across
        the boundary of two intervals is left out, so that neither sees the other's samples."""
        k, done, n, every = frames.shape[0], 0, self.nfft, self.every
        while done < k:
            j = self.frames  # frames[done] is frame j of the stream
            interval = j * self.hop // every
            last = ((interval + 1) * every - n) // self.hop  # the last frame inside the interval
            if last < j:  # across the boundary: on to the next interval's first frame
                skip = min(k - done, -(-((interval + 1) * every) // self.hop) - j)
                done += skip
                self.frames += skip
                continue
            if interval != self._open:
                self._finish_open()
                self._open = interval
            take = min(k - done, last - j + 1)
            folded = self._psd.accumulate_rows(frames[done : done + take], self._row, self._in_open, 1 << 62)
            done += folded
            self.frames += folded
            self._in_open += folded

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self._add_energy(x)
        self.samples_seen += x.shape[0]
        for frames in self._framer.push(x):
            self._fold(frames)

    def _config(self) -> dict[str, Any]:
        return {
            "every": self.every,
            "band": None if self.band is None else list(self.band),
            "nfft": self.nfft,
            "window": self.window,
            "rate": self.rate,
            "full_scale": self.full_scale,
            "beta": self.beta,
        }

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "frames": self.frames,
            "back": self._framer.back,
            "open": self._open,
            "in_open": self._in_open,
            "energy": [[i, e] for i, e in sorted(self._energy.items())],
            "done": [list(row) for row in self._done],
        }
        return pack_state("level", self._config(), fields, [self._row.tobytes(), samples_blob(self._framer.carry)])

    def set_state(self, blob: bytes) -> None:
        fields, blobs = unpack_state(blob, "level", self._config())
        names = ("seen", "frames", "back", "open", "in_open", "energy", "done")
        check = StateCheck("level", fields, blobs, names, ("row", "carry"))
        seen = check.whole("seen")
        frames, back, carried = self._framer.reached(seen)
        check.reached("frames", frames, seen)
        check.reached("back", back, seen)
        last = seen // self.every
        open_ = check.whole("open", hi=last)
        in_open = check.whole("in_open", hi=frames)
        energy = {}
        for item in check.items("energy"):
            pair = check.items("energy", item, 2)
            energy[check.whole("energy", pair[0], hi=last)] = check.number("energy", pair[1])
        done: list[tuple[int, int, int, float, float]] = []
        for item in check.items("done"):
            row = check.items("done", item, 5)
            i = check.whole("done", row[0], hi=open_)
            check.require(not done or i > done[-1][0], "done", "intervals out of order")
            samples = check.whole("done", row[1], lo=1, hi=self.every)
            folded = check.whole("done", row[2], lo=1, hi=frames)
            done.append((i, samples, folded, check.number("done", row[3]), check.number("done", row[4])))
        row_sum = check.array("row", np.float64, self.nfft)
        check.require(not np.any(row_sum < 0), "row", "holds a negative power")
        check.require(in_open > 0 or not np.any(row_sum), "row", "holds power with no frame in the interval")
        carry = check.samples("carry", carried)
        self._row[0] = row_sum
        self._framer.restore(back, carry, frames)
        self.samples_seen, self.frames, self._open, self._in_open = seen, frames, open_, in_open
        self._energy, self._done = energy, done

    def result(self) -> LevelResult:
        """The intervals so far, the last unfinished one included (the accumulation goes on).

        Returns
        -------
        LevelResult
        """
        rows = self._done + ([self._measured()] if self._in_open else [])
        lo, hi = self.band_edges
        width = 10.0 * math.log10((hi - lo) / self.rbw)  # the noise floor per bin, over the band
        out: dict[str, list[Any]] = {c: [] for c in COLUMNS}
        for i, samples, frames, power, floor in rows:
            noise = floor + width
            out["time_s"].append(i * self.every / self.rate)
            out["samples"].append(samples)
            out["frames"].append(frames)
            out["power_dbfs"].append(power)
            out["noise_floor_dbfs_per_hz"].append(floor - 10.0 * math.log10(self.rbw))
            out["noise_dbfs"].append(noise)
            out["snr_db"].append(power - noise)
        covered = min(self.samples_seen, (rows[-1][0] + 1) * self.every) if rows else 0
        return LevelResult(
            time_s=np.array(out["time_s"], np.float64),
            utc=[None] * len(rows),
            samples=np.array(out["samples"], np.int64),
            frames=np.array(out["frames"], np.int64),
            power_dbfs=np.array(out["power_dbfs"], np.float64),
            noise_floor_dbfs_per_hz=np.array(out["noise_floor_dbfs_per_hz"], np.float64),
            noise_dbfs=np.array(out["noise_dbfs"], np.float64),
            snr_db=np.array(out["snr_db"], np.float64),
            every=self.every,
            band=self.band,
            band_edges=self.band_edges,
            nfft=self.nfft,
            hop=self.hop,
            window=self.window,
            rbw=self.rbw,
            rate=self.rate,
            center=self.center,
            full_scale=self.full_scale,
            samples_seen=self.samples_seen,
            samples_unused=self.samples_seen - covered,
        )


@doc(source=SOURCE_DOC, level=LEVEL_DOC, rate_center=RATE_CENTER_DOC, progress=PROGRESS_DOC, raises=INPUT_RAISES_DOC)
def level(
    source: Source,
    every: int,
    band: tuple[float, float] | None = None,
    nfft: int = 1024,
    window: str = "hann",
    rate: float | None = None,
    center: float | None = None,
    full_scale: float = 1.0,
    beta: float = 8.0,
    progress: bool = False,
) -> LevelResult:
    """Band power, noise floor and SNR per interval of a source (see :class:`LevelAccumulator`).

    Parameters
    ----------
    {source}
    {level}
    {rate_center}
    {progress}

    Returns
    -------
    LevelResult

    Raises
    ------
    {raises}
    """
    from ._run import feed

    rate_, center_, total = describe(source, rate, center)
    acc = LevelAccumulator(every, band, nfft, window, rate_, center_, full_scale, beta)
    feed(acc, source, progress, total, "level")
    return acc.result()
