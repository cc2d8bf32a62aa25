"""Real GNU Radio flowgraphs around the kvaro blocks: a vector source, the block, vector and
message sinks, run with top_block start/wait.

GNU Radio's bindings live in the distribution's Python (``make test-gnuradio`` runs these tests
in a virtualenv on it); elsewhere the modules that import this one skip, unless
KVARO_REQUIRE_GNURADIO=1 says that GNU Radio must be there.
"""

import os
from dataclasses import dataclass, field

import numpy as np
import pytest

if os.environ.get("KVARO_REQUIRE_GNURADIO") != "1":
    pytest.importorskip("gnuradio.gr", reason="GNU Radio's Python bindings are not installed")

import pmt  # noqa: E402
from gnuradio import blocks, gr  # noqa: E402


@dataclass
class Run:
    """What the sinks of a flowgraph collected, over all its runs."""

    data: list = field(default_factory=list)  # output items of each run
    tags: list = field(default_factory=list)  # (offset in the whole output, key, value as Python) of each run
    messages: list = field(default_factory=list)  # message dicts, in arrival order

    @property
    def out(self):
        return np.concatenate(self.data) if self.data else np.empty(0)

    def tagged(self, key):
        return [(offset, value) for offset, k, value in self.tags if k == key]

    def published(self, stops=False):
        """The messages, without those a block publishes as it stops (``event`` "summary" or
        "stop"), unless ``stops``: GNU Radio delivers those only to receivers still running, so
        whether one of a flowgraph's last stop arrives depends on the order its threads end in."""
        return [m for m in self.messages if stops or m.get("event") not in ("summary", "stop")]


def _source(x, tags=()):
    """A vector source of ``x``; ``tags``: (offset, key, value) as Python, on the first part."""
    tags = [gr.tag_utils.python_to_tag((o, pmt.intern(k), pmt.to_pmt(v), pmt.intern("test"))) for o, k, v in tags]
    if x.dtype == np.uint8:
        return blocks.vector_source_b(x.tolist(), False, 1, tags)
    return blocks.vector_source_c(x, False, 1, tags)


def _sink(block):
    sig = block.output_signature()
    if sig.max_streams() == 0:
        return None
    size = sig.sizeof_stream_item(0)
    if size == gr.sizeof_gr_complex:
        return blocks.vector_sink_c()
    return blocks.vector_sink_f(size // gr.sizeof_float)


def run_flowgraph(block, parts, port=None, between=None, tags=()):
    """Run ``block`` in one top block over each array of ``parts`` in turn (stop, then start
    again between them, ``between(i)`` called before part i > 0), the first part carrying the
    stream ``tags`` ((offset, key, value) as Python); collect its stream output
    with its tags (offsets across all parts) and the messages of ``port``. The caller keeps
    ``block``: a Python block must outlive the flowgraph's threads."""
    tb = gr.top_block()
    src = _source(parts[0], tags)
    tb.connect(src, block)
    snk = _sink(block)
    if snk is not None:
        tb.connect(block, snk)
    dbg = None
    if port is not None:
        dbg = blocks.message_debug()
        tb.msg_connect(block, port, dbg, "store")
    run, written = Run(), 0
    for i, part in enumerate(parts):
        if i:
            if between is not None:
                between(i)
            src.set_data(part.tolist() if part.dtype == np.uint8 else part)
            if snk is not None:
                snk.reset()
        tb.start()
        tb.wait()
        if snk is not None:
            if isinstance(snk, blocks.vector_sink_f):
                data = np.array(snk.data(), np.float32).reshape(-1, block.output_signature().sizeof_stream_item(0) // 4)
            else:
                data = np.array(snk.data(), np.complex64)
            run.data.append(data)
            # The item counters start over with each start(): offsets are of this run's output.
            run.tags += [(written + t.offset, pmt.symbol_to_string(t.key), pmt.to_python(t.value)) for t in snk.tags()]
            written += data.shape[0]
    if dbg is not None:
        run.messages = [pmt.to_python(dbg.get_message(i)) for i in range(dbg.num_messages())]
    return run


def complex_noise(rng, n, scale=1.0):
    return ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * scale).astype(np.complex64)
