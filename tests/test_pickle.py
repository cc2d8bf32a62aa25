"""Pickling and copying: every type rebuilds from its construction arguments and its snapshot,
in this process or another, and carries on exactly as the original would have."""
import copy
import pickle
from concurrent.futures import ProcessPoolExecutor
import multiprocessing

import numpy as np
import pytest

from conftest import complex_noise
from kvaro import agc, spectral

C64 = np.complex64


def _ref(rng, shape):
    return complex_noise(rng, shape, C64)


# (make the object from rng, feed(obj, x) -> comparable result); the objects are fed once before
# being copied, so their evolving state is mid-stream.
CASES = {
    "FFT": (lambda r: spectral.FFT(256, +1), lambda o, x: o.execute_cf32(x[:256])),
    "FFT2D": (lambda r: spectral.FFT2D(16, 32, -1, 3), lambda o, x: o.execute_cf64(x[:512].astype(np.complex128))),
    "PSD kaiser": (lambda r: spectral.PSD(n=200, fs=2e6, window="kaiser", beta=7.5, pad=3, full_scale=2.0, bits=12,
                                           mode="exp", alpha=0.3),
                   lambda o, x: (o.accumulate(x), o.psd_db())[1]),
    "PSD maxhold": (lambda r: spectral.PSD(n=256, window="blackman-harris", mode="maxhold"),
                    lambda o, x: (o.accumulate(x), o.psd_db())[1]),
    "Corr": (lambda r: spectral.Corr(_ref(r, 96), dwell=3, n_out=256), lambda o, x: o.execute(x[:96])),
    "Corr2D": (lambda r: spectral.Corr2D(_ref(r, (4, 32)), dwell=2, nthreads=2, ny_out=6, nx_out=48),
               lambda o, x: o.execute(x[:128])),
    "Corr2D lag": (lambda r: spectral.Corr2D(np.pad(_ref(r, (1, 16)), ((0, 2), (0, 0))), col_out=5),
                   lambda o, x: o.execute(x[:48])),
    "CorrDetector": (lambda r: spectral.CorrDetector(_ref(r, 64), dwell=2, noise_lo=3, noise_hi=50,
                                                     noise_mode="median", threshold=1.5),
                     lambda o, x: (o.push(x[:300]), np.array(o.last_corr))),
    "CorrDetector2D": (lambda r: spectral.CorrDetector2D(_ref(r, (8, 8)), noise_mode="max", threshold=0.5),
                       lambda o, x: (o.push(x[:150]), np.array(o.last_corr))),
    "AGC": (lambda r: agc.AGC(ref_db=-3.0, loop_bw=0.01, alpha=0.2), lambda o, x: o.steps(x)),
}


def _same(a, b):
    if isinstance(a, tuple):
        return all(_same(p, q) for p, q in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.tobytes() == b.tobytes()
    return a == b


def _continue(blob, x):
    """In a worker process: unpickle, feed twice, return the results."""
    obj = pickle.loads(blob)
    feed = CASES[obj[0]][1]
    return feed(obj[1], x), feed(obj[1], x[::-1].copy())


@pytest.mark.parametrize("name", CASES)
def test_copies_continue_exactly(name, rng):
    make, feed = CASES[name]
    obj = make(rng)
    x = complex_noise(rng, 1024, C64)
    feed(obj, x)
    for how in (lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy, copy.copy):
        duplicate = how(obj)
        assert type(duplicate) is type(obj) and duplicate is not obj
        assert _same(feed(duplicate, x), feed(obj, x))
        assert _same(feed(duplicate, x[::-1].copy()), feed(obj, x[::-1].copy()))


def test_a_copy_continues_in_another_process(rng):
    x = complex_noise(rng, 1024, C64)
    sent = {}
    for name, (make, feed) in CASES.items():
        obj = make(rng)
        feed(obj, x)
        sent[name] = pickle.dumps((name, obj))
        here = copy.deepcopy(obj)
        sent[name] = (sent[name], feed(here, x), feed(here, x[::-1].copy()))
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        futures = {n: pool.submit(_continue, blob, x) for n, (blob, _, _) in sent.items()}
        for name, f in futures.items():
            got = f.result()
            assert _same(got[0], sent[name][1]) and _same(got[1], sent[name][2]), name


def test_refused_copies_say_why(rng):
    from kvaro.telemetry import Telemetry

    a = agc.AGC()
    a.set_telemetry(Telemetry(256), "a")
    with pytest.raises(TypeError, match="detach it first"):
        pickle.dumps(a)
    d = spectral.PSD(n=64)
    d.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        pickle.dumps(d)
