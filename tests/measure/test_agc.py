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


@pytest.mark.parametrize("whole", [True, False], ids=["one push", "random chunks"])
@pytest.mark.parametrize("decim", [1, 3, 7, 8, 40_000])
def test_agc_output_and_trace_do_not_depend_on_the_chunking(rng, decim, whole):
    from kvaro.agc import AGC

    n = 100_003  # past several internal calls, and not a multiple of any decim here
    x = (np.where(np.arange(n) < 45_000, 3.0, 0.2) * np.exp(0.01j * np.pi * np.arange(n))).astype(np.complex64)
    out = []
    r = measure.AgcAccumulator(loop_bw=0.01, decim=decim, sink=out.append)
    for c in [x] if whole else random_chunks(rng, x):
        r.push(c)
    r.finish()
    ref = AGC(loop_bw=0.01)
    ref.decim = decim
    np.testing.assert_array_equal(np.concatenate(out), ref.steps(x))  # one call over everything
    got = r.result()
    assert got.final_gain_db == ref.gain_db
    updates = -(-n // decim)
    assert got.sample.shape == (updates,) and got.sample[-1] == n
    np.testing.assert_array_equal(got.sample[:-1], decim * np.arange(1, updates))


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
