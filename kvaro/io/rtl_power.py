"""The sweep CSV of rtl_power, hackrf_sweep and soapy_power: written by
``kvaro spectrogram --rtl-power-csv`` and read, a line at a time, by ``kvaro heatmap``.

Each line is one hop of one sweep::

    2027-01-02, 16:00:00.250000, 914500000, 915500000, 976.5625, 1024, -81.25, -80.97, ...

date, time, Hz low, Hz high, Hz step (the bin width), samples (those the line's levels were
averaged over), then one level in dB per bin, from Hz low up. The reader takes the bins as
spread evenly over [Hz low, Hz high]: bin i is centred at low + (i + 1/2) (high - low) / n (a
line's count of levels may differ from (high - low) / step by up to two, as some writers round;
more is refused). The tools write their local time of day; kvaro writes UTC, to the
microsecond, and the times are read as they stand, without a zone.

kvaro writes one line per row of its spectrogram, the recording's whole band in one hop (Hz low
and Hz high are the outer edges of the first and last bin: half a bin below the centre minus
half the rate, so they may carry decimals), levels in dBFS per bin to 0.01 dB, samples = frames
in the row x nfft, the time of the row's first sample.
"""

from __future__ import annotations

import datetime as dt
import functools
import math
import os
import warnings
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO

import numpy as np
from numpy.typing import NDArray

from ..errors import RecordingError

__all__ = ["SweepLine", "format_line", "read_lines"]


@dataclass
class SweepLine:
    """One line of a sweep CSV: one hop.

    Attributes
    ----------
    time : datetime.datetime
        Its date and time, as written (no zone).
    low_hz, high_hz : float
        The outer edges of its first and last bin, Hz.
    step_hz : float
        The bin width it states, Hz.
    samples : int
        The samples its levels were averaged over, as stated.
    db : ndarray of float64
        One level per bin, dB, from ``low_hz`` up.
    where : str
        ``FILE:LINE``, for messages.
    """

    time: dt.datetime
    low_hz: float
    high_hz: float
    step_hz: float
    samples: int
    db: NDArray[np.float64]
    where: str

    @property
    def width_hz(self) -> float:
        """The width of each bin as the reader spreads them: (high - low) / bins, Hz."""
        return float((self.high_hz - self.low_hz) / self.db.shape[0])

    def centres(self) -> NDArray[np.float64]:
        """The centre of each bin, Hz."""
        return self.low_hz + (np.arange(self.db.shape[0]) + 0.5) * self.width_hz


@functools.lru_cache(maxsize=8)
def _levels_format(n: int) -> str:
    return ", ".join(["%.2f"] * n)


def _hz(v: float) -> str:
    return f"{v:.15g}"  # whole Hz as integers, as the tools write them; a bin edge between keeps its digits


def format_line(time: dt.datetime, low_hz: float, high_hz: float, samples: int, db: NDArray[np.floating]) -> str:
    """One line of a sweep CSV, ended by a newline.

    Parameters
    ----------
    time : datetime.datetime
        The date and time written (UTC, for kvaro; an aware time is converted to UTC).
    low_hz, high_hz : float
        The outer edges of the first and last bin, Hz.
    samples : int
        The samples the levels were averaged over.
    db : ndarray
        The levels, dB, from ``low_hz`` up; written to 0.01 dB, a level that is not finite as
        ``nan``, ``inf`` or ``-inf``.

    Returns
    -------
    str
    """
    if time.tzinfo is not None:
        time = time.astimezone(dt.timezone.utc).replace(tzinfo=None)
    step = (high_hz - low_hz) / len(db)
    head = f"{time:%Y-%m-%d}, {time:%H:%M:%S.%f}, {_hz(low_hz)}, {_hz(high_hz)}, {step:.10g}, {int(samples)}"
    values = np.asarray(db, np.float64).tolist()
    levels = _levels_format(len(values)) % tuple(values)  # one format for the row: twice as fast as a join
    return f"{head}, {levels}\n"


def _time(date: str, clock: str, where: str) -> dt.datetime:
    try:
        day = dt.date.fromisoformat(date)
        hms, _, fraction = clock.partition(".")
        h, m, s = (int(v) for v in hms.split(":"))
        micro = int((fraction + "000000")[:6]) if fraction else 0
        if fraction and not fraction.isdigit():
            raise ValueError
        return dt.datetime.combine(day, dt.time(h, m, s, micro))
    except ValueError:
        raise RecordingError(
            f"{where}: {date!r}, {clock!r} is no date and time (YYYY-MM-DD, HH:MM:SS[.ffffff])"
        ) from None


def _line(text: str, where: str) -> SweepLine:
    fields = text.split(",", 6)
    if len(fields) < 7:
        raise RecordingError(
            f"{where}: {len(fields)} fields; a sweep line has date, time, Hz low, Hz high, Hz step, "
            "samples and at least one level in dB"
        )
    when = _time(fields[0].strip(), fields[1].strip(), where)
    try:
        low, high, step, samples = (float(v) for v in fields[2:6])
    except ValueError:
        raise RecordingError(
            f"{where}: Hz low, Hz high, Hz step and samples must be numbers, got {fields[2:6]}"
        ) from None
    tail = fields[6].strip().rstrip(",")  # some writers end the line with a comma
    try:
        with warnings.catch_warnings():  # older numpy warns and stops early: counted below
            warnings.simplefilter("ignore", DeprecationWarning)
            db = np.fromstring(tail, dtype=np.float64, sep=",")
    except ValueError:
        db = np.empty(0)
    if db.shape[0] != tail.count(",") + 1:
        raise RecordingError(f"{where}: a level in dB that is no number")
    if not (math.isfinite(low) and math.isfinite(high) and high > low):
        raise RecordingError(f"{where}: Hz high ({fields[3].strip()}) must lie above Hz low ({fields[2].strip()})")
    if not (math.isfinite(step) and step > 0):
        raise RecordingError(f"{where}: Hz step must be > 0, got {fields[4].strip()}")
    stated = (high - low) / step
    if abs(db.shape[0] - stated) > 2:
        raise RecordingError(f"{where}: {db.shape[0]} levels, but Hz low to Hz high at Hz step make {stated:.6g} bins")
    if not (math.isfinite(samples) and samples >= 0):
        raise RecordingError(f"{where}: samples must be a count >= 0, got {fields[5].strip()}")
    return SweepLine(when, low, high, step, int(samples), db, where)


def read_lines(path: str | os.PathLike[str]) -> Iterator[SweepLine]:
    """The lines of a sweep CSV, one at a time (blank lines and ``#`` comments passed over).

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Yields
    ------
    SweepLine

    Raises
    ------
    RecordingError
        A line that is not of the form (the message names the file and the line).
    OSError
        The file cannot be read.
    """
    p = os.fspath(path)
    f: IO[str]
    with open(p, encoding="ascii", errors="replace", newline=None) as f:
        for number, text in enumerate(f, 1):
            stripped = text.strip()
            if stripped and not stripped.startswith("#"):
                yield _line(stripped, f"{p}:{number}")
