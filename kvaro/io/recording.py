"""The open recording: :class:`Recording`, and :func:`open`, which tells the kind of file by
its name and hands it to the reader of that kind."""

from __future__ import annotations

import builtins
import contextlib
import mmap
import os
from collections.abc import Iterator
from typing import Any

import numpy as np

from ..errors import RecordingError
from .names import recording_kind, stem
from .raw import _capture, _check_format, _not_found, _open_raw, _positive, _sample_bytes, convert
from .sigmf import _open_archive, _open_compressed, _open_sigmf
from .wav import _open_wav

__all__ = ["Recording", "open"]

# chunks() returns passed pages to the page cache in steps of this many bytes.
_RELEASE_BYTES = 8 << 20


class Recording:
    """An open recording: its description and its samples, read on demand.

    A Recording holds an open file: close it with :meth:`close` or use it in a with-block.

    Attributes
    ----------
    path : str
        The recording's file (for a SigMF pair its metadata file).
    name : str
        The file name without its directory and extensions, for titles.
    rate : float
        Sample rate in Hz.
    center : float or None
        Centre frequency in Hz, None when unknown.
    format : str
        SigMF datatype name of the stored samples.
    num_samples : int
        Length in samples.
    duration : float
        Length in seconds.
    captures, annotations : list of dict
        SigMF dicts, as the ``sigmf`` library gives them (sample indices in samples,
        frequencies in Hz); a raw or WAV file has one capture at sample 0 and no annotations.
    metadata : dict
        The SigMF global object, or {}.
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
        ``data_path`` (removed at close when ``temporary``).

        Parameters
        ----------
        path : str
            The name the recording goes by.
        data_path : str
            The file the samples are read from.
        offset, nbytes : int
            Where the samples start in ``data_path`` and how long they are, in bytes.
        format : str
            The storage format, one of :data:`FORMATS`.
        rate : float
            Sample rate in Hz.
        center : float, optional
            Centre frequency in Hz.
        captures, annotations : list of dict, optional
            SigMF dicts; None gives one capture at sample 0 and no annotations.
        metadata : dict, optional
            The SigMF global object.
        temporary : bool, optional
            Remove ``data_path`` at :meth:`close` (an unpacked copy).

        Raises
        ------
        RecordingError
            When ``nbytes`` is not a whole number of samples.
        OSError
            When the data file cannot be opened or mapped.
        """
        self.path = path
        self.name = stem(path)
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

    def to_dict(self) -> dict[str, Any]:
        """The description of the recording, JSON-ready, with units in the keys.

        Returns
        -------
        dict
            ``path``, ``name``, ``format``, ``rate_hz`` (Hz), ``center_hz`` (Hz, or None),
            ``num_samples`` and ``duration_s`` (seconds).
        """
        return {
            "path": self.path,
            "name": self.name,
            "format": self.format,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "num_samples": self.num_samples,
            "duration_s": self.duration,
        }

    def __repr__(self) -> str:
        center = "unknown" if self.center is None else f"{self.center:g} Hz"
        return (
            f"Recording({self.path!r}, format={self.format}, rate={self.rate:g} Hz, "
            f"center={center}, num_samples={self.num_samples})"
        )

    def close(self) -> None:
        """Close the file (and remove an unpacked temporary copy). Idempotent.

        Another thread still converting from the mapped file keeps the mapping until it is done.
        """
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
            raise RecordingError(f"{self.path}: start {start} is past the end ({self.num_samples} samples)", "start")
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
        """Samples from index ``start``, ``count`` of them, as complex64.

        Parameters
        ----------
        start : int, optional
            Index of the first sample, 0 to :attr:`num_samples`.
        count : int, optional
            Number of samples; None reads all the rest. Fewer come when the recording ends first.

        Returns
        -------
        numpy.ndarray
            The samples, complex64 (full scale 1.0), a fresh array.

        Raises
        ------
        RecordingError
            For a ``start`` or ``count`` that is no whole number >= 0, a ``start`` past the end,
            a closed recording, or a file that shrank while open.
        """
        first, end = self._range(start, count)
        return self._samples(first, end)

    def chunks(
        self, size: int, start: int = 0, stop: int | None = None, overlap: int = 0, reuse: bool = False
    ) -> Iterator[tuple[int, np.ndarray]]:
        """Yield ``(first_index, samples)`` over samples [start, stop).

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

        Parameters
        ----------
        size : int
            New samples per chunk, >= 1.
        start : int, optional
            Index of the first sample.
        stop : int, optional
            Index after the last sample; None (or past the end) is the end.
        overlap : int, optional
            Samples repeated from before each chunk's new ones.
        reuse : bool, optional
            Hand out views of one array (see above).

        Yields
        ------
        first_index : int
            Index of the chunk's first sample.
        samples : numpy.ndarray
            The chunk, complex64 (full scale 1.0).

        Raises
        ------
        RecordingError
            For a ``size``, ``start``, ``stop`` or ``overlap`` that is no whole number >= 0, a
            ``size`` of 0, a ``start`` past the end, a closed recording, or a file that shrank
            while open.
        """
        size = _index(size, "size")
        overlap = _index(overlap, "overlap")
        if size == 0:
            raise RecordingError("chunks: size must be at least 1", "size")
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
        raise RecordingError(f"{what} must be a whole number of samples, got {value!r}", what) from None
    if i != value or i < 0:
        raise RecordingError(f"{what} must be a whole number of samples >= 0, got {value!r}", what)
    return i


def open(
    path: str | os.PathLike[str],
    format: str | None = None,
    rate: float | None = None,
    center: float | None = None,
    verify: bool = False,
) -> Recording:
    """Open a recording (SigMF, raw I/Q or 2-channel WAV) for reading.

    For SigMF and WAV files ``format``, ``rate`` and ``center`` may be left out; when given
    they must agree with what the file says.

    Parameters
    ----------
    path : str or os.PathLike
        The file: a SigMF pair (either file's name or the base name; a non-conforming dataset
        named by ``core:dataset``), a SigMF archive (``.sigmf``, ``.sigmf.gz``, ``.sigmf.xz``,
        ``.sigmf.zip``), a ``.wav`` file, or raw I/Q.
    format : str, optional
        The storage format of a raw file, one of :data:`FORMATS` (needed when the extension
        does not tell).
    rate : float, optional
        Sample rate in Hz, > 0; required for raw files.
    center : float, optional
        Centre frequency in Hz.
    verify : bool, optional
        Check a SigMF recording's ``core:sha512`` (it reads the whole file).

    Returns
    -------
    Recording
        The open recording; close it, or use it in a with-block.

    Raises
    ------
    FileNotFoundError
        Naming the file that is missing (the recording, its metadata or its data file).
    RecordingError
        For anything wrong with the data or the arguments; ``argument`` names the keyword
        argument at fault, if one is.
    """
    p = os.fspath(path)
    rate = _positive(rate, "rate", p)
    center = _positive(center, "center", p)
    if format is not None:
        _check_format(format, p)
    kind = recording_kind(p)
    if kind == "compressed":
        layout = _open_compressed(p, format, rate, center)
    elif kind == "archive":
        layout = _open_archive(p, format, rate, center, verify)
    elif kind == "pair":
        layout = _open_sigmf(p, format, rate, center, verify)
    elif not os.path.isfile(p):
        raise _not_found(p)
    elif p.lower().endswith(".wav"):
        layout = _open_wav(p, format, rate, center)
    else:
        layout = _open_raw(p, format, rate, center)
    try:
        return Recording(
            layout.path,
            layout.data_path,
            layout.offset,
            layout.nbytes,
            layout.format,
            layout.rate,
            layout.center,
            layout.captures,
            layout.annotations,
            layout.metadata,
            layout.temporary,
        )
    except BaseException:
        if layout.temporary:
            with contextlib.suppress(OSError):
                os.unlink(layout.data_path)
        raise
