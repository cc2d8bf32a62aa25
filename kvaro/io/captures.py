"""A recording's captures: the stretches of samples that share one centre frequency and start
time (SigMF's capture segments; a raw or WAV file has one), and where each one's samples lie in
the data file."""

from __future__ import annotations

import operator
from bisect import bisect_right
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ..errors import RecordingError

__all__ = ["Capture"]


@dataclass(frozen=True)
class Capture:
    """One capture of a recording.

    Attributes
    ----------
    index : int
        Its place in the recording's captures, from 0.
    sample_start : int
        Index of its first sample in the recording (samples before the first capture's
        ``core:sample_start``, if any, are read as part of the first capture).
    sample_count : int
        Its length in samples.
    rate : float
        Sample rate, Hz (one for the whole recording).
    center : float or None
        Its centre frequency, Hz (``core:frequency``), None when unknown.
    datetime : str or None
        The time of its first sample (``core:datetime``, ISO 8601 UTC), None when not given.
    header_bytes : int
        Bytes of header before its samples in the data file (``core:header_bytes``).
    """

    index: int
    sample_start: int
    sample_count: int
    rate: float
    center: float | None = None
    datetime: str | None = None
    header_bytes: int = 0

    @property
    def start_s(self) -> float:
        """Its first sample's time, seconds from the recording's first sample."""
        return self.sample_start / self.rate

    @property
    def sample_stop(self) -> int:
        """Index after its last sample."""
        return self.sample_start + self.sample_count

    def to_dict(self) -> dict[str, Any]:
        """The capture, JSON-ready, with units in the keys.

        Returns
        -------
        dict
            ``capture`` (index), ``sample_start``, ``sample_count``, ``start_s`` (seconds from
            the recording's first sample), ``duration_s``, ``center_hz`` (or None), ``datetime``
            (or None), ``header_bytes``.
        """
        return {
            "capture": self.index,
            "sample_start": self.sample_start,
            "sample_count": self.sample_count,
            "start_s": self.start_s,
            "duration_s": self.sample_count / self.rate,
            "center_hz": self.center,
            "datetime": self.datetime,
            "header_bytes": self.header_bytes,
        }


def captures_of(
    dicts: Sequence[dict[str, Any]], counts: Sequence[int], rate: float, center: float | None
) -> list[Capture]:
    """The :class:`Capture` of each SigMF capture dict, ``counts[k]`` samples long.

    A capture's centre is its own ``core:frequency`` (SigMF scopes capture fields to their
    capture); when no capture has one, every capture is at ``center`` (given to open, or None).
    """
    any_frequency = any("core:frequency" in c for c in dicts)
    out, start = [], 0
    for k, (c, n) in enumerate(zip(dicts, counts, strict=True)):
        f = c.get("core:frequency") if any_frequency else center
        when = c.get("core:datetime")
        out.append(
            Capture(
                k,
                start,
                int(n),
                float(rate),
                None if f is None else float(f),
                None if when is None else str(when),
                int(c.get("core:header_bytes", 0)),
            )
        )
        start += int(n)
    return out


def centre_at(recording: Any, sample: int) -> float | None:
    """The centre frequency at index ``sample`` of a recording: that of the capture holding it
    (of the last capture from ``num_samples`` on); a source without captures gives its own.

    Parameters
    ----------
    recording : kvaro.io.Recording or another source with ``center``
        The recording.
    sample : int
        A sample index >= 0.

    Returns
    -------
    float or None
        Hz, or None when unknown.
    """
    segments = getattr(recording, "segments", None)
    if not segments:
        centre: float | None = recording.center
        return centre
    at: Capture = segments[max(0, bisect_right([c.sample_start for c in segments], sample) - 1)]
    return at.center


def capture_at(captures: Sequence[Capture], sample: int, where: str) -> Capture:
    """The capture that holds sample index ``sample``.

    Raises
    ------
    RecordingError
        A ``sample`` that is no index of the recording.
    """
    total = captures[-1].sample_stop if captures else 0
    i = _whole(sample)
    if i is None or not 0 <= i < total:
        raise RecordingError(f"{where}: sample {sample!r} is not in the recording (0 to {total - 1})", "sample")
    return captures[bisect_right([c.sample_start for c in captures], i) - 1]


def pick(captures: Sequence[Capture], capture: int, where: str) -> Capture:
    """Capture number ``capture`` (from 0).

    Raises
    ------
    RecordingError
        For a number that is no capture's, saying how many there are.
    """
    n = len(captures)
    i = _whole(capture)
    if i is None or not 0 <= i < n:
        raise RecordingError(
            f"{where}: there is no capture {capture!r}: the recording has {n} capture{'' if n == 1 else 's'} "
            f"(0 to {n - 1})",
            "capture",
        )
    return captures[i]


def _whole(value: Any) -> int | None:
    """``value`` as an index (int, numpy integer), or None for anything else (bool included)."""
    if isinstance(value, bool):
        return None
    try:
        return operator.index(value)
    except TypeError:
        return None
