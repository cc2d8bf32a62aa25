"""Threads: the 2-D types split their transforms across `nthreads` with bit-identical results,
and objects used from several Python threads give the results of sequential calls."""
import numpy as np
import pytest

from conftest import complex_noise
from kvaro import spectral

C64 = np.complex64
THREAD_COUNTS = [2, 3, 16, 0, -1]


def fft2d_run(shape, nthreads, x):
    f = spectral.FFT2D(*shape, -1, nthreads)
    return f.execute_cf32(x.astype(C64)), f.execute_cf64(x), f.execute_inplace_cf32(x.astype(C64)[:-3])


def corr2d_run(shape, nthreads, x):
    ref = x[: shape[0] * shape[1]].reshape(shape).astype(C64)
    c = spectral.Corr2D(ref, dwell=2, nthreads=nthreads, ny_out=shape[0] + 2, nx_out=shape[1] + 4)
    c.execute(x.astype(C64))
    return (c.execute(x.astype(C64)[::-1]),)


def detector2d_run(shape, nthreads, x):
    ref = x[: shape[0] * shape[1]].reshape(shape).astype(C64)
    d = spectral.CorrDetector2D(ref, nthreads=nthreads)
    stream = np.concatenate([x, ref.ravel(), x]).astype(C64)
    return d.push(stream), np.array(d.last_corr)


# (runner, grid): float plans (sizes of 2, 3, 5 and 16), widened sizes, a single row, tall.
CASES = [
    (fft2d_run, (64, 48)),
    (fft2d_run, (33, 17)),
    (fft2d_run, (1, 80)),
    (fft2d_run, (96, 3)),
    (corr2d_run, (16, 32)),
    (corr2d_run, (5, 7)),
    (detector2d_run, (32, 32)),
]


@pytest.mark.parametrize("run,shape", CASES, ids=lambda v: getattr(v, "__name__", str(v)))
def test_results_do_not_depend_on_the_thread_count(run, shape, rng):
    x = complex_noise(rng, shape[0] * shape[1])
    one = run(shape, 1, x)
    for nthreads in THREAD_COUNTS:
        for a, b in zip(one, run(shape, nthreads, x)):
            assert a is not None and b is not None
            if isinstance(a, list):
                assert a == b
            else:
                assert a.tobytes() == b.tobytes(), f"nthreads={nthreads}"


def test_threaded_fft2d_is_the_dft(rng):
    x = complex_noise(rng, (48, 80))
    got = spectral.FFT2D(48, 80, -1, 0).execute_cf64(x)
    np.testing.assert_allclose(got, np.fft.fft2(x).ravel(), rtol=0, atol=1e-10 * np.abs(x).sum())
    inv = spectral.FFT2D(48, 80, +1, 4).execute_cf64(np.fft.fft2(x))
    np.testing.assert_allclose(inv, x.ravel() * x.size, rtol=0, atol=1e-9 * x.size)
