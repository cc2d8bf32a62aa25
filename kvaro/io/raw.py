"""Raw samples: the storage formats (interleaved I/Q and real), the extension table, the
conversion to complex64 and back, and where a recording's samples lie in its file."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import _iq
from ..errors import RecordingError

__all__ = ["EXTENSIONS", "FORMATS", "convert", "is_real"]

#: The storage formats kvaro reads (SigMF datatype names): complex ``c...`` and real ``r...``.
FORMATS: tuple[str, ...] = tuple(_iq.formats())
_DTYPES: dict[str, str] = _iq.formats()

# Raw-file extensions and the format each one means.
EXTENSIONS: dict[str, str] = {
    ".cf32": "cf32_le",
    ".cfile": "cf32_le",
    ".fc32": "cf32_le",
    ".cf64": "cf64_le",
    ".fc64": "cf64_le",
    ".cs32": "ci32_le",
    ".sc32": "ci32_le",
    ".cs16": "ci16_le",
    ".sc16": "ci16_le",
    ".cs8": "ci8",
    ".sc8": "ci8",
    ".cu8": "cu8",
}


def is_real(format: str) -> bool:
    """True for a real storage format (``rf32_le``, ``ri16_le``, ``ru8``, ...): one value per
    sample, read as complex samples whose Q is zero.

    Parameters
    ----------
    format : str
        A storage format, one of :data:`FORMATS`.

    Returns
    -------
    bool
    """
    return format.startswith("r")


def convert(raw: Any, format: str, out: np.ndarray | None = None) -> np.ndarray:
    """Stored samples to a 1-D complex64 array, in the native core.

    The result is bit for bit the numpy expression, with ``f = np.float32``:

    ========  ===================================================================
    ci32_le   ``(raw.astype(f) * f(2**-31)).view(np.complex64)`` (int32 rounded to float32)
    ci32_be   the same, of ``raw.astype('<i4')``
    ci16_le   ``(raw.astype(f) * f(1 / 32768)).view(np.complex64)``
    ci16_be   the same, of ``raw.astype('<i2')``
    ci8       ``(raw.astype(f) * f(1 / 128)).view(np.complex64)``
    cu8       ``((raw.astype(f) - f(127.5)) * f(1 / 127.5)).view(np.complex64)``
    cf64_le   ``raw.astype('<f8').astype(f).view(np.complex64)``  (nearest float32)
    cf64_be   the same (``astype('<f8')`` of the ``'>f8'`` values)
    cf32_le   ``raw.astype('<f4').view(np.complex64)``, a copy
    cf32_be   the same, of the ``'>f4'`` values
    ========  ===================================================================

    A real format (``ri32_le``, ``ri32_be``, ``ri16_le``, ``ri16_be``, ``ri8``, ``ru8``,
    ``rf64_le``, ``rf64_be``, ``rf32_le``, ``rf32_be``) stores one value per sample, scaled as
    the complex format of the same values (``ri16_le`` as ``ci16_le``, ``ru8`` as ``cu8``); each
    becomes the real part of a sample whose imaginary part is 0: ``len(raw)`` samples.

    Conversions of 2048 samples or more run with the interpreter lock released, so threads
    converting at once run in parallel; ``raw`` and ``out`` must not be changed meanwhile.

    Parameters
    ----------
    raw : array_like or bytes-like
        What the file holds: a 1-D array of the stored values in order I, Q, I, Q, ... (dtype
        ``int32`` for ci32_le, ``int16`` for ci16_le, ``int8`` for ci8, ``uint8`` for cu8,
        ``float32`` / ``complex64`` for cf32_le, ``float64`` / ``complex128`` for cf64_le; the
        ``_be`` formats want big-endian dtypes such as ``'>i2'``; a real format one value per
        sample, of the dtype of its complex format), or the raw bytes (a ``uint8`` array or any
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
    return (1 if is_real(format) else 2) * np.dtype(_DTYPES[format]).itemsize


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
    channels : int
        Channels the file interleaves: frames of one sample per channel.
    channel : int
        The channel read.
    paired : bool
        Two real channels that the file's kind reads as I and Q (a 2-channel WAV) unless a
        channel is chosen.
    sources : dict
        Where the values came from, by the recording's keys (``"rate_hz": "file name"``).
    notes : list of str
        What the reader resolved that a user should know (one line each).
    start_time : str or None
        When the recording started (ISO 8601), if the file says.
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
    channels: int = 1
    channel: int = 0
    paired: bool = False
    sources: dict[str, str] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    start_time: str | None = None


def _choose_channel(layout: Layout, channel: int | None, iq: bool | None) -> Layout:
    """The layout with the channel to read chosen: two real channels as I and Q (``iq=True``,
    or a paired file without ``channel``), else channel ``channel`` (default 0, with a note
    when there are more)."""
    where, n, real = layout.path, layout.channels, is_real(layout.format)
    if channel is not None and (isinstance(channel, bool) or not isinstance(channel, (int, np.integer))):
        raise RecordingError(f"{where}: channel must be a whole number, got {channel!r}", "channel")
    pair = iq if iq is not None else (layout.paired and channel is None)
    if pair:
        if not (real and n == 2):
            what = f"{n} {'real' if real else 'complex'} channel{'s' if n != 1 else ''}"
            raise RecordingError(f"{where}: iq=True reads two real channels as I and Q; the recording has {what}", "iq")
        if channel is not None:
            raise RecordingError(f"{where}: iq=True reads channels 0 and 1 together; leave channel= out", "channel")
        layout.format, layout.channels, layout.channel = "c" + layout.format[1:], 1, 0
        if not layout.paired:
            layout.notes.append(f"channels 0 and 1 ({'r' + layout.format[1:]}) read as I and Q ({layout.format})")
        return layout
    k = 0 if channel is None else int(channel)
    if not 0 <= k < n:
        raise RecordingError(
            f"{where}: channel {k} does not exist; the recording has {n} channel{'s' if n != 1 else ''} (0 to {n - 1})",
            "channel",
        )
    if channel is None and n > 1:
        also = "; --iq (iq=True) reads channels 0 and 1 as I and Q" if real and n == 2 else ""
        layout.notes.append(f"{n} channels, channel 0 read: --input-channel K (channel=K) reads another{also}")
    layout.channel = k
    return layout


def _prefer_given(
    what: str, given: float | None, found: float | None, source: str, sources: dict[str, str], notes: list[str]
) -> float | None:
    """``given`` (noted where ``found``, from ``source``, says otherwise), else ``found``, its
    source recorded under ``what_hz``: a value the user gives always wins over one read from
    a place other than the file's own metadata."""
    if found is None:
        return given
    if given is None:
        sources[f"{what}_hz"] = source
        return found
    if given != found:
        notes.append(f"{what}={given:g} given replaces {found:g} Hz of the {source}")
    return given


def _named(layout: Layout, rate: float | None, center: float | None) -> Layout:
    """The layout with the rate, centre and start time its file name gives (a value given wins)."""
    from .names import name_values

    v = name_values(layout.path)
    source = f"file name ({v.pattern})"
    layout.rate = _prefer_given("rate", rate, v.rate, source, layout.sources, layout.notes) or layout.rate
    layout.center = _prefer_given("center", center, v.center, source, layout.sources, layout.notes)
    if v.start_time is not None and layout.start_time is None:
        layout.start_time = v.start_time
        layout.sources["start_time"] = f"file name ({v.pattern})"
    return layout


def _open_raw(path: str, format: str | None, rate: float | None, center: float | None) -> Layout:
    """A raw file: the format from ``format``, the extension or the file name, the rate from
    ``rate`` or the file name."""
    from .names import name_values

    named = name_values(path)
    if format is None and named.format is not None:
        format = named.format
        sources = {"format": f"file name ({named.pattern})"}
    else:
        sources = {}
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
    if rate is None and named.rate is None:
        raise RecordingError(f"{path}: a raw {format} file holds no sample rate: pass rate= (in Hz)", "rate")
    layout = Layout(path, path, 0, os.path.getsize(path), format, rate or 0.0, center, sources=sources)
    return _named(layout, rate, center)


def _flat_values(a: np.ndarray, datatype: str, dtype: np.dtype[Any]) -> np.ndarray:
    """The float values ``datatype`` stores of samples ``a``: I, Q interleaved, or (real) the
    real parts, which needs samples with no imaginary part."""
    wide = dtype.itemsize == 8 or (dtype.kind == "i" and dtype.itemsize == 4)  # float32 would round int32
    if not is_real(datatype):
        if a.dtype.kind != "c":
            raise RecordingError(
                f"samples must be complex (got dtype {a.dtype}); for stored {datatype} values pass dtype {dtype}",
                "samples",
            )
        return a.astype(np.complex128 if wide else np.complex64).view(np.float64 if wide else np.float32)
    if a.dtype.kind == "c":
        if np.any(a.imag != 0):
            raise RecordingError(
                f"{datatype} is a real format, but the samples have an imaginary part: write the real "
                "signal (or a complex datatype such as cf32_le)",
                "samples",
            )
        a = a.real
    if a.dtype.kind not in "fiu":
        raise RecordingError(f"samples for {datatype} must be real numbers, got dtype {a.dtype}", "samples")
    return a.astype(np.float64 if wide else np.float32)


def _store(samples: np.ndarray, datatype: str) -> np.ndarray:
    """Samples as the values ``datatype`` stores (interleaved I/Q, or one per real sample),
    checked against full scale."""
    dtype = np.dtype(_DTYPES[datatype])
    a = np.asarray(samples)
    if a.ndim != 1:
        raise RecordingError(f"samples must be 1-D, got shape {a.shape}", "samples")
    if a.dtype == dtype:  # already the stored values
        return np.ascontiguousarray(a)
    flat = _flat_values(a, datatype, dtype)
    if dtype.kind == "f":
        return flat.astype(dtype)
    full, low, high = {
        "i4": (2147483648.0, -2147483648, 2147483647),
        "i2": (32768.0, -32768, 32767),
        "i1": (128.0, -128, 127),
    }.get(dtype.str[1:], (127.5, 0, 255))
    offset = 127.5 if dtype.kind == "u" else 0.0
    if not np.all(np.isfinite(flat)) or np.any(np.abs(flat) > 1.0):
        limit = "|x| <= 1" if is_real(datatype) else "|I|, |Q| <= 1"
        raise RecordingError(f"samples exceed full scale ({limit}) of {datatype}: scale them first", "samples")
    return np.clip(np.rint(flat.astype(np.float64) * full + offset), low, high).astype(dtype)


def _capture(center: float | None) -> dict[str, Any]:
    """The one capture of a recording whose file has none: at sample 0, at ``center`` (Hz)."""
    capture: dict[str, Any] = {"core:sample_start": 0}
    if center is not None:
        capture["core:frequency"] = float(center)
    return capture
