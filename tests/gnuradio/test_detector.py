"""kvaro.gnuradio.detector in a flowgraph: the stream passes unchanged, each burst of
kvaro.measure.detect is tagged at its sample."""

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import numpy as np
import pmt
import pytest
from flowgraph import complex_noise, run_flowgraph
from gnuradio import blocks, gr

import kvaro.gnuradio as kg
from kvaro import measure, prbs

REF = (1.0 - 2.0 * prbs.bits("PRBS-7", 127)).astype(np.complex64)
HOP = 4096 - REF.size + 1  # of the default frame: kept lags of consecutive frames tile the stream


def with_bursts(rng, n, starts, burst=REF, scale=0.3):
    x = complex_noise(rng, n, scale)
    for s in starts:
        x[s : s + burst.size] += burst
    return x


# Bursts at the very start, across frame edges, two close but apart (also as bursts of two
# copies), and spread over more than the
# frames after which the block starts its accumulator over.
STARTS = [0, 5000, 5000 + 6 * REF.size, 3 * HOP - 60, 7 * HOP - 1, 123_457, 250_001, 390_000, 597_000]


def tag_values(ds, label=""):
    return [
        (
            d.sample,
            {"stat": d.stat, "peak": d.peak, "noise": d.noise, "label": label, "sample": d.sample, "time_s": d.time},
        )
        for d in ds
    ]


def check_pass_through(run, blk, x, want):
    out = run.out
    assert np.array_equal(out, x[: out.size])
    held = blk.summary()
    assert held["samples_out"] == out.size and held["samples_in"] == x.size
    assert 0 < held["samples_waiting"] == x.size - out.size <= 3 * blk.frame
    passed = [d for d in want.detections if d.sample < out.size]
    assert run.tagged("kvaro_detect") == tag_values(passed, blk.label)
    assert blk.detections() == want.detections
    assert held["provisional"] == [v for _, v in tag_values(want.detections[len(passed) :], blk.label)]
    return passed


@pytest.mark.parametrize(
    "dwell, noise, burst",
    [(1, "mean", REF), (1, "median", REF), (2, "mean", np.tile(REF, 2))],
    ids=["mean", "median", "dwell 2"],
)
def test_tags_are_the_detections_of_measure(rng, dwell, noise, burst):
    x = with_bursts(rng, 600_000, STARTS, burst)
    blk = kg.detector(REF, 8.0, dwell=dwell, noise=noise, samp_rate=1e6, label="pre")
    run = run_flowgraph(blk, [x], port="detections")
    want = measure.detect(x, REF, 8.0, dwell=dwell, noise=noise, rate=1e6)
    assert [d.sample for d in want.detections] == STARTS  # the oracle: where the bursts were put
    passed = check_pass_through(run, blk, x, want)
    tagged = [dict(v, tagged=True) for _, v in tag_values(passed, "pre")]
    assert run.published() == tagged


def test_state_survives_stop_and_start(rng):
    x = with_bursts(rng, 600_000, STARTS)
    blk = kg.detector(REF, 8.0)
    cut = 250_001 + 60  # inside a burst
    run = run_flowgraph(blk, [x[:cut], x[cut:]], port="detections")
    want = measure.detect(x, REF, 8.0)
    check_pass_through(run, blk, x, want)
    # The first stop's summary arrives once the message sink runs again.
    summary = [m for m in run.messages if m.get("event") == "summary"][0]
    assert summary["samples_in"] == cut and summary["samples_out"] < cut


def test_a_burst_found_after_its_samples_left_is_published_late(rng):
    # Copies of the reference closer together than its length make one long burst, reported at its
    # strongest copy (the first); it ends well after max_delay samples, so its start has been passed on.
    starts = list(range(20_000, 60_000, 100))
    x = with_bursts(rng, 150_000, starts)
    x[20_000 : 20_000 + REF.size] += REF  # the strongest
    blk = kg.detector(REF, 8.0, max_delay=10_000)
    run = run_flowgraph(blk, [x], port="detections")
    want = measure.detect(x, REF, 8.0)
    assert [d.sample for d in want.detections] == [20_000]
    assert blk.detections() == want.detections
    assert run.tagged("kvaro_detect") == []
    (late,) = run.published()
    assert late["tagged"] is False and late["sample"] == 20_000
    assert blk.summary()["late"] == 1
    assert np.array_equal(run.out, x[: run.out.size])


def test_upstream_tags_keep_their_samples(rng):
    x = with_bursts(rng, 100_000, [30_000])
    marks = []
    for offset in (0, 29_999, 64_000, 99_000):
        t = gr.tag_t()
        t.offset, t.key, t.value = offset, pmt.intern("mark"), pmt.from_long(offset)
        marks.append(t)
    tb = gr.top_block()
    blk = kg.detector(REF, 8.0)
    src, snk = blocks.vector_source_c(x, False, 1, marks), blocks.vector_sink_c()
    tb.connect(src, blk, snk)
    tb.start()
    tb.wait()
    out = len(snk.data())
    got = sorted((t.offset, pmt.symbol_to_string(t.key)) for t in snk.tags())
    assert got == sorted([(o, "mark") for o in (0, 29_999, 64_000, 99_000) if o < out] + [(30_000, "kvaro_detect")])


@pytest.mark.parametrize(
    "args, kwargs, words",
    [
        ((REF, 8.0), dict(max_delay=4096), "max_delay"),
        ((np.zeros(0, np.complex64), 8.0), {}, "empty"),
        ((REF, 8.0), dict(frame=100), "frame"),
        ((REF.real, 8.0), {}, None),
    ],
)
def test_refused_arguments(args, kwargs, words):
    if words is None:  # real samples are taken as complex with zero imaginary part, not refused
        assert kg.detector(*args, **kwargs).length == REF.size
        return
    with pytest.raises(ValueError, match=words):
        kg.detector(*args, **kwargs)
