"""kvaro reads what a real GNU Radio file_meta_sink writes, inline and detached: type, rate, the
centre of each segment (an rx_freq tag retunes) and every sample."""

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import numpy as np
import pmt
import pytest
from gnuradio import blocks, gr

from kvaro import io


@pytest.mark.parametrize("detached", [False, True])
def test_a_file_meta_sink_recording_reads_back(tmp_path, detached):
    x = (np.arange(3000) - 1j * np.arange(3000)).astype(np.complex64)
    retune = gr.tag_utils.python_to_tag((1200, pmt.intern("rx_freq"), pmt.from_double(434e6), pmt.intern("test")))
    extras = pmt.dict_add(pmt.make_dict(), pmt.intern("rx_freq"), pmt.from_double(433.92e6))
    path = str(tmp_path / "cap.dat")
    tb = gr.top_block()
    src = blocks.vector_source_c(x.tolist(), False, 1, [retune])
    sink = blocks.file_meta_sink(
        gr.sizeof_gr_complex, path, 2.4e6, 1, blocks.GR_FILE_FLOAT, True, 1000000, extras, detached
    )
    tb.connect(src, sink)
    tb.run()
    sink.close()
    with io.open(path) as rec:
        assert (rec.format, rec.rate, rec.center, rec.num_samples) == ("cf32_le", 2.4e6, 433.92e6, 3000)
        assert [(c.sample_start, c.center) for c in rec.segments] == [(0, 433.92e6), (1200, 434e6)]
        assert np.array_equal(rec.read(), x)
