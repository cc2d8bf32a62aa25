"""The UTC time of a sample of a command's input, from its recording's captures."""

from __future__ import annotations

import datetime as dt
from collections.abc import Callable
from typing import Any


def clock(rec: Any, given: dt.datetime | None = None) -> Callable[[int], dt.datetime | None]:
    """The UTC time of each sample measured: from ``given`` (the first sample's time), else from
    the ``core:datetime`` of the capture the sample lies in.

    A range of a recording counts its samples from the range's first; the captures' sample
    starts count from the recording's, so a sample is looked up at its place in the recording.

    Parameters
    ----------
    rec : kvaro.io.Recording, kvaro.io.stream.Stream or kvaro.measure._source.Window
        As :func:`kvaro.cli._inputs.open_recording` gave it.
    given : datetime.datetime, optional
        The UTC time of the first sample measured, which overrides the captures'.

    Returns
    -------
    callable
        Sample index, counted from the first measured -> aware UTC datetime, or None where the
        capture has no ``core:datetime``.
    """
    from kvaro.io._times import utc_of

    from ._inputs import first_sample

    rate = float(rec.rate)
    if given is not None:
        return lambda sample: given + dt.timedelta(seconds=sample / rate)
    first = first_sample(rec)
    captures = getattr(getattr(rec, "recording", rec), "captures", None) or []
    return lambda sample: utc_of(captures, rate, first + sample)
