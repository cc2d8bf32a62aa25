"""Power against time and frequency: :func:`spectrogram`."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import (
    Any,
)

import numpy as np
from numpy.typing import NDArray

from .. import spectral
from . import _parts
from ._captures import one_centre
from ._frames import Framer, window_of
from ._plot import _freq_unit, _matplotlib_axes
from ._run import nothing
from ._source import (
    ACCUMULATOR_RATE_CENTER_DOC,
    F64,
    INPUT_RAISES_DOC,
    PROGRESS_DOC,
    RATE_CENTER_DOC,
    SOURCE_DOC,
    TO_DICT_DOC,
    Source,
    as_samples,
    describe,
    doc,
)
from ._state import StateCheck, accumulator_docs, pack_state, samples_blob, unpack_state

#: The frame and row parameters, shared by the accumulator, :func:`spectrogram` and
#: :func:`kvaro.parallel.spectrogram`.
FRAMES_DOC = """
nfft : int
    Frame (transform) length, a power of two >= 2; bins of rate / nfft Hz.
hop : int, optional
    Samples between frame starts (>= 1; default nfft / 2).
window : {"hann", "blackman-harris", "kaiser"}
    The window each frame is weighted by.
max_rows : int
    Rows at most (>= 1); the row length doubles as the stream grows past them.
full_scale : float
    The amplitude of a complex tone that reads 0 dBFS (> 0).
beta : float
    The Kaiser window's shape parameter; used only with ``window="kaiser"``.
"""


@dataclass
class Spectrogram:
    """Power spectra of successive stretches of a stream: row r averages the frames
    r*frames_per_row .. (r+1)*frames_per_row - 1 (the last row may hold fewer).

    Attributes
    ----------
    times : ndarray of float64
        Centre of each row's span, seconds from the first sample.
    freqs : ndarray of float64
        Absolute frequency of each bin, Hz.
    db : ndarray of float32
        Level, dBFS, shape (rows, nfft).
    frames : ndarray of int64
        Frames averaged in each row.
    frames_per_row : int
        Frames each full row averages.
    nfft : int
        Frame (transform) length, samples.
    hop : int
        Samples between frame starts.
    rate : float
        Sample rate, Hz.
    center : float or None
        Centre frequency, Hz, or None.
    samples_seen : int
        Samples the measurement read.
    rbw : float
        Resolution bandwidth (the window's noise bandwidth), Hz; NaN when not known.
    """

    times: F64
    freqs: F64
    db: NDArray[np.float32]
    frames: NDArray[np.int64]
    frames_per_row: int
    nfft: int
    hop: int
    rate: float
    center: float | None
    samples_seen: int
    rbw: float = math.nan

    @doc(returns=TO_DICT_DOC)
    def to_dict(self) -> dict[str, Any]:
        """The rows' times, the bins' frequencies and the levels, with the settings.

        {returns}
        """
        return {
            "time_s": self.times.tolist(),
            "freq_hz": self.freqs.tolist(),
            "level_dbfs": self.db.tolist(),
            "frames": self.frames.tolist(),
            "frames_per_row": self.frames_per_row,
            "nfft": self.nfft,
            "hop": self.hop,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "samples_seen": self.samples_seen,
            "rbw_hz": self.rbw,
        }

    def plot(
        self,
        ax: Any = None,
        vmin: float | None = None,
        vmax: float | None = None,
        boxes: Sequence[tuple[float, float, float, float, str]] = (),
        boundaries: Sequence[float] = (),
    ) -> Any:
        """Draw the levels as an image, time down, frequency across, with boxes (bursts,
        annotations) and the times where captures begin.

        By default the colours run from 10 dB below the noise floor (the median level) to the
        peak, so that bursts stand out from the noise.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            Where to draw; default the axes of a new figure.
        vmin, vmax : float, optional
            The levels (dBFS) of the ends of the colour range.
        boxes : sequence of (float, float, float, float, str)
            Start and stop (s), lower and upper edge (Hz, as :attr:`freqs`) and a label of each
            box.
        boundaries : sequence of float
            Times (s) where a capture begins, drawn as lines across.

        Returns
        -------
        matplotlib Axes

        Raises
        ------
        ImportError
            Without matplotlib (``pip install "kvaro[plot]"``).
        """
        ax = _matplotlib_axes(ax)
        scale, unit = _freq_unit(self.freqs)
        if self.db.shape[0]:
            half_bin = (self.freqs[1] - self.freqs[0]) / 2 if self.nfft > 1 else 0.5
            step = self.frames_per_row * self.hop / self.rate
            t0, t1 = float(self.times[0]) - step / 2, float(self.times[0]) + step * (self.db.shape[0] - 0.5)
            extent = ((self.freqs[0] - half_bin) / scale, (self.freqs[-1] + half_bin) / scale, t1, t0)
            lo, hi = colour_range(self.db, vmin, vmax)
            image = ax.imshow(
                self.db, aspect="auto", extent=extent, interpolation="nearest", cmap="viridis", vmin=lo, vmax=hi
            )
            rbw = f", RBW {self.rbw:,.4g} Hz" if math.isfinite(self.rbw) else ""
            ax.figure.colorbar(image, ax=ax, label=f"level (dBFS per bin{rbw})")
            ax.set_ylim(t1, t0)
        for start, stop, f_lo, f_hi, label in boxes:
            ax.add_patch(_rectangle((f_lo / scale, start), (f_hi - f_lo) / scale, stop - start, label=f"box {label}"))
            if len(boxes) <= 50:  # more labels would hide the levels
                ax.annotate(label, (f_hi / scale, start), color="white", fontsize=7, va="top", ha="left")
        for t in boundaries:
            ax.axhline(t, color="white", ls="--", lw=0.8, label="capture starts")
        ax.set_xlabel(f"frequency ({unit})")
        ax.set_ylabel("time (s)")
        ax.set_title(f"{self.db.shape[0]} rows of {self.frames_per_row} frames of {self.nfft}")
        return ax


def colour_range(db: Any, vmin: float | None, vmax: float | None) -> tuple[float, float]:
    """The levels at the ends of a spectrogram's colour range: by default from 10 dB below the
    noise floor (the median level) to the peak.

    Parameters
    ----------
    db : ndarray
        The levels, dBFS.
    vmin, vmax : float or None
        Given ends, which win.

    Returns
    -------
    (float, float)
        Low and high ends; the high one above the low one.
    """
    finite = np.asarray(db)[np.isfinite(db)]
    lo = float(np.median(finite)) - 10.0 if vmin is None and finite.size else vmin
    hi = float(np.max(finite)) if vmax is None and finite.size else vmax
    lo = -120.0 if lo is None else float(lo)
    hi = lo + 1.0 if hi is None or not hi > lo else float(hi)
    return lo, hi


def _rectangle(corner: tuple[float, float], width: float, height: float, label: str) -> Any:
    from matplotlib.patches import Rectangle

    return Rectangle(corner, width, height, fill=False, edgecolor="tab:red", lw=1.0, label=label)


@accumulator_docs
@doc(frames=FRAMES_DOC, rate_center=ACCUMULATOR_RATE_CENTER_DOC)
class SpectrogramAccumulator:
    """Frames of ``nfft`` samples every ``hop`` samples, each windowed and transformed by a
    :class:`kvaro.spectral.PSD`; rows average ``frames_per_row`` consecutive frames. The row
    length starts at one frame and doubles (neighbouring rows merged) whenever there would be
    more than ``max_rows`` rows, so memory stays bounded and a long recording ends with between
    max_rows/2 and max_rows rows, each over the same number of frames.

    Parameters
    ----------
    {frames}
    {rate_center}

    Raises
    ------
    ValueError
        An ``nfft`` that is not a power of two, a hop or ``max_rows`` < 1, another window, a rate
        or full scale <= 0.
    """

    def __init__(
        self,
        nfft: int = 1024,
        hop: int | None = None,
        window: str = "hann",
        max_rows: int = 512,
        rate: float = 1.0,
        center: float | None = None,
        full_scale: float = 1.0,
        beta: float = 8.0,
    ) -> None:
        nfft = int(nfft)
        if nfft < 2 or nfft & (nfft - 1):
            raise ValueError(f"nfft must be a power of two >= 2 (the transform length of the PSD), got {nfft}")
        hop = nfft // 2 if hop is None else int(hop)
        if hop < 1:
            raise ValueError(f"hop must be >= 1, got {hop}")
        if int(max_rows) < 1:
            raise ValueError(f"max_rows must be >= 1, got {max_rows}")
        if not rate > 0 or not full_scale > 0:
            raise ValueError("rate and full_scale must be > 0")
        window_of(window, 2, beta)
        self.nfft, self.hop, self.window, self.max_rows = nfft, hop, window, int(max_rows)
        self.rate, self.center, self.full_scale, self.beta = float(rate), center, float(full_scale), float(beta)
        self._psd = spectral.PSD(n=nfft, fs=self.rate, window=window, beta=beta)
        self.frames_per_row = 1
        self._rows: list[F64] = []  # power sums (P / S1**2) of the finished rows
        self._sum = np.zeros(nfft)  # of the row being filled
        self._count = 0
        self._framer = Framer(nfft, hop)
        self.frames = 0
        self.samples_seen = 0

    def _config(self) -> dict[str, Any]:
        return {
            "nfft": self.nfft,
            "hop": self.hop,
            "window": self.window,
            "max_rows": self.max_rows,
            "rate": self.rate,
            "full_scale": self.full_scale,
            "beta": self.beta,
        }

    def _fold(self, frames: NDArray[np.complex64]) -> None:
        """Fold consecutive frames (the rows of ``frames``) into the rows: one native call per run
        of rows, each run ending where the rows reach ``max_rows`` and must merge."""
        done, k = 0, frames.shape[0]
        while done < k:
            per_row = self.frames_per_row
            # The rows this run may complete before a merge, and those its frames reach.
            reach = -(-(self._count + k - done) // per_row)
            rows = np.empty((min(self.max_rows - len(self._rows), reach), self.nfft))
            rows[0] = self._sum
            folded = self._psd.accumulate_rows(frames[done:], rows, self._count, per_row)
            done += folded
            self.frames += folded
            complete, self._count = divmod(self._count + folded, per_row)
            self._rows.extend(rows[:complete])
            self._sum = rows[complete] if self._count else np.zeros(self.nfft)
            if len(self._rows) >= self.max_rows:  # the next frame would open one row too many
                merged = [self._rows[i] + self._rows[i + 1] for i in range(0, len(self._rows) - 1, 2)]
                if len(self._rows) % 2:
                    self._sum, self._count = self._rows[-1], self.frames_per_row
                self._rows = merged
                self.frames_per_row *= 2

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        for frames in self._framer.push(x):
            self._fold(frames)

    def row_sums(self) -> tuple[list[F64], list[int]]:
        """The rows so far, the unfinished one last, for merging rows measured apart.

        Returns
        -------
        rows : list of ndarray of float64
            Each row's power summed over its frames, per bin (normalised as
            :attr:`Spectrum.power`).
        counts : list of int
            The frames in each row.
        """
        rows, counts = list(self._rows), [self.frames_per_row] * len(self._rows)
        if self._count:
            rows.append(self._sum)
            counts.append(self._count)
        return rows, counts

    def result(self) -> Spectrogram:
        """The spectrogram so far (the accumulation goes on).

        Returns
        -------
        Spectrogram
        """
        rows, counts = self.row_sums()
        return self._image(rows, counts, self.frames_per_row, self.samples_seen)

    def _image(self, rows: Sequence[F64], counts: Sequence[int], per_row: int, seen: int) -> Spectrogram:
        """The spectrogram of rows of ``per_row`` frames (the last may hold fewer)."""
        c = np.array(counts, np.int64)
        power = np.array(rows).reshape(len(rows), self.nfft) / np.maximum(c, 1)[:, None]
        db = (10.0 * np.log10(np.maximum(power / self.full_scale**2, 1e-20))).astype(np.float32)
        first = np.arange(len(rows), dtype=np.float64) * per_row * self.hop
        last_end = first + (c - 1) * self.hop + self.nfft
        k = np.arange(self.nfft, dtype=np.float64)
        freqs = (k - self.nfft // 2) * (self.rate / self.nfft) + (0.0 if self.center is None else float(self.center))
        return Spectrogram(
            times=(first + last_end) / 2 / self.rate,
            freqs=freqs,
            db=db,
            frames=c,
            frames_per_row=per_row,
            nfft=self.nfft,
            hop=self.hop,
            rate=self.rate,
            center=self.center,
            samples_seen=seen,
            rbw=float(self._psd.enbw) * self.rate / self.nfft,
        )

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "frames": self.frames,
            "per_row": self.frames_per_row,
            "count": self._count,
            "back": self._framer.back,
            "rows": len(self._rows),
        }
        rows = np.array(self._rows, np.float64).tobytes()
        return pack_state(
            "spectrogram", self._config(), fields, [rows, self._sum.tobytes(), samples_blob(self._framer.carry)]
        )

    def set_state(self, blob: bytes) -> None:
        fields, blobs = unpack_state(blob, "spectrogram", self._config())
        check = StateCheck(
            "spectrogram",
            fields,
            blobs,
            ("seen", "frames", "per_row", "count", "back", "rows"),
            ("rows", "sum", "carry"),
        )
        seen = check.whole("seen")
        frames, back, carried = self._framer.reached(seen)
        layout = row_layout(frames, self.max_rows)
        for name, want in zip(("frames", "back", "per_row", "rows", "count"), (frames, back, *layout), strict=True):
            check.reached(name, want, seen)
        per_row, count = layout[0], layout[2]
        rows = check.array("rows", np.float64, layout[1] * self.nfft)
        partial = check.array("sum", np.float64, self.nfft)
        carry = check.samples("carry", carried)
        # Power sums: never negative (NaN samples give NaN), and nothing summed yet is zero.
        check.require(not np.any(rows < 0), "rows", "holds a negative power")
        check.require(not np.any(partial < 0), "sum", "holds a negative power")
        check.require(count > 0 or not np.any(partial), "sum", "holds power with no frame in the row")
        self._rows = list(rows.reshape(layout[1], self.nfft))
        self._sum = partial
        self._framer.restore(back, carry, frames)
        self.samples_seen, self.frames = seen, frames
        self.frames_per_row, self._count = per_row, count


def row_layout(frames: int, max_rows: int) -> tuple[int, int, int]:
    """The frames per row, the finished rows and the frames in the unfinished row that one pass
    over ``frames`` frames ends with (its rule replayed a run of rows at a time)."""
    per_row, rows, count, left = 1, 0, 0, frames
    while count + left >= per_row:  # the row being filled completes, and maybe more
        k = min((count + left) // per_row, max_rows - rows)
        left -= k * per_row - count
        rows, count = rows + k, 0
        if rows >= max_rows:  # the next frame would open one row too many: pairs merge
            count = per_row if rows % 2 else 0
            rows //= 2
            per_row *= 2
    return per_row, rows, count + left


def one_pass_row_length(frames: int, max_rows: int) -> int:
    """The frames per row one pass over ``frames`` frames ends with."""
    return row_layout(frames, max_rows)[0]


class SpectrogramJob:
    """:func:`spectrogram` of ``total`` samples in parts (:mod:`kvaro.measure._parts`): runs of
    whole rows of the row length one pass ends with. Each row's frames lie inside one part,
    summed there in one run (one pass sums them in pairs of rows), so the levels agree within
    float32 rounding and the rows hold the same frames.

    Parameters
    ----------
    args : dict
        The :class:`SpectrogramAccumulator`'s arguments (checked here, before any work starts).
    total : int
        Samples of the recording.
    """

    def __init__(self, args: dict[str, Any], total: int) -> None:
        acc = SpectrogramAccumulator(**args)
        self.args, self.total = args, total
        self.nfft, self.hop = acc.nfft, acc.hop
        self.frames = _parts.frame_count(total, acc.nfft, acc.hop)
        self.per_row = one_pass_row_length(self.frames, acc.max_rows)

    def spans(self, parts: int) -> list[_parts.Span]:
        """[start, stop) of up to ``parts`` runs of whole rows."""
        rows = -(-self.frames // self.per_row) if self.frames else 0
        out = []
        for b, e in _parts.runs(rows, parts) if rows else []:
            first, last = b * self.per_row, min(e * self.per_row, self.frames) - 1
            out.append((first * self.hop, last * self.hop + self.nfft))
        return out

    def part(self, source: Any, span: _parts.Span, seen: _parts.Seen = nothing) -> tuple[list[F64], list[int]]:
        """The power sums of the part's rows and the frames in each (:meth:`SpectrogramAccumulator.row_sums`)."""
        args: dict[str, Any] = {**self.args, "max_rows": 1 << 62}  # rows never merged here
        acc = SpectrogramAccumulator(**args)
        acc.frames_per_row = self.per_row
        _parts.fill(acc, source, span, seen)
        return acc.row_sums()

    def merge(self, results: Sequence[tuple[list[F64], list[int]]]) -> Spectrogram:
        """The spectrogram of the whole recording from the parts' rows, in order."""
        rows = [r for rs, _ in results for r in rs]
        counts = [n for _, ns in results for n in ns]
        return SpectrogramAccumulator(**self.args)._image(rows, counts, self.per_row, self.total)


@doc(source=SOURCE_DOC, frames=FRAMES_DOC, rate_center=RATE_CENTER_DOC, progress=PROGRESS_DOC, raises=INPUT_RAISES_DOC)
def spectrogram(
    source: Source,
    nfft: int = 1024,
    hop: int | None = None,
    window: str = "hann",
    max_rows: int = 512,
    rate: float | None = None,
    center: float | None = None,
    full_scale: float = 1.0,
    beta: float = 8.0,
    progress: bool = False,
    workers: int = 1,
) -> Spectrogram:
    """Spectrogram of a source (see :class:`SpectrogramAccumulator`).

    ``workers`` > 1 measures a Recording or an array in runs of whole rows on that many threads
    of this process (<= 0: one per logical CPU), the row length that one pass ends with chosen
    first: the rows hold the same frames and their levels agree with one pass to float32
    rounding (a part sums a row's frames in one run, one pass in pairs of rows as they merge).
    Each thread runs a run of frames per native call, without the interpreter lock. An iterable
    of chunks is measured in one pass whatever ``workers`` says. :func:`kvaro.parallel.spectrogram`
    runs the same parts on processes.

    Parameters
    ----------
    {source}
    {frames}
    {rate_center}
    {progress}
    workers : int
        Threads to measure a Recording or an array on, in parts (<= 0: one per logical CPU).

    Returns
    -------
    Spectrogram

    Raises
    ------
    {raises}
    RecordingError
        A Recording whose captures lie at different centre frequencies (measure it with
        :func:`kvaro.measure.by_capture`).
    """
    one_centre(source, "spectrogram")
    rate_, center_, total = describe(source, rate, center)
    args: dict[str, Any] = dict(
        nfft=nfft,
        hop=hop,
        window=window,
        max_rows=max_rows,
        rate=rate_,
        center=center_,
        full_scale=full_scale,
        beta=beta,
    )
    return _parts.measured(
        lambda n: SpectrogramJob(args, n),
        lambda: SpectrogramAccumulator(**args),
        source,
        total,
        workers,
        progress,
        "spectrogram",
    )
