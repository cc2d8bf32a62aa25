"""kvaro.gnuradio.agc in a flowgraph: the output and the published gain of kvaro.measure's AGC."""

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import numpy as np
import pytest
from flowgraph import complex_noise, run_flowgraph

import kvaro.gnuradio as kg
from kvaro import measure
from kvaro.agc import AGC


@pytest.fixture
def stepped(rng):
    x = complex_noise(rng, 250_003, 0.05)  # not a whole number of loop blocks
    x[60_000:] *= 20  # +26 dB
    x[170_000:] *= 0.01  # -40 dB
    return x


def measured(x, **kw):
    out = []
    acc = measure.AgcAccumulator(sink=out.append, **kw)
    for i in range(0, x.size, measure.CHUNK):
        acc.push(x[i : i + measure.CHUNK])
    return np.concatenate(out), acc.result()


@pytest.mark.parametrize("publish", ["tags", "messages", "both", "none"])
def test_output_and_gain_are_those_of_measure(stepped, publish):
    blk = kg.agc(loop_bw=0.004, samp_rate=2e6, publish=publish, report_every=50, label="rx")
    run = run_flowgraph(blk, [stepped], port="gain")
    y, res = measured(stepped, loop_bw=0.004, trace_decim=50, rate=2e6)
    assert np.array_equal(run.out, y)
    inside = res.sample < y.size  # the update after the last block tags a sample still to come
    want_tags = [
        (int(s), {"gain_db": float(g), "level_db": float(lvl)})
        for s, g, lvl in zip(res.sample[inside], res.gain_db[inside], res.level_db[inside], strict=True)
    ]
    assert run.tagged("kvaro_agc") == (want_tags if publish in ("tags", "both") else [])
    if publish in ("messages", "both"):
        assert {m["label"] for m in run.published()} == {"rx"}
        got = {k: np.concatenate([np.asarray(m[k]) for m in run.published()]) for k in ("sample", "time_s", "gain_db")}
        assert np.array_equal(got["sample"], res.sample)
        assert np.array_equal(got["time_s"], res.time)
        assert np.array_equal(got["gain_db"], res.gain_db.astype(np.float64))
    else:
        assert run.published() == []
    summary = blk.summary()
    assert (summary["samples_in"], summary["samples_out"], summary["samples_waiting"]) == (stepped.size, y.size, 3)
    assert summary["gain_db"] == res.final_gain_db
    # Levelled: the output sits at the target (0 dB) once the loop has settled after each step.
    for lo, hi in ((40_000, 60_000), (150_000, 170_000), (230_000, 250_000)):
        assert 10 * np.log10(np.mean(np.abs(y[lo:hi]) ** 2)) == pytest.approx(0.0, abs=0.5)


def test_parameters_change_between_runs_and_the_loop_goes_on(stepped):
    cut = 100_005  # the last 5 samples of the first run wait for the next block
    blk = kg.agc(publish="none")

    def retune(_):
        blk.set_ref_db(-10.0)
        blk.set_loop_bw(0.01)
        blk.set_alpha(0.1)
        blk.set_clip_db(3.0)

    run = run_flowgraph(blk, [stepped[:cut], stepped[cut:]], between=retune)
    a = AGC()
    first = a.steps(stepped[:100_000])
    a.ref_db, a.loop_bw, a.alpha, a.clip_db = -10.0, 0.01, 0.1, 3.0
    whole = stepped.size - stepped.size % 8
    second = np.concatenate([a.steps(stepped[i : min(i + 32_768, whole)]) for i in range(100_000, whole, 32_768)])
    assert [d.size for d in run.data] == [100_000, whole - 100_000]
    assert np.array_equal(run.out, np.concatenate([first, second]))
    assert np.max(np.abs(second.real)) <= 10 ** (3.0 / 20)  # clipped at the new level
    assert blk.gain_db == a.gain_db


@pytest.mark.parametrize(
    "kwargs, words",
    [
        (dict(decim=0), "decim"),
        (dict(report_every=0), "report_every"),
        (dict(samp_rate=0), "samp_rate"),
        (dict(publish="log"), "publish"),
    ],
)
def test_refused_arguments(kwargs, words):
    with pytest.raises(ValueError, match=words):
        kg.agc(**kwargs)


@pytest.mark.parametrize("decim", [8, 3])
def test_output_does_not_depend_on_how_the_stream_is_cut(stepped, decim):
    # Whole loop blocks only, whatever GNU Radio hands over: one AGC call over all of them gives
    # the same output (decim 3 does not divide the 2**15 samples of one call).
    blk = kg.agc(decim=decim, publish="none")
    run = run_flowgraph(blk, [stepped[:77_777], stepped[77_777:]])
    whole = stepped.size - stepped.size % decim
    a = AGC()
    a.decim = decim
    assert np.array_equal(run.out, a.steps(stepped[:whole]))
