"""kvaro.io.stream against sources the tests serve themselves: a pipe, a ZeroMQ PUB socket on
127.0.0.1 sending raw samples as GNU Radio's ZMQ PUB sink does (pass_tags off: each message the
items' bytes; with a key, the key as a first part), and an rtl_tcp server (its 12-byte header,
then cu8). The samples read are held against the bytes sent."""

import contextlib
import os
import struct
import threading

import numpy as np
import pytest
from live_sources import Publisher, RtlTcpServer, counting, periodic

from kvaro.errors import RecordingError
from kvaro.io.stream import Stream, is_stream, open_stream

zmq = pytest.importorskip("zmq")


@pytest.fixture
def pipe_stream():
    """A stream on the read end of a pipe, and a function that writes bytes and closes it."""
    r, w = os.pipe()
    s = open_stream(f"/dev/fd/{r}", format="cf32_le", rate=1e6)
    os.close(r)

    def send(data):
        def write():
            with os.fdopen(w, "wb") as f, contextlib.suppress(BrokenPipeError):  # the reader stopped first
                f.write(data)

        threading.Thread(target=write, daemon=True).start()

    yield s, send
    s.close()


@pytest.mark.parametrize("size, overlap, reuse", [(1000, 0, False), (999, 37, True), (4096, 5, False), (1, 0, True)])
def test_chunks_of_a_pipe_are_the_samples_sent(size, overlap, reuse, pipe_stream):
    s, send = pipe_stream
    x = counting(10_001)
    send(x.tobytes())
    new = []
    for first, chunk in s.chunks(size, overlap=overlap, reuse=reuse):
        np.testing.assert_array_equal(chunk, x[first : first + chunk.size])
        lead = min(overlap, first)
        new.append(chunk[lead:].copy())
    np.testing.assert_array_equal(np.concatenate(new), x)
    assert (s.num_samples, s.stopped_by, s.trailing_bytes) == (10_001, "end", 0)


def test_start_and_stop_read_what_they_select_and_a_second_pass_is_refused(pipe_stream):
    s, send = pipe_stream
    x = counting(20_000)
    send(x.tobytes())
    got = np.concatenate([c.copy() for _, c in s.chunks(3000, start=1234, stop=9000)])
    np.testing.assert_array_equal(got, x[1234:9000])
    assert (s.samples_read, s.stopped_by) == (9000, "stop")
    np.testing.assert_array_equal(s.read(1234, 100), x[1234:1334])  # kept for figures
    with pytest.raises(RecordingError, match="keeps only the first samples"):
        s.read(0, 10)
    with pytest.raises(RecordingError, match="read once"):
        next(s.chunks(10))


def test_a_stream_is_told_from_a_file(tmp_path):
    f = tmp_path / "x.cf32"
    f.write_bytes(b"")
    fifo = tmp_path / "live"
    os.mkfifo(fifo)
    r, w = os.pipe()
    try:
        kinds = [is_stream(p) for p in ["-", "zmq+tcp://h:1", "rtl_tcp://h:1", str(fifo), f"/dev/fd/{r}"]]
        assert kinds == [True] * 5
        assert [is_stream(p) for p in [str(f), str(tmp_path), str(tmp_path / "none.cf32")]] == [False] * 3
    finally:
        os.close(r)
        os.close(w)


@pytest.mark.parametrize(
    "path, kwargs, words",
    [
        ("-", {"rate": 1e6}, "pass format="),
        ("-", {"format": "cf32_le"}, "pass rate="),
        ("zmq+tcp://127.0.0.1", {"format": "cf32_le", "rate": 1.0}, "HOST:PORT"),
        ("rtl_tcp://127.0.0.1:1234", {"format": "ci16_le", "rate": 1.0}, "rtl_tcp sends cu8"),
    ],
)
def test_what_a_stream_needs_is_asked_for(path, kwargs, words):
    with pytest.raises(RecordingError, match=words):
        open_stream(path, **kwargs)


# -- ZeroMQ


@pytest.mark.parametrize("key", [None, b"iq"])
def test_zmq_samples_arrive_whole_and_in_order(key):
    pub = Publisher(counting, key=key)
    try:
        with open_stream(f"zmq+tcp://127.0.0.1:{pub.port}", format="cf32_le", rate=1e6) as s:
            got = np.concatenate([c.copy() for _, c in s.chunks(2500, stop=12_000)])
    finally:
        pub.close()
    k0 = int(got[0].real)
    assert k0 % 1000 == 0  # from the start of a message
    np.testing.assert_array_equal(got, counting(12_000, k0))
    assert s.to_dict()["stream"] == {"source": "zmq", "samples_read": 12_000, "stopped_by": "stop", "trailing_bytes": 0}


def test_zmq_with_a_tags_header_is_refused():
    pub = Publisher(counting, header=b"\xf0\x5f\x01" + bytes(16))
    try:
        with (
            open_stream(f"zmq+tcp://127.0.0.1:{pub.port}", format="cf32_le", rate=1e6) as s,
            pytest.raises(RecordingError, match="pass_tags"),
        ):
            next(s.chunks(100))
    finally:
        pub.close()


# -- rtl_tcp


def test_rtl_tcp_tunes_the_server_then_reads_its_cu8():
    data = np.random.default_rng(2).integers(0, 256, 2 * 30_000, dtype=np.uint8)
    server = RtlTcpServer(data.tobytes(), commands=2)
    try:
        with open_stream(f"rtl_tcp://127.0.0.1:{server.port}", rate=2.4e6, center=433.92e6) as s:
            got = np.concatenate([c.copy() for _, c in s.chunks(4096)])
    finally:
        server.close()
    assert server.received == struct.pack(">BI", 2, 2_400_000) + struct.pack(">BI", 1, 433_920_000)
    f = data.astype(np.float32)
    want = ((f - np.float32(127.5)) * np.float32(1 / 127.5)).view(np.complex64)
    np.testing.assert_array_equal(got, want)
    assert s.to_dict()["stream"] == {
        "source": "rtl_tcp",
        "samples_read": 30_000,
        "stopped_by": "end",
        "trailing_bytes": 0,
        "tuner": "R820T",
        "gain_count": 29,
    }


def test_a_server_that_is_not_rtl_tcp_is_named():
    server = RtlTcpServer(b"", header=b"HTTP/1.1 400 Bad Request\r\n")
    try:
        with pytest.raises(RecordingError, match="not an rtl_tcp server"):
            open_stream(f"rtl_tcp://127.0.0.1:{server.port}", rate=1e6)
    finally:
        server.close()


def test_a_stream_is_a_measurement_source():
    from kvaro import measure

    x = periodic(8192, 0)

    class Bytes:  # the whole of it at once, then its end
        def __init__(self):
            self.left = memoryview(x.tobytes())

        def readinto(self, buf, interrupted):
            n = min(len(buf), len(self.left))
            buf[:n], self.left = self.left[:n], self.left[n:]
            return n

        def close(self):
            pass

    sp = measure.spectrum(Stream(Bytes(), "mem", "cf32_le", 8e3), nfft=64)
    assert sp.frames == (8192 - 64) // 32 + 1
    assert sp.freqs[np.argmax(sp.dbfs)] == pytest.approx(1e3)
