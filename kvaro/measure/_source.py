"""What a measurement reads: recordings, arrays and iterables of chunks, and the progress bar."""

from __future__ import annotations

import sys
import textwrap
from collections.abc import Callable, Iterable, Iterator
from typing import (
    Any,
    Protocol,
    TextIO,
    TypeVar,
)

import numpy as np
from numpy.typing import NDArray

CF32 = NDArray[np.complex64]


F64 = NDArray[np.float64]


class RecordingLike(Protocol):
    """What the measurements use of a :class:`kvaro.io.Recording`."""

    @property
    def rate(self) -> float: ...
    @property
    def center(self) -> float | None: ...
    @property
    def num_samples(self) -> int: ...
    def chunks(
        self, size: int, start: int = 0, stop: int | None = None, overlap: int = 0
    ) -> Iterator[tuple[int, NDArray[np.complex64]]]: ...


Source = RecordingLike | NDArray[Any] | Iterable[NDArray[Any]]


#: Samples per chunk when a function reads a Recording or cuts an array.
CHUNK = 1 << 18

#: A length from here on is that of a stream whose end is not known yet (its ``num_samples``).
UNKNOWN = 1 << 62


def as_samples(x: Any, what: str = "samples") -> CF32:
    """``x`` as a 1-D complex64 array, by the input rule of :mod:`kvaro.measure`.

    complex64 passes as it is (no copy); other complex types (complex128, another byte order)
    are rounded to complex64.

    Parameters
    ----------
    x : array_like
        The samples.
    what : str
        What they are, for the messages ("reference", "chunk").

    Returns
    -------
    ndarray of complex64, 1-D

    Raises
    ------
    TypeError
        A string (a file name: open it with :func:`kvaro.io.open`), real or integer values
        (raw interleaved I/Q: convert them with :func:`kvaro.io.convert`), or no complex dtype.
    ValueError
        Not 1-D (an (N, 2) array of I/Q columns: ``kvaro.io.convert(x.ravel(), format)``).
    """
    if isinstance(x, (str, bytes)):
        raise TypeError(
            f"{what}: got a {type(x).__name__}; open a file with kvaro.io.open(path) and pass the Recording"
        )
    arr = x if isinstance(x, np.ndarray) else np.asarray(x)
    if arr.ndim != 1:
        hint = (
            " for (N, 2) I/Q columns use kvaro.io.convert(x.ravel(), format)"
            if arr.ndim == 2 and arr.shape[-1] == 2
            else ""
        )
        raise ValueError(
            f"{what}: pass a 1-D complex array, got shape {arr.shape};{hint or ' flatten it first if it is one stream'}"
        )
    if arr.dtype == np.complex64:
        return arr
    if arr.dtype.kind == "c":  # complex128, another byte order or precision: rounded to complex64
        return arr.astype(np.complex64)
    if arr.dtype.kind in "biuf":
        raise TypeError(
            f"{what}: got real-valued {arr.dtype} samples, which would be read as I/Q wrongly; convert raw "
            "interleaved I/Q with kvaro.io.convert(raw, 'ci16_le') (or its format: ci8, cu8, cf32_le), or open "
            "the file with kvaro.io.open(path, format=...)"
        )
    raise TypeError(f"{what}: need complex samples, got dtype {arr.dtype}")


def is_recording(source: Any) -> bool:
    """True for an object read as a :class:`kvaro.io.Recording` (it has chunks, a length and a rate)."""
    return hasattr(source, "chunks") and hasattr(source, "num_samples") and hasattr(source, "rate")


def describe(source: Any, rate: float | None, center: float | None) -> tuple[float, float | None, int | None]:
    """Sample rate, centre frequency and length (if known) of a source; arguments win."""
    total: int | None = None
    if is_recording(source):
        rate = float(source.rate) if rate is None else rate
        center = source.center if center is None else center
        total = int(source.num_samples)
        total = None if total >= UNKNOWN else total  # a stream, read once: no parts
    elif isinstance(source, np.ndarray):
        total = int(source.shape[0]) if source.ndim >= 1 else None
    return (1.0 if rate is None else float(rate)), (None if center is None else float(center)), total


def reused(source: Any) -> dict[str, bool]:
    """``chunks()`` keywords that read a kvaro Recording into one reused array.

    Every accumulator consumes a chunk within ``push`` (what it keeps it copies), so the
    measurements read into one array instead of a fresh one per chunk: no allocation and no new
    pages per chunk. Other recording types keep their own ``chunks`` signature.
    """
    from ..io import Recording
    from ..io.stream import Stream

    return {"reuse": True} if isinstance(source, (Recording, Stream, Window)) else {}


def _rebased_captures(captures: list[dict[str, Any]], first: int, end: int | None) -> list[dict[str, Any]]:
    """The captures of samples [first, end), their starts from ``first`` on (the one that holds
    ``first`` starts at 0)."""
    starts = [int(c.get("core:sample_start", 0)) for c in captures]
    held = [i for i, s in enumerate(starts) if s <= first][-1:] or [0]
    kept = held + [i for i, s in enumerate(starts) if s > first and (end is None or s < end)]
    return [captures[i] | {"core:sample_start": max(0, starts[i] - first)} for i in kept if i < len(captures)]


class Window:
    """The samples [first, first + count) of a recording (or a stream), as a recording of their
    own: its indices start at 0 at sample ``first``, and its annotations are re-based so.

    Parameters
    ----------
    recording : kvaro.io.Recording or kvaro.io.stream.Stream
        What the samples are read from; closed with the window.
    first : int
        Index of the window's first sample in `recording`.
    count : int or None
        Samples in the window; None: to the end.
    """

    def __init__(self, recording: Any, first: int, count: int | None) -> None:
        self.recording, self.first, self.count = recording, int(first), count
        self.path, self.name, self.format = recording.path, recording.name, recording.format
        from ..io.captures import centre_at

        self.rate, self.center = recording.rate, centre_at(recording, self.first)  # the centre of its capture
        self.metadata = recording.metadata
        end = None if count is None else self.first + count
        self.captures = _rebased_captures(recording.captures, self.first, end)
        self.annotations = [
            a | {"core:sample_start": int(a.get("core:sample_start", 0)) - self.first}
            for a in recording.annotations
            if int(a.get("core:sample_start", 0)) >= self.first
            and (end is None or int(a.get("core:sample_start", 0)) + int(a.get("core:sample_count", 0)) <= end)
        ]

    @property
    def num_samples(self) -> int:
        """Samples in the window (of a stream: as :attr:`kvaro.io.stream.Stream.num_samples`)."""
        left = max(0, int(self.recording.num_samples) - self.first)
        return left if self.count is None else min(self.count, left)

    @property
    def duration(self) -> float:
        """The window's length in seconds."""
        return self.num_samples / float(self.rate)

    def chunks(
        self, size: int, start: int = 0, stop: int | None = None, overlap: int = 0, reuse: bool = False
    ) -> Iterator[tuple[int, CF32]]:
        """:meth:`kvaro.io.Recording.chunks` of the window, indices from its first sample."""
        end = self.num_samples if stop is None else min(int(stop), self.num_samples)
        for lo, x in self.recording.chunks(size, self.first + start, self.first + end, overlap, reuse=reuse):
            yield lo - self.first, x

    def read(self, start: int = 0, count: int | None = None) -> CF32:
        """:meth:`kvaro.io.Recording.read` of the window, indices from its first sample."""
        left = self.num_samples - int(start)
        x: CF32 = self.recording.read(self.first + start, left if count is None else min(int(count), left))
        return x

    def to_dict(self) -> dict[str, Any]:
        """The recording's description with ``range``: ``first_sample``, ``num_samples``,
        ``start_s`` and ``duration_s`` (s) of the window."""
        d: dict[str, Any] = self.recording.to_dict()
        return d | {
            "range": {
                "first_sample": self.first,
                "num_samples": self.num_samples,
                "start_s": self.first / self.rate,
                "duration_s": self.duration,
            }
        }

    def close(self) -> None:
        """Close the recording."""
        self.recording.close()

    def __enter__(self) -> Window:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def chunks(source: Any, size: int = CHUNK) -> Iterator[CF32]:
    """The samples of a source as complex64 chunks: a Recording in chunks of ``size``, an array
    cut into views of ``size``, an iterable chunk by chunk (any lengths), each by :func:`as_samples`.

    Raises
    ------
    TypeError, ValueError
        A source or a chunk that the input rule refuses (see :func:`as_samples`).
    """
    if isinstance(source, (str, bytes)):
        as_samples(source)
    if is_recording(source):
        for _, x in source.chunks(size, **reused(source)):
            yield as_samples(x)
    elif isinstance(source, np.ndarray):
        x = as_samples(source)
        for i in range(0, x.shape[0], size):
            yield x[i : i + size]
    else:
        try:
            it = iter(source)
        except TypeError:
            raise TypeError(
                f"source must be a Recording, a 1-D complex ndarray or an iterable of them, got {type(source).__name__}"
            ) from None
        for chunk in it:
            yield as_samples(chunk, "chunk")


class ProgressBar:
    """A tqdm bar of samples, or nothing.

    Parameters
    ----------
    enabled : bool
        False: no bar, and tqdm is not imported.
    total : int or None
        Samples expected; None when unknown.
    desc : str
        The bar's label.
    file : file, optional
        Where it is drawn (default stderr).
    leave : bool
        Leave the finished bar on the terminal.
    """

    def __init__(
        self, enabled: bool, total: int | None, desc: str, file: TextIO | None = None, leave: bool = True
    ) -> None:
        self._bar: Any = None
        if total is not None and total >= UNKNOWN:  # a stream that has not ended
            total = None
        if enabled:
            import importlib

            tqdm = importlib.import_module("tqdm").tqdm
            self._bar = tqdm(
                total=total,
                unit="S",
                unit_scale=True,
                desc=desc,
                file=sys.stderr if file is None else file,
                leave=leave,
                dynamic_ncols=True,
            )

    def update(self, n: int) -> None:
        """Count ``n`` more samples."""
        if self._bar is not None:
            self._bar.update(n)

    def close(self) -> None:
        """Finish the bar."""
        if self._bar is not None:
            self._bar.close()


_Documented = TypeVar("_Documented")


def doc(**parts: str) -> Callable[[_Documented], _Documented]:
    """Fill the lines ``{name}`` of the decorated object's docstring with ``parts[name]``, indented
    as the placeholder is: parameter lists that several functions share are written once."""

    def fill(obj: _Documented) -> _Documented:
        lines = []
        for line in (obj.__doc__ or "").split("\n"):
            name = line.strip()
            if name.startswith("{") and name.endswith("}") and name[1:-1] in parts:
                pad = line[: len(line) - len(line.lstrip())]
                lines += [pad + p if p else p for p in textwrap.dedent(parts[name[1:-1]]).strip("\n").split("\n")]
            else:
                lines.append(line)
        obj.__doc__ = "\n".join(lines)
        return obj

    return fill


#: The source parameter of every measurement.
SOURCE_DOC = """
source : Recording, ndarray or iterable of ndarrays
    A :class:`kvaro.io.Recording` (which also gives the sample rate and the centre frequency),
    a 1-D complex array, or chunks of one stream, any lengths (see :mod:`kvaro.measure` for
    the input rule).
"""

#: The progress parameter of every measurement.
PROGRESS_DOC = """
progress : bool
    Show a tqdm bar of samples on stderr.
"""

#: What every measurement raises for input that its rule refuses.
INPUT_RAISES_DOC = """
TypeError
    A real or integer array (raw interleaved I/Q: convert it with :func:`kvaro.io.convert`), a
    file name (open it with :func:`kvaro.io.open`), or another type of source.
ValueError
    A 2-D array, or an argument out of its range (the message names it).
"""

#: The rate and centre parameters of a measurement function.
RATE_CENTER_DOC = """
rate : float, optional
    Sample rate, Hz; default the Recording's, else 1.0 (times in samples, frequencies in cycles
    per sample).
center : float, optional
    Centre frequency, Hz, added to the frequencies; default the Recording's, else None
    (frequencies relative to the centre).
"""

#: The rate and centre parameters of an accumulator.
ACCUMULATOR_RATE_CENTER_DOC = """
rate : float
    Sample rate, Hz (> 0); 1.0 gives times in samples and frequencies in cycles per sample.
center : float, optional
    Centre frequency, Hz, added to the frequencies; None: relative to the centre.
"""

#: What every result's ``plot(ax)`` takes, returns and raises.
PLOT_DOC = """
Parameters
----------
ax : matplotlib Axes, optional
    Where to draw; default the axes of a new figure.

Returns
-------
matplotlib Axes

Raises
------
ImportError
    Without matplotlib (``pip install "kvaro[plot]"``).
"""

#: What every result's ``to_dict()`` returns.
TO_DICT_DOC = """
Returns
-------
dict
    JSON-ready values (non-finite numbers stay as they are until :mod:`kvaro._json` writes
    them as null), units in the key names.
"""
