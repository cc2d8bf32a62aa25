"""kvaro reads what a real GNU Radio ZMQ PUB Sink sends: with pass_tags off, every sample in
order (with a key too); with pass_tags on, the tags header is refused by name."""

import socket

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import numpy as np
import pytest
from gnuradio import blocks, gr

from kvaro.errors import RecordingError
from kvaro.io import open_stream

zeromq = pytest.importorskip("gnuradio.zeromq")
pytest.importorskip("zmq")

PERIOD = 5000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def publishing(pass_tags, key=""):
    """A running flowgraph: a repeating count 0 .. PERIOD-1 (I) and its negative (Q) to a PUB sink."""
    k = np.arange(PERIOD, dtype=np.float32)
    port = free_port()
    tb = gr.top_block()
    src = blocks.vector_source_c((k - 1j * k).astype(np.complex64).tolist(), True)
    throttle = blocks.throttle(gr.sizeof_gr_complex, 2e6)
    sink = zeromq.pub_sink(gr.sizeof_gr_complex, 1, f"tcp://127.0.0.1:{port}", 100, pass_tags, -1, key)
    tb.connect(src, throttle, sink)
    tb.start()
    return tb, f"zmq+tcp://127.0.0.1:{port}"


@pytest.mark.parametrize("key", ["", "iq"])
def test_every_sample_of_a_pub_sink_arrives_in_order(key):
    tb, address = publishing(False, key)
    try:
        with open_stream(address, format="cf32_le", rate=2e6) as s:
            got = np.concatenate([c.copy() for _, c in s.chunks(4096, stop=3 * PERIOD)])
    finally:
        tb.stop()
        tb.wait()
    k = (int(got[0].real) + np.arange(got.size)) % PERIOD
    np.testing.assert_array_equal(got, (k - 1j * k).astype(np.complex64))


def test_a_pub_sink_passing_tags_is_refused():
    tb, address = publishing(True)
    try:
        with open_stream(address, format="cf32_le", rate=2e6) as s, pytest.raises(RecordingError, match="pass_tags"):
            next(s.chunks(4096))
    finally:
        tb.stop()
        tb.wait()
