"""Recordings read once, as they arrive: standard input (``-``), pipes, FIFOs and process
substitution (``/dev/fd/N``), a ZeroMQ SUB socket (``zmq+tcp://HOST:PORT``) and an rtl_tcp
server (``rtl_tcp://HOST:PORT``).

:func:`open_stream` returns a :class:`Stream`, which a measurement reads as it reads a
:class:`kvaro.io.Recording`, with two differences: its samples are read once, in order (one
:meth:`Stream.chunks` pass; :meth:`Stream.read` serves only the first samples it kept), and its
length is known only once it has ended. It ends when its source does (the writer closes the
pipe, the server the connection), at the ``stop`` a pass asks for, or at Ctrl-C: the first
SIGINT during the pass ends it after the samples already read, which the pass still gets (a
second one interrupts as usual). :attr:`Stream.stopped_by` says which.

What each source sends:

- a pipe, FIFO or standard input: the raw samples of ``format``, nothing else;
- ZeroMQ: each message holds raw samples, as GNU Radio's ZMQ PUB sink sends them with
  ``pass_tags`` off (the message is the items' bytes and nothing else). A multipart message
  (a sink with a key sends the key first) has its samples in its last part. No tags header is
  read: a sink with ``pass_tags`` on would have its header taken for samples. A SUB socket
  drops messages when its reader falls behind (ZeroMQ's high-water mark) and says nothing of
  it; raise the rate of reading, or lower the sender's.
- rtl_tcp: a 12-byte header (``RTL0``, the tuner type and its number of gains, big-endian
  32-bit), then cu8 samples. With ``rate`` and ``center`` the server is first told to tune
  there (its commands 0x02 and 0x01); samples it had taken before come first.
"""

from __future__ import annotations

import contextlib
import os
import select
import signal
import socket
import stat
import struct
import sys
import threading
from collections.abc import Iterator
from typing import Any, Protocol

import numpy as np

from ..errors import RecordingError
from .raw import EXTENSIONS, _capture, _check_format, _format_list, _positive, _sample_bytes, convert, is_real

__all__ = ["HEAD", "UNBOUNDED", "Stream", "is_stream", "open_stream"]

#: The length a stream gives as its ``num_samples`` until it has ended.
UNBOUNDED = sys.maxsize

#: The first samples of a pass that a stream keeps for :meth:`Stream.read` (figures).
HEAD = 4096

#: Seconds between looks at Ctrl-C while a source has nothing to read.
_WAIT_S = 0.2

ZMQ, RTL_TCP = "zmq+tcp://", "rtl_tcp://"

#: rtl_tcp's tuner types, by the number its header gives.
TUNERS = {0: "unknown", 1: "E4000", 2: "FC0012", 3: "FC0013", 4: "FC2580", 5: "R820T", 6: "R828D"}


def is_stream(path: str) -> bool:
    """Whether `path` names a stream rather than a file: ``-``, a ``zmq+tcp://`` or ``rtl_tcp://``
    address, or a path that exists and is neither a regular file nor a folder (a FIFO, a pipe
    such as ``/dev/stdin`` or ``/dev/fd/N`` of a shell's ``<(...)``, a character device).

    Parameters
    ----------
    path : str
        What the user named.

    Returns
    -------
    bool
        True for a stream.
    """
    if path == "-" or path.startswith((ZMQ, RTL_TCP)):
        return True
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


class _Bytes(Protocol):
    """Where a stream's bytes come from."""

    def readinto(self, buf: memoryview, interrupted: Any) -> int: ...

    def close(self) -> None: ...


class _Descriptor:
    """A pipe, FIFO, terminal or device, read as it becomes readable."""

    def __init__(self, fd: int, owned: bool) -> None:
        self.fd, self.owned = fd, owned
        self.poll = select.poll()
        self.poll.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)

    def readinto(self, buf: memoryview, interrupted: Any) -> int:
        while not interrupted():
            if self.poll.poll(int(_WAIT_S * 1000)):
                return os.readv(self.fd, [buf])
        return 0

    def close(self) -> None:
        if self.owned:
            os.close(self.fd)


class _Socket:
    """A TCP connection (rtl_tcp)."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        sock.settimeout(_WAIT_S)

    def readinto(self, buf: memoryview, interrupted: Any) -> int:
        while not interrupted():
            try:
                return self.sock.recv_into(buf)
            except TimeoutError:
                continue
        return 0

    def close(self) -> None:
        self.sock.close()


#: What a GNU Radio ZMQ sink puts before the samples of a message with ``pass_tags`` on.
_TAGS_MAGIC = b"\xf0\x5f\x01"


class _Zmq:
    """A ZeroMQ SUB socket: the bytes of its messages, one after another."""

    def __init__(self, context: Any, sock: Any, path: str, sample: int) -> None:
        self.context, self.sock, self.path, self.sample = context, sock, path, sample
        self.pending = memoryview(b"")

    def readinto(self, buf: memoryview, interrupted: Any) -> int:
        while not self.pending:
            if interrupted():
                return 0
            if self.sock.poll(int(_WAIT_S * 1000)):
                data = self.sock.recv_multipart()[-1]
                if len(data) % self.sample and data.startswith(_TAGS_MAGIC):
                    raise RecordingError(
                        f"{self.path}: the sender puts a tags header before its samples (a GNU Radio ZMQ sink "
                        "with pass_tags on), which kvaro does not read: turn pass_tags off"
                    )
                self.pending = memoryview(data)
        n = min(len(buf), len(self.pending))
        buf[:n] = self.pending[:n]
        self.pending = self.pending[n:]
        return n

    def close(self) -> None:
        self.sock.close(linger=0)
        self.context.term()


class Stream:
    """A recording read once, as it arrives (see :mod:`kvaro.io.stream`).

    Use :func:`open_stream`. It has the attributes of a :class:`kvaro.io.Recording`, with
    :attr:`num_samples` :data:`UNBOUNDED` until the stream has ended, and these besides:

    Attributes
    ----------
    source : str
        ``"pipe"``, ``"zmq"`` or ``"rtl_tcp"``.
    samples_read : int
        Samples read so far (skipped ones included).
    stopped_by : str or None
        None while it runs; ``"end"`` (the source ended), ``"stop"`` (the pass read all it asked
        for, or its reader stopped early) or ``"interrupt"`` (Ctrl-C).
    trailing_bytes : int
        Bytes after the last whole sample when the stream ended (not measured).
    details : dict
        What the source told about itself (rtl_tcp: ``tuner``, ``gain_count``), JSON-ready.
    """

    def __init__(
        self,
        source: _Bytes,
        path: str,
        format: str,
        rate: float,
        center: float | None = None,
        kind: str = "pipe",
        details: dict[str, Any] | None = None,
    ) -> None:
        self._source = source
        self.path = path
        self.name = "stdin" if path == "-" else os.path.basename(path.rstrip("/")) or path
        self.format = format
        self.is_real = is_real(format)  # a real stream's spectrum is one-sided, as a real file's
        self.rate = float(rate)
        self.center = None if center is None else float(center)
        self.captures = [_capture(self.center)]
        self.annotations: list[dict[str, Any]] = []
        self.metadata: dict[str, Any] = {}
        self.source = kind
        self.details = dict(details or {})
        self.samples_read = 0
        self.stopped_by: str | None = None
        self.trailing_bytes = 0
        self._sample = _sample_bytes(format)
        self._carry = 0  # bytes of a sample begun at the end of the last read
        self._raw = bytearray()
        self._head = np.empty(0, np.complex64)
        self._head_start = 0
        self._read_once = False
        self._interrupted = False
        self._closed = False

    # -- the Recording's description

    @property
    def num_samples(self) -> int:
        """Samples read once the stream has ended; :data:`UNBOUNDED` before."""
        return self.samples_read if self.stopped_by is not None else UNBOUNDED

    @property
    def duration(self) -> float:
        """Seconds read once the stream has ended (``inf`` before)."""
        return self.samples_read / self.rate if self.stopped_by is not None else float("inf")

    def to_dict(self) -> dict[str, Any]:
        """The description of the stream, JSON-ready, with units in the keys.

        Returns
        -------
        dict
            Those of :meth:`kvaro.io.Recording.to_dict` (``num_samples`` and ``duration_s``: what
            was read), and ``stream``: ``source``, ``samples_read``, ``stopped_by``,
            ``trailing_bytes`` and the source's ``details``.
        """
        return {
            "path": self.path,
            "name": self.name,
            "format": self.format,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "num_samples": self.samples_read,
            "duration_s": self.samples_read / self.rate,
            "stream": {
                "source": self.source,
                "samples_read": self.samples_read,
                "stopped_by": self.stopped_by,
                "trailing_bytes": self.trailing_bytes,
            }
            | self.details,
        }

    def __repr__(self) -> str:
        return f"Stream({self.path!r}, format={self.format}, rate={self.rate:g} Hz, read={self.samples_read})"

    def close(self) -> None:
        """Close the source. Idempotent."""
        if not self._closed:
            self._closed = True
            self._source.close()

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- reading

    @contextlib.contextmanager
    def _catching_sigint(self) -> Iterator[None]:
        """The first SIGINT ends the stream instead of raising; the handler before it is back
        for the next one (and after the pass)."""
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = signal.getsignal(signal.SIGINT)

        def caught(signum: int, frame: Any) -> None:
            self._interrupted = True
            signal.signal(signal.SIGINT, previous)

        signal.signal(signal.SIGINT, caught)
        try:
            yield
        finally:
            if signal.getsignal(signal.SIGINT) is caught:
                signal.signal(signal.SIGINT, previous)

    @contextlib.contextmanager
    def _stopping(self) -> Iterator[None]:
        """A pass that ends before the stream does (its reader needed no more: a stop at or before
        its start, enough errors counted) stopped it."""
        try:
            yield
        finally:
            if self.stopped_by is None:
                self.stopped_by = "stop"

    def _fill(self, out: np.ndarray) -> int:
        """Read up to ``out.size`` samples into ``out``; fewer only when the stream ends."""
        want = out.shape[0] * self._sample
        if len(self._raw) < want + self._sample:
            grown = bytearray(want + self._sample)
            grown[: self._carry] = self._raw[: self._carry]
            self._raw = grown
        view = memoryview(self._raw)
        have = self._carry
        while have < want:
            if self._closed:
                raise RecordingError(f"{self.path}: the stream is closed")
            try:
                n = self._source.readinto(view[have:want], lambda: self._interrupted)
            except OSError as exc:
                raise OSError(exc.errno, f"cannot read the stream ({exc.strerror})", self.path) from None
            if n == 0:
                self.stopped_by = "interrupt" if self._interrupted else "end"
                break
            have += n
        whole = have // self._sample
        if whole:
            convert(np.frombuffer(self._raw, np.uint8, whole * self._sample), self.format, out[:whole])
        self._carry = have - whole * self._sample
        if self._carry:
            view[: self._carry] = view[whole * self._sample : have]
        if self.stopped_by is not None:
            self.trailing_bytes = self._carry
        self.samples_read += whole
        return whole

    def _skip(self, count: int) -> None:
        scratch = np.empty(min(count, 1 << 16), np.complex64)
        while count and self.stopped_by is None:
            count -= self._fill(scratch[: min(count, scratch.shape[0])])

    def chunks(
        self, size: int, start: int = 0, stop: int | None = None, overlap: int = 0, reuse: bool = False
    ) -> Iterator[tuple[int, np.ndarray]]:
        """Yield ``(first_index, samples)`` as :meth:`kvaro.io.Recording.chunks` does, reading
        the stream from where it is: the samples before ``start`` are read and dropped, and the
        stream ends at ``stop`` (None: when its source does), or at Ctrl-C. One pass only.

        Parameters
        ----------
        size : int
            New samples per chunk, >= 1; a chunk has fewer only at the end.
        start : int, optional
            Index of the first sample (from the first one the stream gave).
        stop : int, optional
            Index after the last sample.
        overlap : int, optional
            Samples repeated from before each chunk's new ones.
        reuse : bool, optional
            Hand out views of one array, each overwritten by the next chunk.

        Yields
        ------
        first_index : int
            Index of the chunk's first sample.
        samples : numpy.ndarray
            The chunk, complex64 (full scale 1.0).

        Raises
        ------
        RecordingError
            A second pass, a bad ``size``, ``start``, ``stop`` or ``overlap``, or a closed stream.
        OSError
            The source cannot be read, naming it.
        """
        for value, what in ((size, "size"), (start, "start"), (overlap, "overlap"), (stop or 0, "stop")):
            if int(value) != value or value < 0:
                raise RecordingError(f"{what} must be a whole number of samples >= 0, got {value!r}", what)
        if size == 0:
            raise RecordingError("chunks: size must be at least 1", "size")
        if self._read_once:
            raise RecordingError(
                f"{self.path}: a stream is read once, and this one was read to sample {self.samples_read}; "
                "measure a file to read it again"
            )
        self._read_once = True
        end = UNBOUNDED if stop is None else int(stop)
        shared = np.empty(size + overlap, np.complex64) if reuse else None
        with self._catching_sigint(), self._stopping():
            self._skip(max(0, int(start) - self.samples_read))
            self._head_start = self.samples_read
            tail = np.empty(0, np.complex64)
            while self.stopped_by is None and self.samples_read < end:
                first = self.samples_read - tail.shape[0]
                want = min(size, end - self.samples_read)
                out = shared if shared is not None else np.empty(tail.shape[0] + want, np.complex64)
                out[: tail.shape[0]] = tail
                got = self._fill(out[tail.shape[0] : tail.shape[0] + want])
                x = out[: tail.shape[0] + got]
                if self._head.shape[0] < HEAD:
                    keep = min(HEAD - self._head.shape[0], got)
                    self._head = np.concatenate([self._head, x[tail.shape[0] : tail.shape[0] + keep]])
                if self.stopped_by is None and self.samples_read >= end:
                    self.stopped_by = "stop"
                if got:
                    tail = x[x.shape[0] - min(overlap, x.shape[0]) :].copy() if overlap else tail
                    yield first, x

    def read(self, start: int = 0, count: int | None = None) -> np.ndarray:
        """Samples the stream kept: the first :data:`HEAD` of its pass, from index ``start``.

        Parameters
        ----------
        start : int, optional
            Index of the first sample.
        count : int, optional
            Samples wanted; None: all that were kept from ``start`` on.

        Returns
        -------
        numpy.ndarray
            complex64, a fresh array.

        Raises
        ------
        RecordingError
            Samples that were not kept (a stream keeps none of the rest).
        """
        lo = int(start) - self._head_start
        hi = self._head.shape[0] if count is None else lo + int(count)
        if lo < 0 or hi > self._head.shape[0]:
            raise RecordingError(
                f"{self.path}: a stream keeps only the first samples it measured (samples {self._head_start} to "
                f"{self._head_start + self._head.shape[0]}); samples {start} to {self._head_start + hi} are not "
                "among them: record it to a file to read them again"
            )
        return self._head[lo:hi].copy()


# -- opening ------------------------------------------------------------------------------------


def _host_port(path: str, scheme: str) -> tuple[str, int]:
    rest = path[len(scheme) :].rstrip("/")
    host, sep, port = rest.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise RecordingError(f"{path}: give the address as {scheme}HOST:PORT, e.g. {scheme}127.0.0.1:1234")
    return host.strip("[]"), int(port)


def _stream_format(path: str, format: str | None, default: str | None = None) -> str:
    if format is not None:
        return _check_format(format, path)
    ext = os.path.splitext(path.lower())[1]
    if ext in EXTENSIONS:
        return EXTENSIONS[ext]
    if default is not None:
        return default
    raise RecordingError(
        f"{path}: a stream says nothing of its samples: pass format= (one of {_format_list()})", "format"
    )


def _open_zmq(path: str, format: str) -> _Zmq:
    try:
        import zmq
    except ImportError:
        raise RecordingError(f'{path}: reading ZeroMQ needs pyzmq: pip install "kvaro[zmq]"') from None
    host, port = _host_port(path, ZMQ)
    context = zmq.Context()
    sock = context.socket(zmq.SUB)
    sock.setsockopt(zmq.SUBSCRIBE, b"")
    sock.setsockopt(zmq.RCVHWM, 10000)  # messages queued while a chunk is measured
    try:
        sock.connect(f"tcp://{host}:{port}")
    except zmq.ZMQError as exc:
        sock.close(linger=0)
        context.term()
        raise RecordingError(f"{path}: cannot connect ({exc})") from None
    return _Zmq(context, sock, path, _sample_bytes(format))


def _receive(sock: socket.socket, n: int, path: str) -> bytes:
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise RecordingError(f"{path}: the server closed the connection after {len(data)} bytes of its header")
        data += part
    return data


def _open_rtl_tcp(
    path: str, format: str, rate: float | None, center: float | None, timeout: float
) -> tuple[_Socket, dict[str, Any]]:
    if format != "cu8":
        raise RecordingError(f"{path}: rtl_tcp sends cu8 samples; leave format= out (got {format!r})", "format")
    host, port = _host_port(path, RTL_TCP)
    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except OSError as exc:
        raise OSError(exc.errno, f"cannot connect to the rtl_tcp server ({exc.strerror or exc})", path) from None
    try:
        header = _receive(sock, 12, path)
        if header[:4] != b"RTL0":
            raise RecordingError(f"{path}: not an rtl_tcp server (its first bytes are {header[:4]!r}, not b'RTL0')")
        tuner, gains = struct.unpack(">II", header[4:])
        for command, value, what in ((0x02, rate, "rate"), (0x01, center, "center")):
            if value is None:
                continue
            if not 0 < round(value) < 1 << 32:
                raise RecordingError(f"{path}: rtl_tcp takes {what}= from 1 to 2**32-1 Hz, got {value:g}", what)
            sock.sendall(struct.pack(">BI", command, round(value)))
    except BaseException:
        sock.close()
        raise
    return _Socket(sock), {"tuner": TUNERS.get(tuner, f"type {tuner}"), "gain_count": gains}


def open_stream(
    path: str, format: str | None = None, rate: float | None = None, center: float | None = None, timeout: float = 10.0
) -> Stream:
    """Open a stream for one pass (see :mod:`kvaro.io.stream`).

    Parameters
    ----------
    path : str
        ``-`` (standard input), a FIFO or pipe path (``/dev/stdin``, ``/dev/fd/N``),
        ``zmq+tcp://HOST:PORT`` or ``rtl_tcp://HOST:PORT``.
    format : str, optional
        The samples' storage format, one of :data:`kvaro.io.FORMATS`; needed unless the path's
        extension tells it (rtl_tcp: cu8, the only one it takes).
    rate : float
        Sample rate in Hz, > 0; needed (rtl_tcp: also sent to the server).
    center : float, optional
        Centre frequency in Hz (rtl_tcp: also sent to the server).
    timeout : float, optional
        Seconds to wait for an rtl_tcp server to answer.

    Returns
    -------
    Stream
        The stream, open; close it, or use it in a with-block.

    Raises
    ------
    RecordingError
        No format or rate, an address that is not HOST:PORT, a server that is not rtl_tcp, or
        pyzmq missing for ZeroMQ; ``argument`` names the keyword argument at fault, if one is.
    OSError
        The path or the server cannot be opened, naming it.
    """
    rate = _positive(rate, "rate", path)
    center = _positive(center, "center", path)
    rtl = path.startswith(RTL_TCP)
    fmt = _stream_format(path, format, "cu8" if rtl else None)
    if rate is None:
        raise RecordingError(f"{path}: a stream holds no sample rate: pass rate= (in Hz)", "rate")
    details: dict[str, Any] = {}
    source: _Bytes
    if rtl:
        source, details = _open_rtl_tcp(path, fmt, rate, center, timeout)
        kind = "rtl_tcp"
    elif path.startswith(ZMQ):
        source, kind = _open_zmq(path, fmt), "zmq"
    elif path == "-":
        source, kind = _Descriptor(sys.stdin.fileno(), owned=False), "pipe"
    else:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError as exc:
            raise OSError(exc.errno, f"cannot open the stream ({exc.strerror})", path) from None
        source, kind = _Descriptor(fd, owned=True), "pipe"
    return Stream(source, path, fmt, rate, center, kind, details)
