"""kvaro.measure.agc against the AGC run in one call, its SigMF output, and resumption."""

import numpy as np
import pytest
from conftest import random_chunks

from kvaro import measure

RATE = 2.0e6
CENTER = 915.0e6

# -- gain control ------------------------------------------------------------------------------


def test_agc_run_matches_the_agc_and_writes_its_output(rng, tmp_path):
    sigmf = pytest.importorskip("sigmf")
    from kvaro.agc import AGC

    n = 70_003
    x = (np.where(np.arange(n) < 30_000, 4.0, 0.25) * np.exp(0.02j * np.pi * np.arange(n))).astype(np.complex64)
    r = measure.agc(random_chunks(rng, x), out=str(tmp_path / "agc_out"), loop_bw=0.01, rate=RATE, center=CENTER)
    ref = AGC(loop_bw=0.01)
    y = ref.steps(x)  # one call: whole blocks of 8, then the last 3 samples
    assert r.final_gain_db == ref.gain_db and r.samples_out == n
    assert r.sample.shape == r.gain_db.shape == (n // 8 + 1,) and r.sample[-1] == n
    step = AGC(loop_bw=0.01)
    step.steps(x[: 8 * 100])
    assert r.gain_db[99] == np.float32(step.gain_db) and r.sample[99] == 800
    meta = sigmf.sigmffile.fromfile(r.out)
    np.testing.assert_array_equal(meta.read_samples(), y)
    assert meta.get_global_field("core:sample_rate") == RATE
    assert meta.get_captures()[0]["core:frequency"] == CENTER
    thin = measure.agc(x, loop_bw=0.01, trace_decim=5)
    np.testing.assert_array_equal(thin.gain_db, r.gain_db[4::5])


@pytest.mark.parametrize("decim", [7, 48, 40_000])  # none divides the accumulator's 2^15-sample calls
def test_agc_output_is_that_of_one_call_for_any_decim(rng, decim):
    """Whatever the chunks, the accumulator steps whole blocks: the output, the gain and the trace
    are those of one AGC call over the stream."""
    from kvaro.agc import AGC

    n = 90_001
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64) * np.float32(3.0)
    out = []
    acc = measure.AgcAccumulator(loop_bw=0.01, decim=decim, sink=out.append)
    for chunk in np.split(x, [41_000, 41_003, 41_010]):  # chunks longer than one call, and short ones
        acc.push(chunk)
    acc.finish()
    ref = AGC(loop_bw=0.01)
    ref.decim = decim
    np.testing.assert_array_equal(np.concatenate(out), ref.steps(x))  # whole blocks, then the rest
    r = acc.result()
    assert r.final_gain_db == ref.gain_db and r.sample.shape == (-(-n // decim),) and r.sample[-1] == n


def test_agc_resumes_exactly(rng):
    x = (rng.standard_normal(40_000) + 1j * rng.standard_normal(40_000)).astype(np.complex64)
    whole = measure.AgcAccumulator(loop_bw=0.02)
    whole.push(x)
    first = measure.AgcAccumulator(loop_bw=0.02)
    first.push(x[:9_999])
    resumed = measure.AgcAccumulator(loop_bw=0.02)
    resumed.set_state(first.get_state())
    resumed.push(x[9_999:])
    assert resumed.result().to_dict() == whole.result().to_dict()
