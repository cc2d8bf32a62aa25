"""Measurements per capture: a recording whose captures lie at different centre frequencies is
measured capture by capture, so that no frame straddles a retune and every result has its own
frequency axis.

Two ways, one answer: :func:`by_capture` measures each capture as a source of its own (a
:class:`CaptureView`, which any measurement and its ``workers=`` take), and
:class:`CaptureRouter` splits one pass over the recording among one accumulator per capture (the
``kvaro`` command's resumable runs). Either way each capture's result counts samples and seconds
from the recording's first sample, as a result of the whole recording does.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from ..errors import RecordingError
from ..io.captures import Capture, pick
from ._source import CF32, as_samples, is_recording
from ._state import StateCheck, pack_state, unpack_state

__all__ = [
    "CaptureResult",
    "CaptureRouter",
    "CaptureView",
    "PerCapture",
    "by_capture",
    "centres_differ",
    "each_capture",
    "one_centre",
]


def captures_of(source: Any) -> list[Capture]:
    """A source's captures: a Recording's :attr:`~kvaro.io.Recording.segments`, else none."""
    return list(getattr(source, "segments", None) or []) if is_recording(source) else []


def centres_differ(source: Any) -> bool:
    """True when ``source`` is a recording whose captures do not all share one centre frequency
    (an unknown centre differs from every known one): what makes a measurement per capture.

    Parameters
    ----------
    source : Recording or other source
        What is measured.

    Returns
    -------
    bool
    """
    return len({c.center for c in captures_of(source)}) > 1


def one_centre(source: Any, what: str) -> None:
    """Refuse to measure a recording whose captures differ in centre frequency as one stream.

    Parameters
    ----------
    source : Recording or other source
        What a measurement was given.
    what : str
        The measurement's function name, for the message.

    Raises
    ------
    RecordingError
        Its captures lie at different centres: one result of it would put every capture on the
        first one's frequency axis, and frames would straddle the retunes.
    """
    if centres_differ(source):
        centres = sorted({"unknown" if c.center is None else f"{c.center:g} Hz" for c in captures_of(source)})
        raise RecordingError(
            f"{source.path}: its {len(captures_of(source))} captures lie at different centre frequencies "
            f"({', '.join(centres)}), so one {what} of the whole would be wrong: measure it capture by capture "
            f"with kvaro.measure.by_capture(kvaro.measure.{what}, recording, ...) (capture=K for one)"
        )


class CaptureView:
    """One capture of a recording, read as a recording of its own: its samples from index 0,
    its centre frequency, its length.

    Parameters
    ----------
    recording : kvaro.io.Recording
        The recording (left open by the view; close the recording).
    capture : Capture
        One of its :attr:`~kvaro.io.Recording.segments`.
    """

    def __init__(self, recording: Any, capture: Capture) -> None:
        self.recording, self.capture = recording, capture
        self.path: str = recording.path
        self.name: str = recording.name
        self.format: str = recording.format
        self.rate: float = float(recording.rate)
        self.center: float | None = capture.center
        self.num_samples: int = capture.sample_count
        self.segments = [dataclasses.replace(capture, index=0, sample_start=0)]

    def chunks(
        self, size: int, start: int = 0, stop: int | None = None, overlap: int = 0, reuse: bool = False
    ) -> Iterator[tuple[int, CF32]]:
        """The capture's chunks, as :meth:`kvaro.io.Recording.chunks` gives them, indices from
        the capture's first sample."""
        off, n = self.capture.sample_start, self.num_samples
        if start > n:
            raise RecordingError(f"{self.path}: start {start} is past the end of capture {self.capture.index} ({n})")
        end = n if stop is None else min(n, stop)
        for first, x in self.recording.chunks(size, off + start, off + end, overlap=overlap, reuse=reuse):
            yield first - off, x

    def read(self, start: int = 0, count: int | None = None) -> CF32:
        """The capture's samples from ``start`` (from its first sample), ``count`` of them."""
        n = self.num_samples
        if start > n:
            raise RecordingError(f"{self.path}: start {start} is past the end of capture {self.capture.index} ({n})")
        count = n - start if count is None else min(count, n - start)
        x: CF32 = self.recording.read(self.capture.sample_start + start, count)
        return x


def absolute(result: Any, capture: Capture) -> Any:
    """``result`` of a capture measured on its own, with its samples and times counted from the
    recording's first sample (detections, frame starts, spectrogram rows); a spectrum has none."""
    off = capture.sample_start
    if not off:
        return result
    if hasattr(result, "detections") and hasattr(result, "frame_starts"):
        found = [
            dataclasses.replace(d, sample=d.sample + off, time=(d.sample + off) / result.rate)
            for d in result.detections
        ]
        return dataclasses.replace(result, detections=found, frame_starts=result.frame_starts + off)
    if hasattr(result, "times") and hasattr(result, "db"):
        return dataclasses.replace(result, times=result.times + capture.start_s)
    return result


@dataclass
class CaptureResult:
    """One capture's measurement.

    Attributes
    ----------
    capture : Capture
        Which capture, where it lies, its centre.
    result : Spectrum, Spectrogram or DetectResult
        Its usual result, samples and times from the recording's first sample.
    """

    capture: Capture
    result: Any

    def to_dict(self, **kwargs: Any) -> dict[str, Any]:
        """``capture``, ``sample_start``, ``sample_count`` and ``center_hz``, with the result's
        own keys (``kwargs`` go to its ``to_dict``).

        Returns
        -------
        dict
            JSON-ready, units in the keys.
        """
        out: dict[str, Any] = self.head() | self.result.to_dict(**kwargs)
        return out

    def head(self) -> dict[str, Any]:
        """Which capture: ``capture``, ``sample_start``, ``sample_count`` and ``center_hz``.

        Returns
        -------
        dict
        """
        c = self.capture
        return {
            "capture": c.index,
            "sample_start": c.sample_start,
            "sample_count": c.sample_count,
            "center_hz": c.center,
        }


@dataclass
class PerCapture:
    """A measurement of each capture of a recording (:func:`by_capture`).

    Attributes
    ----------
    captures : list of CaptureResult
        One per capture measured, in order.
    """

    captures: list[CaptureResult]

    def to_dict(self, **kwargs: Any) -> dict[str, Any]:
        """``captures``: each :meth:`CaptureResult.to_dict` (``kwargs`` go to it).

        Returns
        -------
        dict
            JSON-ready, units in the keys.
        """
        return {"captures": [c.to_dict(**kwargs) for c in self.captures]}


def by_capture(
    measurement: Callable[..., Any], recording: Any, *args: Any, capture: int | None = None, **kwargs: Any
) -> PerCapture:
    """``measurement(capture, *args, **kwargs)`` of each capture of ``recording`` (or of
    capture number ``capture`` only), each read as a source of its own: frames never straddle
    two captures, and each result has its capture's centre frequency.

    Parameters
    ----------
    measurement : callable
        :func:`kvaro.measure.spectrum`, :func:`~kvaro.measure.spectrogram`,
        :func:`~kvaro.measure.detect`, or another that takes a source first.
    recording : kvaro.io.Recording
        The recording.
    *args, **kwargs
        The measurement's other arguments (``workers=`` included).
    capture : int, optional
        Measure this capture only (from 0).

    Returns
    -------
    PerCapture
        A :class:`CaptureResult` per capture measured; samples and times of each count from
        the recording's first sample.

    Raises
    ------
    RecordingError
        A ``capture`` the recording does not have (the message says how many it has).
    TypeError
        A source that is no recording.

    Examples
    --------
    >>> from kvaro import measure  # doctest: +SKIP
    >>> for c in measure.by_capture(measure.spectrum, rec, nfft=1024).captures:  # doctest: +SKIP
    ...     print(c.capture.center, c.result.summary().peaks[0]["freq_hz"])
    """
    captures = captures_of(recording)
    if not captures:
        raise TypeError(f"by_capture measures a kvaro.io.Recording, got {type(recording).__name__}")
    chosen = captures if capture is None else [pick(captures, capture, recording.path)]
    return each_capture(measurement, recording, chosen, *args, **kwargs)


def each_capture(
    measurement: Callable[..., Any], recording: Any, captures: Sequence[Capture], *args: Any, **kwargs: Any
) -> PerCapture:
    """``measurement`` of each of ``captures`` (of ``recording``, or parts of them), each read as
    a source of its own; as :func:`by_capture`, which picks the captures."""
    return PerCapture(
        [CaptureResult(c, absolute(measurement(CaptureView(recording, c), *args, **kwargs), c)) for c in captures]
    )


class CaptureRouter:
    """One pass over a recording split among one accumulator per capture: each chunk's samples
    go to the accumulator of the capture they belong to, so no frame straddles two captures.

    It is an accumulator itself (``push``, ``samples_seen``, ``get_state`` / ``set_state``), so
    a resumable run checkpoints it; :meth:`result` gives each capture's result.

    Parameters
    ----------
    captures : sequence of Capture
        The captures measured, in order; samples outside them are passed over.
    make : callable
        Capture -> the accumulator for it (built with the capture's centre).
    start : int
        Index in the recording of the first sample pushed.
    """

    def __init__(self, captures: Sequence[Capture], make: Callable[[Capture], Any], start: int = 0) -> None:
        self.captures = list(captures)
        self._make = make
        self.accumulators = [make(c) for c in self.captures]
        self.start = int(start)
        self.samples_seen = 0

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        at = self.start + self.samples_seen
        for c, acc in zip(self.captures, self.accumulators, strict=True):
            lo, hi = max(at, c.sample_start), min(at + x.shape[0], c.sample_stop)
            if lo < hi:
                acc.push(x[lo - at : hi - at])
        self.samples_seen += x.shape[0]

    def result(self) -> PerCapture:
        """Each capture's result so far, samples and times from the recording's first sample.

        Returns
        -------
        PerCapture
        """
        return PerCapture(
            [CaptureResult(c, absolute(a.result(), c)) for c, a in zip(self.captures, self.accumulators, strict=True)]
        )

    def _config(self) -> dict[str, Any]:
        return {"start": self.start, "captures": [[c.sample_start, c.sample_count] for c in self.captures]}

    def get_state(self) -> bytes:
        return pack_state(
            "captures", self._config(), {"seen": self.samples_seen}, [a.get_state() for a in self.accumulators]
        )

    def set_state(self, blob: bytes) -> None:
        fields, blobs = unpack_state(blob, "captures", self._config())
        names = [f"capture[{k}]" for k in range(len(self.accumulators))]
        check = StateCheck("captures", fields, blobs, ("seen",), names)
        seen = check.whole("seen")
        fresh = [self._make(c) for c in self.captures]  # a refused state leaves these accumulators as they were
        for name, c, acc in zip(names, self.captures, fresh, strict=True):
            acc.set_state(check.blobs[name])
            want = max(0, min(self.start + seen, c.sample_stop) - max(self.start, c.sample_start))
            check.require(acc.samples_seen == want, name, f"has seen {acc.samples_seen} samples, {want} by then")
        self.accumulators, self.samples_seen = fresh, seen
