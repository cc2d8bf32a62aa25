"""What a measurement reads: recordings, arrays and iterables of chunks, and the progress bar."""

from __future__ import annotations

import sys
from collections.abc import Iterable, Iterator
from typing import (
    Any,
    Protocol,
    TextIO,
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


def as_samples(x: Any, what: str = "samples") -> CF32:
    """``x`` as a 1-D complex64 array, by the module's input rule (see the module docstring)."""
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
    elif isinstance(source, np.ndarray):
        total = int(source.shape[0]) if source.ndim >= 1 else None
    return (1.0 if rate is None else float(rate)), (None if center is None else float(center)), total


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
        for _, x in source.chunks(size):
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
    """A tqdm bar of samples (on stderr unless ``file`` says otherwise), or nothing."""

    def __init__(
        self, enabled: bool, total: int | None, desc: str, file: TextIO | None = None, leave: bool = True
    ) -> None:
        self._bar: Any = None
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
        if self._bar is not None:
            self._bar.update(n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


#: Earlier names, for ber.py until it follows.
_describe = describe
