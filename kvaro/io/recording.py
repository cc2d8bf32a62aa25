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
from .gr_header import _open_gr, detached_header, is_gr_inline
from .names import recording_kind, stem
from .raw import _capture, _check_format, _choose_channel, _not_found, _open_raw, _positive, _sample_bytes, is_real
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
        SigMF datatype name of the stored samples (a real format for a real signal).
    is_real : bool
        The samples are real (a real format): each value is read as I with Q zero, and their
        spectrum is one-sided (see :func:`kvaro.measure.spectrum`).
    channels : int
        Channels the file interleaves.
    channel : int
        The channel read.
    sources : dict
        Where each value of :meth:`to_dict` came from when not from the file's own header or
        metadata (``{"rate_hz": "file name", "center_hz": "auxi chunk"}``).
    notes : list of str
        What opening resolved that a user should know: the channel read of several, a length
        taken from the file size, a given value that replaced one the file name gave, ...
    start_time : str or None
        When the recording started (ISO 8601), where a WAV ``auxi`` chunk or the file name says;
        :attr:`sources` says which.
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
        channels: int = 1,
        channel: int = 0,
        sources: dict[str, str] | None = None,
        notes: list[str] | None = None,
        start_time: str | None = None,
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
        channels, channel : int, optional
            The file holds frames of ``channels`` interleaved samples; ``channel`` is read.
        sources : dict, optional
            Where values came from (see :attr:`sources`).
        notes : list of str, optional
            See :attr:`notes`.
        start_time : str, optional
            See :attr:`start_time`.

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
        self.is_real = is_real(format)
        self.channels, self.channel = int(channels), int(channel)
        self.sources = dict(sources or {})
        self.notes = list(notes or [])
        self.start_time = start_time
        #: The keywords of :func:`open` that open this recording again as it is (its channel).
        self.open_options: dict[str, Any] = {"format": format, "rate": self.rate, "center": self.center}
        if self.channels > 1:
            self.open_options["channel"] = self.channel
        sample = _sample_bytes(format) * self.channels  # a frame: one sample of every channel
        if nbytes % sample:
            what = f"{format} samples" if self.channels == 1 else f"frames of {self.channels} {format} samples"
            raise RecordingError(
                f"{path}: {nbytes} bytes of samples are not a whole number of {what} "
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
            ``num_samples``, ``duration_s`` (seconds), ``real`` (a real signal), ``channels``
            and ``channel`` (the one read), ``start_time`` (or None), ``sources`` (see
            :attr:`sources`) and ``notes``.
        """
        return {
            "path": self.path,
            "name": self.name,
            "format": self.format,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "num_samples": self.num_samples,
            "duration_s": self.duration,
            "real": self.is_real,
            "channels": self.channels,
            "channel": self.channel,
            "start_time": self.start_time,
            "sources": dict(self.sources),
            "notes": list(self.notes),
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
                if _iq.read_into(f.fileno(), byte, self.format, out[i : i + n], self.channels, self.channel) < n:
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
    channel: int | None = None,
    iq: bool | None = None,
) -> Recording:
    """Open a recording (SigMF, raw samples or WAV) for reading.

    For SigMF and WAV files ``format``, ``rate`` and ``center`` may be left out; when given
    they must agree with what the file says.

    Of a file of several channels one is read: ``channel``, by default 0 (with a note that
    there are more). Two real channels are read as I and Q with ``iq=True``; a 2-channel WAV
    is read so by default (I left, Q right), and as real channels with ``iq=False`` or a
    ``channel``.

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
    channel : int, optional
        The channel to read of a recording of several (0 to channels - 1).
    iq : bool, optional
        True: read two real channels as I and Q; False: as separate real channels; None: as
        the file's kind does (see above).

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
    elif (detached := detached_header(p)) is not None or is_gr_inline(p):
        layout = _open_gr(p, format, rate, center, detached)
    else:
        layout = _open_raw(p, format, rate, center)
    try:
        layout = _choose_channel(layout, channel, iq)
        rec = Recording(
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
            layout.channels,
            layout.channel,
            layout.sources,
            layout.notes,
            layout.start_time,
        )
        rec.open_options = {"format": format, "rate": rate, "center": center, "channel": channel, "iq": iq}
        return rec
    except BaseException:
        if layout.temporary:
            with contextlib.suppress(OSError):
                os.unlink(layout.data_path)
        raise
