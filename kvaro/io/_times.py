"""Absolute times of samples: a recording's captures give each run of samples its start time
(SigMF ``core:datetime``, ISO 8601 UTC), from which a sample's time follows at the sample rate."""

from __future__ import annotations

import datetime as dt
from collections.abc import Sequence
from typing import Any

from ..errors import RecordingError

__all__ = ["iso_utc", "parse_datetime", "utc_of"]


def parse_datetime(text: str, where: str = "core:datetime") -> dt.datetime:
    """An ISO 8601 time as an aware UTC datetime.

    Parameters
    ----------
    text : str
        ``2027-01-02T16:00:00.5Z`` or with an offset (``+01:00``); a time without a zone is UTC,
        as SigMF writes it.
    where : str
        What holds it, for the message.

    Returns
    -------
    datetime.datetime
        In UTC.

    Raises
    ------
    RecordingError
        The text is no ISO 8601 time.
    """
    try:
        t = dt.datetime.fromisoformat(str(text).replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        raise RecordingError(f"{where} {text!r} is no ISO 8601 time (such as 2027-01-02T16:00:00Z)") from None
    return t.replace(tzinfo=dt.timezone.utc) if t.tzinfo is None else t.astimezone(dt.timezone.utc)


def utc_of(captures: Sequence[dict[str, Any]], rate: float, sample: int) -> dt.datetime | None:
    """The UTC time of a sample: that of the capture it lies in, plus its offset at the rate.

    Parameters
    ----------
    captures : sequence of dict
        SigMF captures (``core:sample_start``, optional ``core:datetime``), in any order.
    rate : float
        Sample rate, Hz.
    sample : int
        The sample, counted from the recording's first.

    Returns
    -------
    datetime.datetime or None
        None when the capture the sample lies in has no ``core:datetime``.

    Raises
    ------
    RecordingError
        That capture's ``core:datetime`` is no ISO 8601 time.
    """
    holding = [c for c in captures if int(c.get("core:sample_start", 0)) <= sample]
    if not holding:
        return None
    capture = max(holding, key=lambda c: int(c.get("core:sample_start", 0)))
    text = capture.get("core:datetime")
    if text is None:
        return None
    start = parse_datetime(text)
    return start + dt.timedelta(seconds=(sample - int(capture.get("core:sample_start", 0))) / rate)


def iso_utc(t: dt.datetime | None) -> str | None:
    """A UTC time as ISO 8601 text to the microsecond, ``Z`` for the zone (None stays None).

    Parameters
    ----------
    t : datetime.datetime or None
        Aware, or naive and meant as UTC.

    Returns
    -------
    str or None
        ``2027-01-02T16:00:00.250000Z``.
    """
    if t is None:
        return None
    if t.tzinfo is not None:
        t = t.astimezone(dt.timezone.utc).replace(tzinfo=None)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
