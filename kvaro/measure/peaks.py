"""Peaks of a spectrum that stand out by their prominence.

A local maximum's *prominence* is how far it rises above the higher of the two lowest points
between it and the nearest higher level on either side (or the end of the trace): the ripples
inside an occupied band rise a dB or two above their neighbours and are not listed, while the
band itself, or a carrier beside it, rises by its whole height above the floor. The definition
is the topographic one that ``scipy.signal.peak_prominences`` also uses, so the two agree; it is
computed here with numpy alone, in O(n log n) for n bins.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .._json import jsonable

__all__ = ["Peak", "local_maxima", "prominences", "prominent_peaks"]

I64 = NDArray[np.int64]


def local_maxima(x: NDArray[np.floating[Any]]) -> I64:
    """The local maxima of ``x``: samples higher than both neighbours, a flat top counting once
    at its middle sample (the lower of the two middle ones for an even width); the first and the
    last sample are never maxima.

    Parameters
    ----------
    x : ndarray
        1-D trace.

    Returns
    -------
    ndarray of int64
        The maxima's indices, ascending.
    """
    x = np.asarray(x, np.float64)
    n = x.shape[0]
    if n < 3:
        return np.empty(0, np.int64)
    d = np.diff(x)
    # Runs of equal samples collapse to one step; a maximum is a rise followed by a fall.
    moving = np.flatnonzero(d != 0)
    if moving.size < 2:
        return np.empty(0, np.int64)
    rise = d[moving] > 0
    top = np.flatnonzero(rise[:-1] & ~rise[1:])
    left = moving[top] + 1  # first sample of the top
    right = moving[top + 1]  # last sample of the top
    return ((left + right) // 2).astype(np.int64)


def _table(x: NDArray[np.float64], pick: Any) -> list[NDArray[np.float64]]:
    """Sparse table of ``pick`` (np.maximum or np.minimum) over runs of 2**j samples."""
    levels = [x]
    j = 1
    while (1 << j) <= x.shape[0]:
        prev = levels[-1]
        half = 1 << (j - 1)
        levels.append(pick(prev[:-half], prev[half:]))
        j += 1
    return levels


def _query(levels: list[NDArray[np.float64]], pick: Any, lo: I64, hi: I64) -> NDArray[np.float64]:
    """``pick`` of x[lo..hi] (inclusive, lo <= hi) for each pair."""
    span = hi - lo + 1
    j = np.floor(np.log2(span)).astype(np.int64)
    out = np.empty(lo.shape[0])
    for level in np.unique(j):
        sel = j == level
        t = levels[int(level)]
        out[sel] = pick(t[lo[sel]], t[hi[sel] - (1 << int(level)) + 1])
    return out


def _nearest_higher(maxima: list[NDArray[np.float64]], x: NDArray[np.float64], peaks: I64, step: int) -> I64:
    """For each peak, the index of the nearest sample strictly higher than it in direction
    ``step`` (-1 left, +1 right), or -1 / n when there is none."""
    n = x.shape[0]
    h = x[peaks]
    # Binary search on the distance d: is there a higher sample within d of the peak?
    lo = np.zeros(peaks.shape[0], np.int64)  # no higher sample within lo
    room = peaks if step < 0 else (n - 1 - peaks)
    hi = room.copy()  # a higher sample within hi (when there is one at all)
    exists = np.zeros(peaks.shape[0], bool)
    has = room > 0
    if np.any(has):
        a = np.where(step < 0, peaks - room, peaks + 1)[has]
        b = np.where(step < 0, peaks - 1, peaks + room)[has]
        exists[has] = _query(maxima, np.maximum, a, b) > h[has]
    active = exists & (hi - lo > 1)
    while np.any(active):
        mid = (lo + hi) // 2
        idx = np.flatnonzero(active)
        p, m = peaks[idx], mid[idx]
        a = np.where(step < 0, p - m, p + 1)
        b = np.where(step < 0, p - 1, p + m)
        higher = _query(maxima, np.maximum, a, b) > h[idx]
        hi[idx[higher]] = m[higher]
        lo[idx[~higher]] = m[~higher]
        active = exists & (hi - lo > 1)
    at = np.where(step < 0, peaks - hi, peaks + hi)
    return np.where(exists, at, -1 if step < 0 else n).astype(np.int64)


def prominences(x: NDArray[np.floating[Any]], peaks: I64) -> NDArray[np.float64]:
    """The prominence of each peak of ``x``.

    From a peak, the trace is followed left until a sample strictly higher than the peak (or the
    first sample); the lowest sample passed is the left base, and likewise to the right. The
    prominence is the peak's height above the higher of the two bases.

    Parameters
    ----------
    x : ndarray
        1-D trace (dB levels, for a spectrum).
    peaks : ndarray of int
        Indices into ``x``.

    Returns
    -------
    ndarray of float64
        One prominence per peak, >= 0, in the unit of ``x``.

    Raises
    ------
    ValueError
        A peak index outside ``x``.
    """
    x = np.asarray(x, np.float64)
    peaks = np.asarray(peaks, np.int64)
    n = x.shape[0]
    if peaks.size == 0:
        return np.empty(0)
    if peaks.min() < 0 or peaks.max() >= n:
        raise ValueError(f"peak indices must lie in [0, {n}), got {peaks.min()} to {peaks.max()}")
    maxima, minima = _table(x, np.maximum), _table(x, np.minimum)
    left = _nearest_higher(maxima, x, peaks, -1) + 1  # the base search covers [left, peak]
    right = _nearest_higher(maxima, x, peaks, +1) - 1  # and [peak, right]
    base = np.maximum(_query(minima, np.minimum, left, peaks), _query(minima, np.minimum, peaks, right))
    result: NDArray[np.float64] = x[peaks] - base
    return result


@dataclass
class Peak:
    """One peak of a spectrum.

    Attributes
    ----------
    freq_hz : float
        Its frequency, interpolated by a parabola through the three bins around the maximum, Hz.
    level_dbfs : float
        Its level, interpolated likewise, dBFS (per bin: a tone's level).
    prominence_db : float
        How far it stands out (see :func:`prominences`), dB.
    snr_per_bin_db : float
        Level over the noise floor, both per bin: depends on the resolution bandwidth.
    snr_db_hz : float
        Level over the noise density, dB-Hz (a carrier-to-noise-density ratio, C/N0): does not
        depend on the resolution bandwidth for a tone.
    """

    freq_hz: float
    level_dbfs: float
    prominence_db: float
    snr_per_bin_db: float
    snr_db_hz: float

    def to_dict(self, dbm_offset_db: float | None = None) -> dict[str, Any]:
        """JSON-ready: the fields, ``snr_db`` (= ``snr_per_bin_db``, the name earlier releases
        wrote) and, with an offset, ``level_dbm``.

        Parameters
        ----------
        dbm_offset_db : float, optional
            dBm minus dBFS.

        Returns
        -------
        dict
        """
        d: dict[str, Any] = {
            "freq_hz": self.freq_hz,
            "level_dbfs": self.level_dbfs,
            "snr_db": self.snr_per_bin_db,
            "snr_per_bin_db": self.snr_per_bin_db,
            "snr_db_hz": self.snr_db_hz,
            "prominence_db": self.prominence_db,
        }
        if dbm_offset_db is not None:
            d["level_dbm"] = self.level_dbfs + dbm_offset_db
        out: dict[str, Any] = jsonable(d)
        return out


def _parabola(db: NDArray[np.float64], k: int) -> tuple[float, float]:
    """Offset (bins) and level of the vertex of the parabola through bins k-1, k, k+1."""
    a, b, c = float(db[k - 1]), float(db[k]), float(db[k + 1])
    den = a - 2.0 * b + c
    if not den < 0.0:  # flat or not a maximum: the bin itself
        return 0.0, b
    delta = 0.5 * (a - c) / den
    return delta, b - 0.25 * (a - c) * delta


def prominent_peaks(
    db: NDArray[np.floating[Any]],
    freqs: NDArray[np.floating[Any]],
    floor_db: float,
    rbw_hz: float,
    count: int,
    min_level_db: float,
    min_prominence_db: float,
) -> list[Peak]:
    """The highest peaks of a spectrum that stand out by ``min_prominence_db`` at least.

    Parameters
    ----------
    db : ndarray
        Level per bin, dBFS.
    freqs : ndarray
        Frequency of each bin, Hz, evenly spaced.
    floor_db : float
        The noise floor per bin, dBFS.
    rbw_hz : float
        The resolution (equivalent noise) bandwidth, Hz: for the SNR per Hz.
    count : int
        Peaks at most.
    min_level_db : float
        Only peaks at this level or above, dBFS.
    min_prominence_db : float
        Only peaks of at least this prominence, dB.

    Returns
    -------
    list of Peak
        Highest first.
    """
    x = np.asarray(db, np.float64)
    at = local_maxima(x)
    if at.size == 0 or count <= 0:
        return []
    at = at[x[at] >= min_level_db]
    prom = prominences(x, at)
    keep = prom >= min_prominence_db
    at, prom = at[keep], prom[keep]
    order = np.argsort(-x[at], kind="stable")[:count]
    step = float(freqs[1] - freqs[0])
    density_db = floor_db - 10.0 * math.log10(rbw_hz)
    found = []
    for i in order:
        k = int(at[i])
        delta, level = _parabola(x, k)
        found.append(Peak(float(freqs[k]) + delta * step, level, float(prom[i]), level - floor_db, level - density_db))
    return found
