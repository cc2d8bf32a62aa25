"""Recordings in: SigMF, raw I/Q files and 2-channel WAV, read in constant memory.

:func:`open` returns a :class:`Recording`, which knows its sample rate, centre frequency and
storage format and hands out complex64 samples, either a stretch at a time (:meth:`Recording.read`)
or as a stream of chunks (:meth:`Recording.chunks`). The file is read a chunk at a time through
the native converter (:func:`convert`); nothing loads a whole recording unless asked to.

What can be opened:

- SigMF: ``name.sigmf-meta`` + ``name.sigmf-data`` (any of the two names, or the base name),
  and ``name.sigmf`` archives (read in place). The metadata is validated by the ``sigmf``
  library. Compressed archives (``.sigmf.gz``, ``.sigmf.xz``, ``.sigmf.zip``) have their data
  unpacked to a temporary file first, removed again by :meth:`Recording.close`.
- Raw interleaved I/Q, by extension: ``.cf32`` / ``.cfile`` / ``.fc32`` (cf32_le), ``.cf64`` /
  ``.fc64`` (cf64_le), ``.cs16`` / ``.sc16`` (ci16_le), ``.cs8`` / ``.sc8`` (ci8), ``.cu8``
  (cu8, as rtl-sdr writes it); any other name with ``format=``. A raw file carries no rate:
  pass ``rate=`` (and ``center=`` if known).
- WAV with two channels (I left, Q right): 16-bit PCM (ci16_le), 8-bit PCM (cu8), 32- and
  64-bit float (cf32_le, cf64_le). The rate comes from the header.

Formats are SigMF datatype names. Stored values become complex64 with one scale per format
(see :func:`convert`): ci16 values are divided by 32768, ci8 by 128, cu8 is mapped
(v - 127.5) / 127.5, float formats are taken as they are.

Errors say what is wrong and what to pass: a missing file raises FileNotFoundError naming the
path; everything wrong with the data or the arguments raises :class:`RecordingError` (a
ValueError).

Example:
    >>> import numpy as np, tempfile, os
    >>> from kvaro import io
    >>> d = tempfile.mkdtemp()
    >>> x = np.exp(2j * np.pi * 0.1 * np.arange(4096)).astype(np.complex64)
    >>> meta = io.write_sigmf(os.path.join(d, "tone"), x, rate=1e6, center=100e6)
    >>> with io.open(meta) as rec:
    ...     print(rec.format, rec.rate, rec.center, rec.num_samples)
    ...     total = sum(len(c) for _, c in rec.chunks(1000))
    cf32_le 1000000.0 100000000.0 4096
    >>> total
    4096
"""

from __future__ import annotations

import builtins
import contextlib
import hashlib
import json
import mmap
import os
import shutil
import struct
import tarfile
import tempfile
import zipfile
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import numpy as np

from .. import _iq
from ..errors import RecordingError as RecordingError  # re-exported: its home before the error tree
from ._files import atomic_write

__all__ = ["FORMATS", "Recording", "RecordingError", "annotate", "convert", "open", "write_sigmf"]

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

# chunks() returns passed pages to the page cache in steps of this many bytes.
_RELEASE_BYTES = 8 << 20
_COMPRESSED = (".sigmf.gz", ".sigmf.xz", ".sigmf.zip")
_META, _DATA, _ARCHIVE = ".sigmf-meta", ".sigmf-data", ".sigmf"


def convert(raw: Any, format: str, out: np.ndarray | None = None) -> np.ndarray:
    """Stored I/Q samples to a 1-D complex64 array, in the native core.

    ``raw`` is what the file holds: a 1-D array of the stored values in order I, Q, I, Q, ...
    (dtype ``int16`` for ci16_le, ``int8`` for ci8, ``uint8`` for cu8, ``float32`` /
    ``complex64`` for cf32_le, ``float64`` / ``complex128`` for cf64_le; the ``_be`` formats
    want big-endian dtypes such as ``'>i2'``), or the raw bytes (a ``uint8`` array or any
    bytes-like object). Nothing is cast: another dtype, a 2-D array or an odd number of values
    raises, saying what to pass.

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

    ``out``, when given, is a writable C-contiguous complex64 array of the result's shape; it
    receives the samples and is returned. An ``out`` that shares part of ``raw``'s memory gets
    the result of separate buffers (raw is copied first); cf32 data converts in place into
    exactly its own memory without a copy.

    Conversions of 2048 samples or more run with the interpreter lock released, so threads
    converting at once run in parallel; ``raw`` and ``out`` must not be changed meanwhile.
    """
    result: np.ndarray = _iq.convert(raw, format, out)
    return result


def _not_found(path: str, what: str = "recording") -> FileNotFoundError:
    return FileNotFoundError(2, f"no such {what}", path)


def _format_list() -> str:
    return ", ".join(FORMATS)


def _check_format(format: str, where: str) -> str:
    if format not in _DTYPES:
        raise RecordingError(f"{where}: unknown format {format!r}; pass one of {_format_list()}")
    return format


def _sample_bytes(format: str) -> int:
    return 2 * np.dtype(_DTYPES[format]).itemsize


class Recording:
    """An open recording: its description and its samples, read on demand.

    Attributes: ``path``, ``name`` (the file name without its extensions, for titles),
    ``rate`` (Hz), ``center`` (Hz, or None when unknown), ``format`` (SigMF datatype name of
    the stored samples), ``num_samples``, ``duration`` (seconds), ``captures`` and
    ``annotations`` (SigMF dicts, as the ``sigmf`` library gives them; a raw or WAV file has
    one capture at sample 0 and no annotations), ``metadata`` (the SigMF global object, or {}).

    A Recording holds an open file: close it with :meth:`close` or use it in a with-block.
    """

    path: str
    name: str
    rate: float
    center: float | None
    format: str
    num_samples: int
    captures: list[dict[str, Any]]
    annotations: list[dict[str, Any]]
    metadata: dict[str, Any]

    def __init__(
        self,
        path: str,
        data_path: str,
        offset: int,
        nbytes: int,
        format: str,
        rate: float,
        center: float | None = None,
        captures: list[dict[str, Any]] | None = None,
        annotations: list[dict[str, Any]] | None = None,
        metadata: dict[str, Any] | None = None,
        temporary: bool = False,
    ) -> None:
        """Use :func:`open`; this describes ``nbytes`` of samples at byte ``offset`` of
        ``data_path`` (removed at close when ``temporary``)."""
        self.path = path
        self.name = _stem(path)
        self.format = format
        self.rate = float(rate)
        self.center = None if center is None else float(center)
        sample = _sample_bytes(format)
        if nbytes % sample:
            raise RecordingError(
                f"{path}: {nbytes} bytes of samples are not a whole number of {format} samples "
                f"({sample} bytes each): the file is cut short, or its samples are not {format}"
            )
        self.num_samples = nbytes // sample
        self.captures = list(captures) if captures is not None else [_capture(center)]
        self.annotations = list(annotations or [])
        self.metadata = dict(metadata or {})
        self._data_path = data_path
        self._offset = offset
        self._sample = sample
        self._temporary = temporary
        self._end = offset + nbytes
        self._file: Any | None = builtins.open(data_path, "rb", buffering=0)  # noqa: SIM115  held until close()
        # The file is mapped read-only and converted from the mapping: no copy through a read
        # buffer. chunks() hands the pages it has passed back to the page cache, so the
        # resident memory stays at about a chunk however long the recording is.
        self._map: mmap.mmap | None = None
        self._bytes = np.zeros(0, np.uint8)
        if self._end > 0:
            try:
                self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)
            except OSError as exc:
                self._file.close()
                raise OSError(exc.errno, f"cannot map the file for reading ({exc.strerror})", data_path) from None
            if hasattr(mmap, "MADV_SEQUENTIAL"):
                self._map.madvise(mmap.MADV_SEQUENTIAL)
            self._bytes = np.frombuffer(self._map, np.uint8)

    @property
    def duration(self) -> float:
        """Length in seconds: num_samples / rate."""
        return self.num_samples / self.rate

    def __repr__(self) -> str:
        center = "unknown" if self.center is None else f"{self.center:g} Hz"
        return (
            f"Recording({self.path!r}, format={self.format}, rate={self.rate:g} Hz, "
            f"center={center}, num_samples={self.num_samples})"
        )

    def close(self) -> None:
        """Close the file (and remove an unpacked temporary copy). Idempotent."""
        f, self._file = self._file, None
        if f is not None:
            self._bytes = np.zeros(0, np.uint8)  # the one view of the mapping, dropped before it closes
            m, self._map = self._map, None
            if m is not None:
                # Another thread may still convert from a view of the mapping: the mapping then
                # goes when that view does, and the recording is closed all the same.
                with contextlib.suppress(BufferError):
                    m.close()
            f.close()
            if self._temporary:
                with contextlib.suppress(OSError):
                    os.unlink(self._data_path)

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        with contextlib.suppress(Exception):  # interpreter shutdown: nothing left to report to
            self.close()

    def _range(self, start: int, count: int | None) -> tuple[int, int]:
        start = _index(start, "start")
        if start > self.num_samples:
            raise RecordingError(f"{self.path}: start {start} is past the end ({self.num_samples} samples)")
        if count is None:
            return start, self.num_samples
        count = _index(count, "count")
        return start, min(self.num_samples, start + count)

    def _samples(self, first: int, end: int) -> np.ndarray:
        """Samples [first, end), converted from the mapped file into a fresh array."""
        return convert(self._samples_bytes(first, end), self.format)

    def _samples_bytes(self, first: int, end: int) -> np.ndarray:
        """The mapped bytes of samples [first, end)."""
        f = self._file
        if f is None:
            raise RecordingError(f"{self.path}: the recording is closed")
        # A mapped page past the end of a file that shrank would kill the process on access.
        if first < end and os.fstat(f.fileno()).st_size < self._end:
            raise RecordingError(f"{self.path}: the file shrank while open; open it again")
        return self._bytes[self._offset + first * self._sample : self._offset + end * self._sample]

    def _release(self, since: int, first: int) -> int:
        """Hand the mapped pages from byte ``since`` up to sample ``first`` back to the page
        cache; returns where the next release starts."""
        upto = (self._offset + first * self._sample) // mmap.PAGESIZE * mmap.PAGESIZE
        if self._map is not None and upto - since >= _RELEASE_BYTES and hasattr(mmap, "MADV_DONTNEED"):
            self._map.madvise(mmap.MADV_DONTNEED, since, upto - since)
            return upto
        return since

    def read(self, start: int = 0, count: int | None = None) -> np.ndarray:
        """Samples from index ``start``, ``count`` of them (all the rest for None) as complex64;
        fewer when the recording ends first."""
        first, end = self._range(start, count)
        return self._samples(first, end)

    def chunks(
        self, size: int, start: int = 0, stop: int | None = None, overlap: int = 0, reuse: bool = False
    ) -> Iterator[tuple[int, np.ndarray]]:
        """Yield ``(first_index, samples)`` over samples [start, stop), stop None meaning the end.

        Each chunk brings ``size`` new samples (the last may bring fewer), preceded by the
        ``overlap`` samples before them (fewer where that would reach before ``start``), so
        the first chunk has no overlap. ``first_index`` is the absolute index of the chunk's
        first sample. Every chunk is a fresh array that stays valid after the next one.

        ``reuse=True`` is for threads reading parts of one recording at once: every chunk is
        then a view of one array, overwritten by the next chunk, and the stored bytes are read
        with ``os.preadv`` into one buffer (where the platform has it) and converted from there.
        No memory is allocated or mapped in per chunk, and the conversion runs without page
        faults of the mapping (where a fault can wait for another thread's change to the
        address space) and, for chunks of 2048 samples or more, without the interpreter lock.
        """
        size = _index(size, "size")
        overlap = _index(overlap, "overlap")
        if size == 0:
            raise RecordingError("chunks: size must be at least 1")
        first, end = self._range(start, None)
        if stop is not None:
            end = min(end, _index(stop, "stop"))
        if reuse:
            yield from self._reused_chunks(size, first, end, overlap)
            return
        # Only pages of this range are released: other readers (threads measuring other parts
        # of the recording) may be using the rest of the mapping.
        new, released = first, (self._offset + first * self._sample) // mmap.PAGESIZE * mmap.PAGESIZE
        while new < end:
            lo = max(first, new - overlap)
            hi = min(end, new + size)
            chunk = self._samples(lo, hi)
            new = hi
            released = self._release(released, max(first, new - overlap))
            yield lo, chunk

    def _reused_chunks(self, size: int, first: int, end: int, overlap: int) -> Iterator[tuple[int, np.ndarray]]:
        longest = min(size + overlap, max(0, end - first))
        out = np.empty(longest, np.complex64)
        raw = np.empty(longest * self._sample if hasattr(os, "preadv") else 0, np.uint8)  # none: from the mapping
        new = first
        while new < end:
            lo = max(first, new - overlap)
            hi = min(end, new + size)
            new = hi
            if raw.shape[0]:
                convert(self._pread(raw[: (hi - lo) * self._sample], lo), self.format, out[: hi - lo])
            else:
                convert(self._samples_bytes(lo, hi), self.format, out[: hi - lo])
            yield lo, out[: hi - lo]

    def _pread(self, buf: np.ndarray, first: int) -> np.ndarray:
        """``buf`` filled with the stored bytes from sample ``first`` on."""
        f = self._file
        if f is None:
            raise RecordingError(f"{self.path}: the recording is closed")
        at, done, view = self._offset + first * self._sample, 0, buf.data
        while done < buf.shape[0]:
            got = os.preadv(f.fileno(), [view[done:]], at + done)
            if got == 0:
                raise RecordingError(f"{self.path}: the file shrank while open; open it again")
            done += got
        return buf


def _index(value: int, what: str) -> int:
    try:
        i = int(value)
    except (TypeError, ValueError):
        raise RecordingError(f"{what} must be a whole number of samples, got {value!r}") from None
    if i != value or i < 0:
        raise RecordingError(f"{what} must be a whole number of samples >= 0, got {value!r}")
    return i


def _capture(center: float | None) -> dict[str, Any]:
    capture: dict[str, Any] = {"core:sample_start": 0}
    if center is not None:
        capture["core:frequency"] = float(center)
    return capture


def _stem(path: str) -> str:
    base = os.path.basename(path)
    for ext in _COMPRESSED + (_META, _DATA, _ARCHIVE):
        if base.lower().endswith(ext):
            return base[: -len(ext)]
    return os.path.splitext(base)[0]


def _positive(value: float | None, what: str, path: str) -> float | None:
    if value is None:
        return None
    v = float(value)
    if not np.isfinite(v) or (what == "rate" and v <= 0):
        raise RecordingError(
            f"{path}: {what}={value!r} is not a usable {'sample rate' if what == 'rate' else 'frequency'}"
        )
    return v


# ------------------------------------------------------------------------------------------
# open


def open(
    path: str | os.PathLike[str],
    format: str | None = None,
    rate: float | None = None,
    center: float | None = None,
    verify: bool = False,
) -> Recording:
    """Open a recording (SigMF, raw I/Q or 2-channel WAV) for reading.

    ``format`` names the storage format of a raw file (needed when the extension does not
    tell); ``rate`` (Hz) is required for raw files; ``center`` (Hz) is optional. For SigMF and
    WAV files they may be left out; when given they must agree with what the file says.
    ``verify`` checks a SigMF recording's ``core:sha512`` (it reads the whole file).
    """
    p = os.fspath(path)
    rate = _positive(rate, "rate", p)
    center = _positive(center, "center", p)
    if format is not None:
        _check_format(format, p)
    low = p.lower()
    if low.endswith(_COMPRESSED):
        return _open_compressed(p, format, rate, center)
    if low.endswith(_ARCHIVE):
        return _open_archive(p, format, rate, center, verify)
    if low.endswith((_META, _DATA)) or (not os.path.exists(p) and os.path.exists(p + _META)):
        return _open_sigmf(p, format, rate, center, verify)
    if not os.path.isfile(p):
        raise _not_found(p)
    if low.endswith(".wav"):
        return _open_wav(p, format, rate, center)
    if format is None:
        ext = os.path.splitext(low)[1]
        if ext not in EXTENSIONS:
            known = ", ".join(sorted(EXTENSIONS))
            raise RecordingError(
                f"{p}: unknown extension {ext or '(none)'!r}; name the storage format with format= "
                f"(one of {_format_list()}), or use a SigMF, WAV or raw ({known}) file"
            )
        format = EXTENSIONS[ext]
    if rate is None:
        raise RecordingError(f"{p}: a raw {format} file holds no sample rate: pass rate= (in Hz)")
    return Recording(p, p, 0, os.path.getsize(p), format, rate, center)


# SigMF ---------------------------------------------------------------------------------


def _sigmf_names(path: str) -> tuple[str, str]:
    low = path.lower()
    for ext in (_META, _DATA):
        if low.endswith(ext):
            base = path[: -len(ext)]
            return base + _META, base + _DATA
    return path + _META, path + _DATA


def _validated(meta: Any, where: str) -> Any:
    """A sigmf.SigMFFile of the metadata (a dict), validated by the sigmf library."""
    from sigmf import SigMFFile
    from sigmf.error import SigMFError

    try:
        handle = SigMFFile(metadata=meta)
    except (SigMFError, ValueError, TypeError, KeyError, AttributeError) as exc:
        raise RecordingError(f"{where}: not valid SigMF metadata: {exc}") from None
    return _validate(handle, where)


def _validate(handle: Any, where: str) -> Any:
    import jsonschema
    from sigmf.error import SigMFError

    try:
        handle.validate()
    except jsonschema.ValidationError as exc:
        at = "/".join(str(k) for k in exc.absolute_path) or "the top level"
        raise RecordingError(f"{where}: not valid SigMF metadata (at {at}): {exc.message}") from None
    except SigMFError as exc:
        raise RecordingError(f"{where}: not valid SigMF metadata: {exc}") from None
    return handle


def _load_json(text: str | bytes, where: str) -> dict[str, Any]:
    try:
        meta = json.loads(text)
    except ValueError as exc:
        raise RecordingError(f"{where}: not a SigMF metadata file (bad JSON: {exc})") from None
    if not isinstance(meta, dict):
        raise RecordingError(f"{where}: not a SigMF metadata file (the JSON is no object)")
    return meta


def _sigmf_description(
    handle: Any, where: str, format: str | None, rate: float | None, center: float | None
) -> dict[str, Any]:
    """Format, rate, centre, captures, annotations and the byte bounds the metadata sets."""
    glob = handle.get_global_info()
    datatype = glob.get("core:datatype")
    channels = glob.get("core:num_channels", 1)
    if channels != 1:
        raise RecordingError(
            f"{where}: {channels}-channel recordings are not supported (core:num_channels); "
            "kvaro reads one complex channel"
        )
    if datatype not in _DTYPES:
        kind = "real-valued" if isinstance(datatype, str) and datatype.startswith("r") else "not supported"
        raise RecordingError(
            f"{where}: core:datatype {datatype!r} is {kind}; kvaro reads complex I/Q ({_format_list()})"
        )
    if format is not None and format != datatype:
        raise RecordingError(f"{where}: format={format!r} disagrees with core:datatype {datatype!r}; leave format= out")
    captures = [dict(c) for c in handle.get_captures()]
    annotations = [dict(a) for a in handle.get_annotations()]
    file_rate = glob.get("core:sample_rate")
    file_center = captures[0].get("core:frequency") if captures else None
    rate = _agree(where, "rate", rate, file_rate, "core:sample_rate")
    if rate is None:
        raise RecordingError(f"{where}: the metadata has no core:sample_rate: pass rate= (in Hz)")
    center = _agree(where, "center", center, file_center, "core:frequency of the first capture")
    header = sum(int(c.get("core:header_bytes", 0)) for c in captures)
    return {
        "format": datatype,
        "rate": rate,
        "center": center,
        "captures": captures,
        "annotations": annotations,
        "metadata": dict(glob),
        "header": header,
        "trailing": int(glob.get("core:trailing_bytes", 0)),
    }


def _agree(where: str, what: str, given: float | None, stored: Any, key: str) -> float | None:
    if stored is None:
        return given
    if given is not None and given != float(stored):
        raise RecordingError(
            f"{where}: {what}={given:g} disagrees with {key} = {float(stored):g} in the metadata; leave {what}= out"
        )
    return float(stored)


def _sample_bounds(where: str, size: int, start: int, d: dict[str, Any]) -> tuple[int, int]:
    offset = start + d["header"]
    nbytes = size - d["header"] - d["trailing"]
    if nbytes < 0:
        raise RecordingError(
            f"{where}: the data holds {size} bytes, fewer than the header and trailing bytes the metadata declares"
        )
    return offset, nbytes


def _read_meta(meta_path: str) -> Any:
    """The validated sigmf.SigMFFile of a .sigmf-meta file."""
    if not os.path.isfile(meta_path):
        raise _not_found(meta_path, "SigMF metadata file")
    with builtins.open(meta_path, "rb") as f:
        return _validated(_load_json(f.read(), meta_path), meta_path)


def _open_sigmf(path: str, format: str | None, rate: float | None, center: float | None, verify: bool) -> Recording:
    meta_path, data_path = _sigmf_names(path)
    handle = _read_meta(meta_path)
    d = _sigmf_description(handle, meta_path, format, rate, center)
    dataset = d["metadata"].get("core:dataset")
    if dataset:  # a non-conforming dataset beside the metadata
        data_path = os.path.join(os.path.dirname(meta_path), dataset)
    if not os.path.isfile(data_path):
        raise _not_found(data_path, "SigMF data file")
    if verify:
        _verify(handle, data_path, 0, os.path.getsize(data_path), meta_path)
    offset, nbytes = _sample_bounds(data_path, os.path.getsize(data_path), 0, d)
    return Recording(
        meta_path,
        data_path,
        offset,
        nbytes,
        d["format"],
        d["rate"],
        d["center"],
        d["captures"],
        d["annotations"],
        d["metadata"],
    )


def _verify(handle: Any, data_path: str, offset: int, size: int, where: str) -> None:
    from sigmf.hashing import calculate_sha512

    expected = handle.get_global_info().get("core:sha512")
    if expected is None:
        raise RecordingError(f"{where}: verify=True, but the metadata holds no core:sha512")
    if calculate_sha512(filename=data_path, offset=offset, size=size) != expected:
        raise RecordingError(f"{where}: the data does not match core:sha512 in the metadata (changed or damaged)")


def _open_archive(path: str, format: str | None, rate: float | None, center: float | None, verify: bool) -> Recording:
    """An uncompressed archive, through the sigmf library's reader: samples read in place."""
    import jsonschema
    from sigmf import SigMFArchiveReader
    from sigmf.error import SigMFError

    if not os.path.isfile(path):
        raise _not_found(path, "SigMF archive")
    try:
        handle = SigMFArchiveReader(path, skip_checksum=not verify).sigmffile
    except jsonschema.ValidationError as exc:
        at = "/".join(str(k) for k in exc.absolute_path) or "the top level"
        raise RecordingError(f"{path}: not valid SigMF metadata (at {at}): {exc.message}") from None
    except (SigMFError, tarfile.TarError) as exc:
        if "hash" in str(exc).lower():
            raise RecordingError(f"{path}: the data does not match core:sha512 in the metadata ({exc})") from None
        raise RecordingError(f"{path}: not a readable SigMF archive: {exc}") from None
    d = _sigmf_description(handle, path, format, rate, center)
    # The reader has already taken the header and trailing bytes off the data member.
    return Recording(
        path,
        path,
        int(handle.data_offset),
        int(handle.data_size_bytes),
        d["format"],
        d["rate"],
        d["center"],
        d["captures"],
        d["annotations"],
        d["metadata"],
    )


def _archive_members(members: Sequence[Any], path: str) -> tuple[Any, Any]:
    def name(m: Any) -> str:
        return str(m.name if hasattr(m, "name") else m.filename)

    metas = [m for m in members if name(m).endswith(_META)]
    datas = [m for m in members if name(m).endswith(_DATA)]
    if len(metas) != 1 or len(datas) != 1:
        raise RecordingError(
            f"{path}: a SigMF archive holds one {_META} and one {_DATA} member; this one has "
            f"{len(metas)} and {len(datas)} (collections of recordings are not read)"
        )
    return metas[0], datas[0]


def _open_compressed(path: str, format: str | None, rate: float | None, center: float | None) -> Recording:
    """A compressed archive: metadata read, data unpacked into a temporary file."""
    if not os.path.isfile(path):
        raise _not_found(path, "SigMF archive")
    fd, tmp = tempfile.mkstemp(prefix="kvaro-", suffix=_DATA)
    try:
        with os.fdopen(fd, "wb") as out:
            if path.lower().endswith(".zip"):
                with zipfile.ZipFile(path) as zf:
                    meta_info, data_info = _archive_members(zf.infolist(), path)
                    meta = _load_json(zf.read(meta_info), path)
                    handle = _validated(meta, path)
                    with zf.open(data_info) as src:
                        shutil.copyfileobj(src, out, 1 << 20)
            else:
                with tarfile.open(path, "r:*") as tar:
                    meta_member, data_member = _archive_members(tar.getmembers(), path)
                    mf, df = tar.extractfile(meta_member), tar.extractfile(data_member)
                    assert mf is not None and df is not None
                    meta = _load_json(mf.read(), path)
                    handle = _validated(meta, path)
                    shutil.copyfileobj(df, out, 1 << 20)
        d = _sigmf_description(handle, path, format, rate, center)
        offset, nbytes = _sample_bounds(path, os.path.getsize(tmp), 0, d)
        return Recording(
            path,
            tmp,
            offset,
            nbytes,
            d["format"],
            d["rate"],
            d["center"],
            d["captures"],
            d["annotations"],
            d["metadata"],
            temporary=True,
        )
    except (tarfile.TarError, zipfile.BadZipFile, EOFError, OSError) as exc:
        os.unlink(tmp)
        if isinstance(exc, FileNotFoundError):
            raise
        raise RecordingError(f"{path}: not a readable compressed SigMF archive: {exc}") from None
    except BaseException:
        os.unlink(tmp)
        raise


# WAV -----------------------------------------------------------------------------------

# (format tag, bits) of the WAV encodings read as I/Q; 0xFFFE (extensible) names its tag in
# the first two bytes of its sub-format.
_WAV_FORMATS = {(1, 16): "ci16_le", (1, 8): "cu8", (3, 32): "cf32_le", (3, 64): "cf64_le"}


def _open_wav(path: str, format: str | None, rate: float | None, center: float | None) -> Recording:
    with builtins.open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise RecordingError(f"{path}: not a RIFF/WAVE file")
        fmt: bytes | None = None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                raise RecordingError(f"{path}: WAV file without a data chunk")
            tag, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if tag == b"fmt ":
                fmt = f.read(size)
                if len(fmt) < 16:
                    raise RecordingError(f"{path}: WAV format chunk is cut short")
            elif tag == b"data":
                if fmt is None:
                    raise RecordingError(f"{path}: WAV data chunk before its format chunk")
                data_offset = f.tell()
                break
            else:
                f.seek(size, os.SEEK_CUR)
            if size % 2:
                f.seek(1, os.SEEK_CUR)  # chunks are padded to even length
    tag_id, channels, file_rate = struct.unpack("<HHI", fmt[:8])
    bits = struct.unpack("<H", fmt[14:16])[0]
    if tag_id == 0xFFFE and len(fmt) >= 26:
        tag_id = struct.unpack("<H", fmt[24:26])[0]
    if channels != 2:
        raise RecordingError(f"{path}: WAV with {channels} channel(s); I/Q needs exactly 2 (I left, Q right)")
    stored = _WAV_FORMATS.get((tag_id, bits))
    if stored is None:
        kind = {1: "integer PCM", 3: "float"}.get(tag_id, f"encoding {tag_id:#x}")
        raise RecordingError(
            f"{path}: {bits}-bit {kind} WAV is not read; kvaro reads 16-bit and 8-bit PCM and 32/64-bit float"
        )
    if format is not None and format != stored:
        raise RecordingError(f"{path}: format={format!r} disagrees with the WAV header ({stored}); leave format= out")
    rate = _agree(path, "rate", rate, float(file_rate), "the WAV sample rate")
    assert rate is not None
    file_size = os.path.getsize(path)
    declared = size
    if declared in (0, 0xFFFFFFFF):  # a writer that never came back to fill in the length
        declared = file_size - data_offset
    if data_offset + declared > file_size:
        raise RecordingError(
            f"{path}: the WAV data chunk declares {declared} bytes but the file holds "
            f"{file_size - data_offset}: the file is cut short"
        )
    return Recording(path, path, data_offset, declared, stored, rate, center)


# ------------------------------------------------------------------------------------------
# write


def _store(samples: np.ndarray, datatype: str) -> np.ndarray:
    """Samples as the values ``datatype`` stores (interleaved), checked against full scale."""
    dtype = np.dtype(_DTYPES[datatype])
    a = np.asarray(samples)
    if a.ndim != 1:
        raise RecordingError(f"samples must be 1-D, got shape {a.shape}")
    if a.dtype == dtype:  # already the stored values, interleaved
        return np.ascontiguousarray(a)
    if a.dtype.kind != "c":
        raise RecordingError(
            f"samples must be complex (got dtype {a.dtype}); for stored {datatype} values pass dtype {dtype}"
        )
    if a.ndim != 1:
        raise RecordingError(f"samples must be 1-D, got shape {a.shape}")
    flat = a.astype(np.complex128 if dtype.itemsize == 8 else np.complex64).view(
        np.float64 if dtype.itemsize == 8 else np.float32
    )
    if dtype.kind == "f":
        return flat.astype(dtype)
    full, low, high = {"i2": (32768.0, -32768, 32767), "i1": (128.0, -128, 127)}.get(dtype.str[1:], (127.5, 0, 255))
    offset = 127.5 if dtype.kind == "u" else 0.0
    if not np.all(np.isfinite(flat)) or np.any(np.abs(flat) > 1.0):
        raise RecordingError(f"samples exceed full scale (|I|, |Q| <= 1) of {datatype}: scale them first")
    return np.clip(np.rint(flat.astype(np.float64) * full + offset), low, high).astype(dtype)


def _annotation_list(annotations: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    out = []
    for a in annotations:
        if not isinstance(a, dict) or "core:sample_start" not in a:
            raise RecordingError(f"an annotation is a dict with at least 'core:sample_start'; got {a!r}")
        out.append(dict(a))
    return out


def _meta_writer(handle: Any) -> Any:
    def write(f: Any) -> None:
        f.write(handle.dumps(pretty=True).encode() + b"\n")

    return write


def write_sigmf(
    path: str | os.PathLike[str],
    samples: np.ndarray | Iterable[np.ndarray],
    rate: float,
    center: float | None = None,
    annotations: Iterable[dict[str, Any]] = (),
    datatype: str = "cf32_le",
    description: str | None = None,
) -> str:
    """Write samples as a SigMF recording: ``<base>.sigmf-meta`` + ``<base>.sigmf-data``.

    ``path`` is the base name or either file's name. ``samples`` is a 1-D complex array (or an
    iterable of them, written one after the other), stored as ``datatype``; integer datatypes
    scale by the inverse of :func:`convert` (rounded, |I|, |Q| <= 1 required, +1.0 saturating
    at the largest code). An array already of the stored dtype is written as it is.
    ``annotations`` are SigMF dicts (``core:sample_start``, ``core:sample_count``,
    ``core:label``, ...). The metadata (with the data's ``core:sha512``) is validated by the
    ``sigmf`` library before anything is written; both files are written to temporary names and
    renamed into place. Returns the path of the metadata file.
    """
    p = os.fspath(path)
    _check_format(datatype, p)
    meta_path, data_path = _sigmf_names(p[: -len(_ARCHIVE)] if p.lower().endswith(_ARCHIVE) else p)
    rate_v = _positive(rate, "rate", p)
    center_v = _positive(center, "center", p)
    from sigmf import SigMFFile

    info: dict[str, Any] = {"core:datatype": datatype, "core:sample_rate": rate_v, "core:recorder": "kvaro"}
    if description is not None:
        info["core:description"] = str(description)
    handle = SigMFFile(global_info=info)
    handle.add_capture(0, metadata=_capture(center_v) if center_v is not None else None)
    for a in _annotation_list(annotations):
        start = a.pop("core:sample_start")
        count = a.pop("core:sample_count", None)
        handle.add_annotation(start, length=count, metadata=a)
    _validate(handle, meta_path)

    parts: Iterable[np.ndarray] = [samples] if isinstance(samples, np.ndarray) else samples

    digest = hashlib.sha512()

    def write_data(f: Any) -> None:
        block = 1 << 20
        for part in parts:
            a = np.asarray(part)
            if a.ndim != 1:
                raise RecordingError(f"samples must be 1-D, got shape {a.shape}")
            for i in range(0, a.shape[0], block):
                stored = _store(a[i : i + block], datatype).tobytes()
                digest.update(stored)
                f.write(stored)

    atomic_write(data_path, write_data)
    handle.set_global_field("core:sha512", digest.hexdigest())  # so that open(verify=True) can check it
    atomic_write(meta_path, _meta_writer(handle))
    return meta_path


def annotate(
    path: str | os.PathLike[str],
    annotations: Iterable[dict[str, Any]],
    out: str | os.PathLike[str] | None = None,
) -> str:
    """Add annotations (SigMF dicts) to a SigMF recording's metadata.

    In place, or, with ``out`` (a base name or file name), into a new recording there: a copy
    of the data with the annotated metadata. Validated before anything is written; written
    atomically. Returns the path of the metadata file written.
    """
    p = os.fspath(path)
    low = p.lower()
    if low.endswith(_ARCHIVE) or low.endswith(_COMPRESSED):
        raise RecordingError(f"{p}: annotate works on .sigmf-meta/.sigmf-data pairs, not archives")
    if os.path.isfile(p) and not low.endswith((_META, _DATA)):
        raise RecordingError(
            f"{p}: not a SigMF recording, so it has no metadata to annotate; write it as "
            "one first (kvaro.io.write_sigmf)"
        )
    meta_path, data_path = _sigmf_names(p)
    handle = _read_meta(meta_path)
    for a in _annotation_list(annotations):
        start = a.pop("core:sample_start")
        count = a.pop("core:sample_count", None)
        try:
            handle.add_annotation(start, length=count, metadata=a)
        except Exception as exc:
            raise RecordingError(f"{meta_path}: annotation at {start} refused: {exc}") from None
    _validate(handle, meta_path)
    target_meta = meta_path
    if out is not None:
        target_meta, target_data = _sigmf_names(os.fspath(out))
        if not os.path.isfile(data_path):
            raise _not_found(data_path, "SigMF data file")

        def copy(f: Any) -> None:
            with builtins.open(data_path, "rb") as src:
                shutil.copyfileobj(src, f, 1 << 20)

        atomic_write(target_data, copy)
    atomic_write(target_meta, _meta_writer(handle))
    return target_meta
