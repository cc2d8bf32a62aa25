"""Raw interleaved I/Q: the storage formats, the extension table, the conversion to complex64
and back, and where a recording's samples lie in its file."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import _iq
from ..errors import RecordingError

__all__ = ["EXTENSIONS", "FORMATS", "convert"]

#: The storage formats kvaro reads (SigMF datatype names).
FORMATS: tuple[str, ...] = tuple(_iq.formats())
_DTYPES: dict[str, str] = _iq.formats()

# Raw-file extensions and the format each one means.
EXTENSIONS: dict[str, str] = {
    ".cf32": "cf32_le",
    ".cfile": "cf32_le",
    ".fc32": "cf32_le",
    ".cf64": "cf64_le",
    ".fc64": "cf64_le",
    ".cs16": "ci16_le",
    ".sc16": "ci16_le",
    ".cs8": "ci8",
    ".sc8": "ci8",
    ".cu8": "cu8",
}


def convert(raw: Any, format: str, out: np.ndarray | None = None) -> np.ndarray:
    """Stored I/Q samples to a 1-D complex64 array, in the native core.

    The result is bit for bit the numpy expression, with ``f = np.float32``:

    ========  ===================================================================
    ci16_le   ``(raw.astype(f) * f(1 / 32768)).view(np.complex64)``
    ci16_be   the same, of ``raw.astype('<i2')``
    ci8       ``(raw.astype(f) * f(1 / 128)).view(np.complex64)``
    cu8       ``((raw.astype(f) - f(127.5)) * f(1 / 127.5)).view(np.complex64)``
    cf64_le   ``raw.astype('<f8').astype(f).view(np.complex64)``  (nearest float32)
    cf64_be   the same (``astype('<f8')`` of the ``'>f8'`` values)
    cf32_le   ``raw.astype('<f4').view(np.complex64)``, a copy
    cf32_be   the same, of the ``'>f4'`` values
    ========  ===================================================================

    Conversions of 2048 samples or more run with the interpreter lock released, so threads
    converting at once run in parallel; ``raw`` and ``out`` must not be changed meanwhile.

    Parameters
    ----------
    raw : array_like or bytes-like
        What the file holds: a 1-D array of the stored values in order I, Q, I, Q, ... (dtype
        ``int16`` for ci16_le, ``int8`` for ci8, ``uint8`` for cu8, ``float32`` / ``complex64``
        for cf32_le, ``float64`` / ``complex128`` for cf64_le; the ``_be`` formats want
        big-endian dtypes such as ``'>i2'``), or the raw bytes (a ``uint8`` array or any
        bytes-like object). Nothing is cast.
    format : str
        The storage format, one of :data:`FORMATS`.
    out : numpy.ndarray, optional
        A writable C-contiguous complex64 array of the result's shape; it receives the samples.
        An ``out`` that shares part of ``raw``'s memory gets the result of separate buffers
        (raw is copied first); cf32 data converts in place into exactly its own memory without
        a copy.

    Returns
    -------
    numpy.ndarray
        The samples, complex64 (full scale 1.0): ``out`` when given.

    Raises
    ------
    TypeError
        For another dtype than ``format`` stores, or an ``out`` that is not native complex64.
    ValueError
        For a 2-D array, an odd number of values, bytes that are not whole samples, an unknown
        format, or an ``out`` of another shape.
    """
    result: np.ndarray = _iq.convert(raw, format, out)
    return result


def _not_found(path: str, what: str = "recording") -> FileNotFoundError:
    return FileNotFoundError(2, f"no such {what}", path)


def _format_list() -> str:
    return ", ".join(FORMATS)


def _check_format(format: str, where: str, argument: str = "format") -> str:
    if format not in _DTYPES:
        raise RecordingError(f"{where}: unknown format {format!r}; pass one of {_format_list()}", argument)
    return format


def _sample_bytes(format: str) -> int:
    return 2 * np.dtype(_DTYPES[format]).itemsize


def _positive(value: float | None, what: str, path: str) -> float | None:
    """A rate (finite, > 0) or a frequency (finite), or None."""
    if value is None:
        return None
    v = float(value)
    if not np.isfinite(v) or (what == "rate" and v <= 0):
        raise RecordingError(
            f"{path}: {what}={value!r} is not a usable {'sample rate' if what == 'rate' else 'frequency'}", what
        )
    return v


def _agree(where: str, what: str, given: float | None, stored: Any, key: str) -> float | None:
    """The file's value of a keyword argument (``what``), which a given one must equal."""
    if stored is None:
        return given
    if given is not None and given != float(stored):
        raise RecordingError(
            f"{where}: {what}={given:g} disagrees with {key} = {float(stored):g} in the metadata; leave {what}= out",
            what,
        )
    return float(stored)


@dataclass
class Layout:
    """Where an opened recording's samples lie, and what the file says about them: what the
    reader of each kind of file hands to :class:`kvaro.io.Recording`.

    Attributes
    ----------
    path : str
        The name the recording goes by (a SigMF pair's metadata file).
    data_path : str
        The file the samples are read from.
    offset, nbytes : int
        Where the samples start in ``data_path`` and how long they are, in bytes.
    format : str
        The storage format.
    rate : float
        Sample rate in Hz.
    center : float or None
        Centre frequency in Hz.
    captures, annotations : list of dict or None
        SigMF dicts; None for a file that has none.
    metadata : dict
        The SigMF global object, or {}.
    temporary : bool
        ``data_path`` is an unpacked copy, removed when the recording closes.
    segments : list of (int, int) or None
        Byte offset and length of each capture's samples in ``data_path``, in order, when the
        captures are not back to back (header bytes between them); None: one run, ``offset``
        and ``nbytes``.
    """

    path: str
    data_path: str
    offset: int
    nbytes: int
    format: str
    rate: float
    center: float | None = None
    captures: list[dict[str, Any]] | None = None
    annotations: list[dict[str, Any]] | None = None
    metadata: dict[str, Any] = field(default_factory=dict)
    temporary: bool = False
    segments: list[tuple[int, int]] | None = None


def _open_raw(path: str, format: str | None, rate: float | None, center: float | None) -> Layout:
    """A raw I/Q file: the format from ``format`` or the extension, the rate from ``rate``."""
    if format is None:
        ext = os.path.splitext(path.lower())[1]
        if ext not in EXTENSIONS:
            known = ", ".join(sorted(EXTENSIONS))
            raise RecordingError(
                f"{path}: unknown extension {ext or '(none)'!r}; name the storage format with format= "
                f"(one of {_format_list()}), or use a SigMF, WAV or raw ({known}) file",
                "format",
            )
        format = EXTENSIONS[ext]
    if rate is None:
        raise RecordingError(f"{path}: a raw {format} file holds no sample rate: pass rate= (in Hz)", "rate")
    return Layout(path, path, 0, os.path.getsize(path), format, rate, center)


def _store(samples: np.ndarray, datatype: str) -> np.ndarray:
    """Samples as the values ``datatype`` stores (interleaved), checked against full scale."""
    dtype = np.dtype(_DTYPES[datatype])
    a = np.asarray(samples)
    if a.ndim != 1:
        raise RecordingError(f"samples must be 1-D, got shape {a.shape}", "samples")
    if a.dtype == dtype:  # already the stored values, interleaved
        return np.ascontiguousarray(a)
    if a.dtype.kind != "c":
        raise RecordingError(
            f"samples must be complex (got dtype {a.dtype}); for stored {datatype} values pass dtype {dtype}",
            "samples",
        )
    flat = a.astype(np.complex128 if dtype.itemsize == 8 else np.complex64).view(
        np.float64 if dtype.itemsize == 8 else np.float32
    )
    if dtype.kind == "f":
        return flat.astype(dtype)
    full, low, high = {"i2": (32768.0, -32768, 32767), "i1": (128.0, -128, 127)}.get(dtype.str[1:], (127.5, 0, 255))
    offset = 127.5 if dtype.kind == "u" else 0.0
    if not np.all(np.isfinite(flat)) or np.any(np.abs(flat) > 1.0):
        raise RecordingError(f"samples exceed full scale (|I|, |Q| <= 1) of {datatype}: scale them first", "samples")
    return np.clip(np.rint(flat.astype(np.float64) * full + offset), low, high).astype(dtype)


def _capture(center: float | None) -> dict[str, Any]:
    """The one capture of a recording whose file has none: at sample 0, at ``center`` (Hz)."""
    capture: dict[str, Any] = {"core:sample_start": 0}
    if center is not None:
        capture["core:frequency"] = float(center)
    return capture
