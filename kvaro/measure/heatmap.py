"""Waterfalls and channel occupancy from sweep CSVs (rtl_power, hackrf_sweep, soapy_power,
``kvaro spectrogram --rtl-power-csv``): :func:`heatmap`.

The files are read twice, a line at a time, so that memory stays bounded whatever their length:
the first pass finds the span, the finest bin, the sweeps and the distribution of the levels (the
noise floor is its median, to 0.01 dB); the second fills a grid of at most ``max_rows`` by
``max_columns`` cells and the channels' statistics.

- A line is one hop. The files are one sequence of lines, in the order given; a sweep ends where
  a line comes back to a frequency the sweep has already covered (its centre lies inside a hop
  of the sweep), so the hops of one sweep are stitched whatever order they come in.
- ``crop`` leaves out that share of each hop's bins, half at each edge (where a tuner's filter
  rolls off); hops that overlap after it are averaged where they overlap.
- A grid cell is the mean power (linear, shown in dB) of the bins whose centre lies in its
  frequency column, over the sweeps of its row; rows hold equal runs of consecutive sweeps.
- A channel's level in a sweep is the mean power of its bins there; the channel is occupied in
  that sweep when the level exceeds the threshold (``threshold_db`` above the noise floor, or
  the absolute ``threshold_level_db``). Occupancy is the share of the sweeps that saw the channel
  in which it was occupied; max and mean are over those sweeps (the mean of the power, in dB).

Levels stay in the files' dB (dBFS per bin for kvaro's; rtl_power's are uncalibrated).
"""

from __future__ import annotations

import bisect
import math
import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..errors import KvaroError
from ..io.rtl_power import SweepLine, read_lines
from ._plot import _freq_unit, _matplotlib_axes
from ._source import F64, TO_DICT_DOC, doc

__all__ = ["CHANNEL_COLUMNS", "HeatmapResult", "heatmap"]

#: Channels at most (each costs a few numbers per sweep and a row of the table).
MAX_CHANNELS = 100_000

#: The columns of a channel, in order (``HeatmapResult.rows()``, ``kvaro heatmap --csv``).
CHANNEL_COLUMNS = ("low_hz", "high_hz", "occupancy", "max_db", "mean_db", "sweeps")

_HIST_LO, _HIST_STEP, _HIST_BINS = -400.0, 0.01, 60_001  # the levels' histogram: -400 to +200 dB


def _add_runs(sums: F64, counts: NDArray[np.int64], idx: NDArray[np.int64], values: F64) -> None:
    """Add ``values`` into ``sums`` at ``idx`` and count them there; ``idx`` does not decrease
    (the bins of a hop, from its low edge up), so each run of one index is summed at once."""
    starts = np.flatnonzero(np.concatenate(([True], idx[1:] != idx[:-1])))
    sums[idx[starts]] += np.add.reduceat(values, starts)
    ends = np.empty_like(starts)
    ends[:-1], ends[-1] = starts[1:], idx.shape[0]
    counts[idx[starts]] += ends - starts


def _cropped(line: SweepLine, crop: float) -> tuple[F64, NDArray[np.float64]]:
    """The centres and levels of the bins a hop keeps after the crop."""
    n = line.db.shape[0]
    k = int(n * crop / 2)
    if n - 2 * k < 1:
        raise KvaroError(f"{line.where}: --crop {crop:g} leaves none of its {n} bins")
    return line.centres()[k : n - k], line.db[k : n - k]


class _Sweeps:
    """Tells where a sweep ends: at a line whose centre lies inside a hop the sweep has already."""

    def __init__(self) -> None:
        self.count = 0
        self._lows: list[float] = []
        self._highs: list[float] = []

    def place(self, line: SweepLine) -> int:
        """The index of the sweep the line belongs to."""
        centre = (line.low_hz + line.high_hz) / 2
        i = bisect.bisect_right(self._lows, centre) - 1
        if not self.count or (i >= 0 and centre < self._highs[i]):
            self.count += 1
            self._lows, self._highs = [], []
            i = -1
        self._lows.insert(i + 1, line.low_hz)
        self._highs.insert(i + 1, line.high_hz)
        return self.count - 1


def _lines(paths: Sequence[str]) -> Iterator[SweepLine]:
    for p in paths:
        yield from read_lines(p)


@dataclass
class _Scan:
    """What the first pass finds."""

    lines: int
    sweeps: int
    low: float
    high: float
    finest: float
    first: Any  # datetime of the first line
    last: Any
    floor: float
    peak: float


def _scan(paths: Sequence[str], crop: float) -> _Scan:
    sweeps = _Sweeps()
    hist = np.zeros(_HIST_BINS, np.int64)
    pending: list[NDArray[np.float64]] = []
    held = 0
    lines, low, high, finest, peak = 0, math.inf, -math.inf, math.inf, -math.inf
    first = last = None

    def count() -> None:
        if pending:
            v = np.concatenate(pending)
            v = v[np.isfinite(v)]
            idx = np.clip(np.rint((v - _HIST_LO) / _HIST_STEP).astype(np.int64), 0, _HIST_BINS - 1)
            hist[:] += np.bincount(idx, minlength=_HIST_BINS)
            pending.clear()

    for line in _lines(paths):
        centres, db = _cropped(line, crop)
        sweeps.place(line)
        lines += 1
        w = line.width_hz
        low, high, finest = min(low, centres[0] - w / 2), max(high, centres[-1] + w / 2), min(finest, w)
        finite = db[np.isfinite(db)]
        if finite.size:
            peak = max(peak, float(finite.max()))
        pending.append(db)
        held += db.shape[0]
        if held >= 1 << 20:
            count()
            held = 0
        first = line.time if first is None else first
        last = line.time
    count()
    if not lines:
        raise KvaroError(f"{', '.join(paths)}: no sweep lines (date, time, Hz low, Hz high, Hz step, samples, dB...)")
    total = int(hist.sum())
    floor = math.nan
    if total:  # the two middle values (one for an odd count), each to the nearest 0.01 dB
        cum = np.cumsum(hist)
        ranks = np.searchsorted(cum, [(total - 1) // 2 + 1, total // 2 + 1])
        floor = float(np.mean(_HIST_LO + ranks * _HIST_STEP))
    return _Scan(lines, sweeps.count, low, high, finest, first, last, floor, peak)


class _Channels:
    """Per channel: the sweeps that saw it, those it was occupied in, its max and summed power."""

    def __init__(self, count: int, threshold: float) -> None:
        self.threshold = threshold
        self.sums, self.counts = np.zeros(count), np.zeros(count, np.int64)
        self.seen, self.busy = np.zeros(count, np.int64), np.zeros(count, np.int64)
        self.top, self.power = np.full(count, -math.inf), np.zeros(count)
        self._lo, self._hi = count, -1  # the channels the open sweep has touched

    def add(self, idx: NDArray[np.int64], lin: F64) -> None:
        _add_runs(self.sums, self.counts, idx, lin)
        self._lo, self._hi = min(self._lo, int(idx[0])), max(self._hi, int(idx[-1]))

    def close(self) -> None:
        """End the open sweep."""
        if self._hi < self._lo:
            return
        sl = slice(self._lo, self._hi + 1)
        has = self.counts[sl] > 0
        level = np.where(has, self.sums[sl] / np.maximum(self.counts[sl], 1), 0.0)
        with np.errstate(divide="ignore"):
            db = 10 * np.log10(level)
        self.seen[sl] += has
        self.busy[sl] += has & (db > self.threshold)
        self.top[sl] = np.where(has, np.maximum(self.top[sl], db), self.top[sl])
        self.power[sl] += np.where(has, level, 0.0)
        self.sums[sl], self.counts[sl] = 0.0, 0
        self._lo, self._hi = self.sums.shape[0], -1


@dataclass
class HeatmapResult:
    """A waterfall of sweep CSVs and the occupancy of its channels (see :mod:`kvaro.measure.heatmap`).

    Attributes
    ----------
    grid_db : ndarray of float32
        Levels, dB, shape (rows, columns), row 0 the earliest; NaN where no bin fell.
    row_time_s : ndarray of float64
        Time of each row's first sweep, seconds after the first sweep.
    low_hz, high_hz : float
        The span of the grid and of the channels: the outer edges of the bins kept, Hz.
    column_hz : float
        Width of a grid column, Hz.
    bin_hz : float
        The finest bin of the files, Hz.
    sweeps, sweeps_per_row, lines : int
        Sweeps found, sweeps in each row (the last may hold fewer) and lines read.
    files : list of str
        The files, in the order read.
    start, end : str
        The first and the last line's date and time, as written (ISO 8601, no zone).
    crop : float
        Share of each hop's bins left out, half at each edge.
    noise_floor_db, peak_db : float
        The median and the highest level of all bins kept, dB.
    threshold_db : float
        The level a channel must exceed to count as occupied, dB.
    threshold_above_floor_db : float or None
        The threshold's height above the noise floor, dB; None for an absolute threshold.
    channel_hz : float
        Width of a channel, Hz.
    channel_low_hz, channel_high_hz : ndarray of float64
        Each channel's edges, Hz (the last may be narrower).
    occupancy : ndarray of float64
        Share of the sweeps that saw the channel in which it was above the threshold.
    max_db, mean_db : ndarray of float64
        The channel's highest level in a sweep and the mean of its power over the sweeps, dB.
    channel_sweeps : ndarray of int64
        The sweeps that saw the channel.
    """

    grid_db: NDArray[np.float32]
    row_time_s: F64
    low_hz: float
    high_hz: float
    column_hz: float
    bin_hz: float
    sweeps: int
    sweeps_per_row: int
    lines: int
    files: list[str]
    start: str
    end: str
    crop: float
    noise_floor_db: float
    peak_db: float
    threshold_db: float
    threshold_above_floor_db: float | None
    channel_hz: float
    channel_low_hz: F64
    channel_high_hz: F64
    occupancy: F64
    max_db: F64
    mean_db: F64
    channel_sweeps: NDArray[np.int64]

    def rows(self) -> list[dict[str, Any]]:
        """One dict per channel, keyed by :data:`CHANNEL_COLUMNS`.

        Returns
        -------
        list of dict
            Non-finite numbers as they are (a channel no sweep saw: NaN occupancy).
        """
        return [
            {
                "low_hz": float(self.channel_low_hz[k]),
                "high_hz": float(self.channel_high_hz[k]),
                "occupancy": float(self.occupancy[k]),
                "max_db": float(self.max_db[k]),
                "mean_db": float(self.mean_db[k]),
                "sweeps": int(self.channel_sweeps[k]),
            }
            for k in range(self.occupancy.shape[0])
        ]

    @doc(returns=TO_DICT_DOC)
    def to_dict(self) -> dict[str, Any]:
        """The summary: the sweeps, the grid's layout, the floor and threshold, the channels.

        {returns}
        """
        return {
            "files": list(self.files),
            "lines": self.lines,
            "sweeps": self.sweeps,
            "start": self.start,
            "end": self.end,
            "low_hz": self.low_hz,
            "high_hz": self.high_hz,
            "bin_hz": self.bin_hz,
            "crop": self.crop,
            "rows": int(self.grid_db.shape[0]),
            "columns": int(self.grid_db.shape[1]),
            "sweeps_per_row": self.sweeps_per_row,
            "column_hz": self.column_hz,
            "noise_floor_db": self.noise_floor_db,
            "peak_db": self.peak_db,
            "threshold_db": self.threshold_db,
            "threshold_above_floor_db": self.threshold_above_floor_db,
            "channel_hz": self.channel_hz,
            "channels": self.rows(),
        }

    def colour_range(self) -> tuple[float, float]:
        """The default colour range: from the noise floor - 10 dB to the highest cell, dB."""
        cells = self.grid_db[np.isfinite(self.grid_db)]
        top = float(cells.max()) if cells.size else self.peak_db
        low = self.noise_floor_db - 10.0
        return low, max(top, low + 1.0)

    def plot(self, ax: Any = None, vmin: float | None = None, vmax: float | None = None) -> Any:
        """Draw the waterfall, time down, frequency across, with a dB colour bar.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            Where to draw; default the axes of a new figure.
        vmin, vmax : float, optional
            The colour range, dB; default :meth:`colour_range`.

        Returns
        -------
        matplotlib Axes

        Raises
        ------
        ImportError
            Without matplotlib (``pip install "kvaro[plot]"``).
        """
        ax = _matplotlib_axes(ax)
        import matplotlib

        lo, hi = self.colour_range()
        vmin, vmax = (lo if vmin is None else vmin), (hi if vmax is None else vmax)
        scale, unit = _freq_unit(np.array([self.low_hz, self.high_hz]))
        times = self.row_time_s
        step = (times[-1] - times[0]) / max(1, times.shape[0] - 1) if times.shape[0] > 1 else 1.0
        extent = (self.low_hz / scale, self.high_hz / scale, times[-1] + step, times[0])
        cmap = matplotlib.colormaps["viridis"].with_extremes(bad="white")  # white: no bin fell there
        image = ax.imshow(
            np.ma.masked_invalid(self.grid_db),
            aspect="auto",
            extent=extent,
            interpolation="nearest",
            cmap=cmap,
            vmin=vmin,
            vmax=vmax,
        )
        ax.figure.colorbar(image, ax=ax, label=f"level (dB per {_hz_text(self.bin_hz)} bin, as in the files)")
        ax.set_xlabel(f"frequency ({unit})")
        ax.set_ylabel(f"time (s after {self.start})")
        ax.set_title(
            f"{self.sweeps} sweeps, {self.sweeps_per_row} per row; columns of {_hz_text(self.column_hz)}; "
            f"colours {vmin:.1f} to {vmax:.1f} dB"
        )
        return ax


def _hz_text(f: float) -> str:
    for scale, unit in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")):
        if abs(f) >= scale:
            return f"{f / scale:.4g} {unit}"
    return f"{f:.4g} Hz"


HEATMAP_RAISES = """
KvaroError
    No sweep lines, a crop that leaves a hop no bin, more than :data:`MAX_CHANNELS` channels,
    or arguments out of their range.
kvaro.errors.RecordingError
    A line that is not of the form (naming the file and the line).
OSError
    A file cannot be read.
"""


@doc(raises=HEATMAP_RAISES)
def heatmap(
    paths: Sequence[str | os.PathLike[str]],
    crop: float = 0.0,
    channel_hz: float | None = None,
    threshold_db: float = 10.0,
    threshold_level_db: float | None = None,
    max_rows: int = 512,
    max_columns: int = 2048,
) -> HeatmapResult:
    """The waterfall and channel occupancy of sweep CSV files (see :mod:`kvaro.measure.heatmap`).

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The files, read as one sequence of lines in this order.
    crop : float
        Share of each hop's bins to leave out, half at each edge, in [0, 1).
    channel_hz : float, optional
        Channel width, Hz (> 0); default a grid column's.
    threshold_db : float
        Occupied: above the noise floor by more than this, dB.
    threshold_level_db : float, optional
        Occupied: above this level, dB (instead of ``threshold_db``).
    max_rows, max_columns : int
        The grid's size at most (>= 1).

    Returns
    -------
    HeatmapResult

    Raises
    ------
    {raises}
    """
    files = [os.fspath(p) for p in paths]
    if not 0.0 <= crop < 1.0:
        raise KvaroError(f"crop must lie in [0, 1), got {crop}")
    if max_rows < 1 or max_columns < 1:
        raise KvaroError(f"the grid needs rows and columns >= 1, got {max_rows} x {max_columns}")
    scan = _scan(files, crop)
    span = scan.high - scan.low
    columns = max(1, min(max_columns, round(span / scan.finest)))
    column_hz = span / columns
    width = column_hz if channel_hz is None else float(channel_hz)
    if not width > 0:
        raise KvaroError(f"the channel width must be > 0 Hz, got {channel_hz}")
    channels = max(1, math.ceil(span / width - 1e-9))
    if channels > MAX_CHANNELS:
        raise KvaroError(
            f"channels of {_hz_text(width)} over {_hz_text(span)} are {channels}, more than {MAX_CHANNELS}: "
            f"give a channel width of {_hz_text(span / MAX_CHANNELS)} or more"
        )
    per_row = -(-scan.sweeps // max_rows)
    rows = -(-scan.sweeps // per_row)
    threshold = scan.floor + threshold_db if threshold_level_db is None else float(threshold_level_db)
    sums, counts = np.zeros((rows, columns)), np.zeros((rows, columns), np.int64)
    row_time = np.full(rows, math.nan)
    chans = _Channels(channels, threshold)
    sweeps, current = _Sweeps(), -1
    for line in _lines(files):
        s = sweeps.place(line)
        if s != current:
            chans.close()
            current = s
            r = s // per_row
            if math.isnan(row_time[r]):
                row_time[r] = (line.time - scan.first).total_seconds()
        centres, db = _cropped(line, crop)
        lin = 10.0 ** (db / 10.0)
        keep = np.isfinite(lin)
        if not np.all(keep):
            centres, lin = centres[keep], lin[keep]
        if not lin.size:
            continue
        r = s // per_row
        col = np.clip(((centres - scan.low) / column_hz).astype(np.int64), 0, columns - 1)
        _add_runs(sums[r], counts[r], col, lin)
        chans.add(np.clip(((centres - scan.low) / width).astype(np.int64), 0, channels - 1), lin)
    chans.close()
    with np.errstate(divide="ignore", invalid="ignore"):
        grid = np.where(counts > 0, 10.0 * np.log10(sums / np.maximum(counts, 1)), np.nan).astype(np.float32)
        occupancy = np.where(chans.seen > 0, chans.busy / np.maximum(chans.seen, 1), np.nan)
        mean_db = np.where(chans.seen > 0, 10.0 * np.log10(chans.power / np.maximum(chans.seen, 1)), np.nan)
    edges = scan.low + np.arange(channels + 1) * width
    return HeatmapResult(
        grid_db=grid,
        row_time_s=row_time,
        low_hz=scan.low,
        high_hz=scan.high,
        column_hz=column_hz,
        bin_hz=scan.finest,
        sweeps=scan.sweeps,
        sweeps_per_row=per_row,
        lines=scan.lines,
        files=files,
        start=scan.first.isoformat(sep=" "),
        end=scan.last.isoformat(sep=" "),
        crop=crop,
        noise_floor_db=scan.floor,
        peak_db=scan.peak,
        threshold_db=threshold,
        threshold_above_floor_db=None if threshold_level_db is not None else float(threshold_db),
        channel_hz=width,
        channel_low_hz=edges[:-1],
        channel_high_hz=np.minimum(edges[1:], scan.high),
        occupancy=occupancy,
        max_db=np.where(chans.seen > 0, chans.top, np.nan),
        mean_db=mean_db,
        channel_sweeps=chans.seen,
    )
