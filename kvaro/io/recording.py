"""The open recording: :class:`Recording`, and :func:`open`, which tells the kind of file by
its name and hands it to the reader of that kind."""

from __future__ import annotations

import builtins
import contextlib
import os
import threading
from bisect import bisect_right
from collections.abc import Iterator
from typing import Any

import numpy as np

from .. import _iq
from ..errors import RecordingError
from .captures import Capture, capture_at, captures_of
from .names import recording_kind, stem
from .raw import _capture, _check_format, _not_found, _open_raw, _positive, _sample_bytes
from .sigmf import _open_sigmf
from .wav import _open_wav

__all__ = ["Recording", "open"]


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
    segments : list of Capture
        The captures with where they start and how long they are in samples, their centre and
        start time (:class:`kvaro.io.captures.Capture`); :meth:`capture_of` finds a sample's.
        Header bytes between captures are skipped: sample indices run on across them.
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
    segments: list[Capture]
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
        segments: list[tuple[int, int]] | None = None,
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
        segments : list of (int, int), optional
            Byte offset and length of each capture's samples, one per capture, when they are
            not one run (``offset`` and ``nbytes`` then describe the first and the sum).

        Raises
        ------
        RecordingError
            When ``nbytes`` (or the last segment) is not a whole number of samples.
        OSError
            When the data file cannot be opened.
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
        runs = [(offset, nbytes)] if segments is None else list(segments)
        # Where each capture's first sample is read from; one run is read with one pread per chunk.
        self._offsets = [o for o, _ in runs]
        self.segments = captures_of(self.captures or [_capture(None)], [n // sample for _, n in runs], rate, center)
        self._starts = [c.sample_start for c in self.segments]
        self._data_path = data_path
        self._offset = offset
        self._sample = sample
        self._temporary = temporary
        # Samples are read with pread into memory of kvaro's own, never from a mapping of the
        # file: another program may shrink the file at any moment, and a mapped page past its
        # new end would kill the process on access, while a read just comes back short.
        # Readers hold the descriptor for the length of one read (see _enter): close() during a
        # read on another thread defers closing it, so no read lands on a reused descriptor.
        self._lock = threading.Lock()
        self._readers = 0
        self._closed = False
        self._file: Any | None = builtins.open(data_path, "rb", buffering=0)  # noqa: SIM115  held until close()
        if hasattr(os, "posix_fadvise"):
            with contextlib.suppress(OSError):  # only a hint for read-ahead
                os.posix_fadvise(self._file.fileno(), offset, nbytes, os.POSIX_FADV_SEQUENTIAL)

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

        Reads that another thread has under way finish first, on this file; every read after
        close() raises RecordingError.
        """
        with self._lock:
            if self._closed:
                return
            self._closed = True
            now = self._readers == 0
        if now:
            self._shut()

    def _shut(self) -> None:
        """Close the descriptor: once, by close() or by the last read under way then."""
        f, self._file = self._file, None
        if f is not None:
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

    def _enter(self) -> Any:
        """The open file, held for one read: close() meanwhile leaves it open until _leave()."""
        with self._lock:
            if self._closed:
                raise RecordingError(f"{self.path}: the recording is closed")
            self._readers += 1
            return self._file

    def _leave(self) -> None:
        with self._lock:
            self._readers -= 1
            last = self._closed and self._readers == 0
        if last:
            self._shut()

    def _shrank(self) -> RecordingError:
        where = f"{self.path} (its unpacked copy {self._data_path})" if self._temporary else self._data_path
        return RecordingError(f"{where}: the file shrank while open (cut by another program?); open it again")

    def _failed(self, exc: OSError) -> OSError:
        return OSError(exc.errno, f"cannot read the recording ({exc.strerror})", self._data_path)

    def capture_of(self, sample: int) -> Capture:
        """The capture that holds sample index ``sample``.

        Parameters
        ----------
        sample : int
            A sample index, 0 to :attr:`num_samples` - 1.

        Returns
        -------
        Capture
            Its capture.

        Raises
        ------
        RecordingError
            A ``sample`` that is no index of the recording.
        """
        return capture_at(self.segments, sample, self.path)

    def _pieces(self, first: int, end: int) -> Iterator[tuple[int, int, int]]:
        """(byte offset, index into the read, samples) of each capture's part of [first, end)."""
        if len(self._offsets) == 1:
            yield self._offset + first * self._sample, 0, end - first
            return
        k = bisect_right(self._starts, first) - 1
        at = first
        while at < end:
            stop = min(end, self._starts[k + 1] if k + 1 < len(self._starts) else end)
            yield self._offsets[k] + (at - self._starts[k]) * self._sample, at - first, stop - at
            at, k = stop, k + 1

    def _fill(self, out: np.ndarray, first: int) -> np.ndarray:
        """``out`` (complex64) filled with the samples from index ``first`` on."""
        f = self._enter()
        try:
            for byte, i, n in self._pieces(first, first + out.shape[0]):
                if _iq.read_into(f.fileno(), byte, self.format, out[i : i + n]) < n:
                    raise self._shrank()
        except OSError as exc:
            raise self._failed(exc) from None
        finally:
            self._leave()
        return out

    def _samples_bytes(self, first: int, end: int) -> np.ndarray:
        """The stored bytes of samples [first, end), read into a fresh array."""
        f = self._enter()
        parts = []
        try:
            for byte, _, n in self._pieces(first, end):
                want = n * self._sample
                data = os.pread(f.fileno(), want, byte)
                if len(data) < want:
                    raise self._shrank()
                parts.append(data)
        except OSError as exc:
            raise self._failed(exc) from None
        finally:
            self._leave()
        return np.frombuffer(parts[0] if len(parts) == 1 else b"".join(parts), np.uint8)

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
        OSError
            When the file cannot be read (a device error), naming it.
        """
        first, end = self._range(start, count)
        return self._fill(np.empty(end - first, np.complex64), first)

    def chunks(
        self, size: int, start: int = 0, stop: int | None = None, overlap: int = 0, reuse: bool = False
    ) -> Iterator[tuple[int, np.ndarray]]:
        """Yield ``(first_index, samples)`` over samples [start, stop).

        Each chunk brings ``size`` new samples (the last may bring fewer), preceded by the
        ``overlap`` samples before them (fewer where that would reach before ``start``), so
        the first chunk has no overlap. ``first_index`` is the absolute index of the chunk's
        first sample. Every chunk is a fresh array that stays valid after the next one.

        ``reuse=True`` hands out every chunk as a view of one array instead, overwritten by the
        next chunk: no memory is allocated per chunk at all, which suits threads that each read
        a part of one recording at once. Either way the stored bytes are read with positioned
        reads and converted in the native core without the interpreter lock, so threads reading
        one recording do not wait for each other.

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
        OSError
            When the file cannot be read (a device error), naming it.
        """
        size = _index(size, "size")
        overlap = _index(overlap, "overlap")
        if size == 0:
            raise RecordingError("chunks: size must be at least 1", "size")
        first, end = self._range(start, None)
        if stop is not None:
            end = min(end, _index(stop, "stop"))
        longest = min(size + overlap, max(0, end - first))
        shared = np.empty(longest, np.complex64) if reuse else None
        new = first
        while new < end:
            lo = max(first, new - overlap)
            hi = min(end, new + size)
            new = hi
            out = shared[: hi - lo] if shared is not None else np.empty(hi - lo, np.complex64)
            yield lo, self._fill(out, lo)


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
    # The archive readers (tarfile, zipfile, lzma) are imported only for an archive.
    if kind == "compressed":
        from .archive import _open_compressed

        layout = _open_compressed(p, format, rate, center, verify)
    elif kind == "archive":
        from .archive import _open_archive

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
            layout.segments,
        )
    except BaseException:
        if layout.temporary:
            with contextlib.suppress(OSError):
                os.unlink(layout.data_path)
        raise
