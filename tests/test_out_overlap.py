"""`out=` sharing memory with the input: exact aliasing works in place, and any partial overlap
gives the result of separate buffers (the oracle: the same call on fresh copies)."""

import numpy as np
import pytest

from kvaro import agc, spectral

C64, C128, F32, F64 = np.complex64, np.complex128, np.float32, np.float64


def impulse(shape, dtype=C64):
    ref = np.zeros(shape, dtype)
    ref.flat[0] = 1
    return ref


def noise(n, dtype, seed=3):
    rng = np.random.default_rng(seed)
    v = rng.standard_normal(n) + (1j * rng.standard_normal(n) if np.dtype(dtype).kind == "c" else 0)
    return v.astype(dtype)


def psd_with_frames():
    p = spectral.PSD(n=16, fs=16.0)
    p.accumulate(noise(64, C64))
    return p


# name -> (make the object, call(obj, x, out), x dtype, x length, out dtype, out length)
METHODS = {
    "FFT.execute_cf32": (lambda: spectral.FFT(16), lambda o, x, out: o.execute_cf32(x, out=out), C64, 16, C64, 16),
    "FFT.execute_cf64": (lambda: spectral.FFT(16), lambda o, x, out: o.execute_cf64(x, out=out), C128, 16, C128, 16),
    "FFT.execute_inplace_cf32": (
        lambda: spectral.FFT(16, sign=1),
        lambda o, x, out: o.execute_inplace_cf32(x, out=out),
        C64,
        16,
        C64,
        16,
    ),
    "FFT2D.execute_cf32": (
        lambda: spectral.FFT2D(4, 4),
        lambda o, x, out: o.execute_cf32(x, out=out),
        C64,
        16,
        C64,
        16,
    ),
    "FFT2D.execute_inplace_cf64": (
        lambda: spectral.FFT2D(4, 4),
        lambda o, x, out: o.execute_inplace_cf64(x, out=out),
        C128,
        16,
        C128,
        16,
    ),
    "Corr.execute": (
        lambda: spectral.Corr(noise(16, C64, 9)),
        lambda o, x, out: o.execute(x, out=out),
        C64,
        16,
        C64,
        16,
    ),
    "Corr.execute n_out": (
        lambda: spectral.Corr(noise(8, C64, 9), n_out=16),
        lambda o, x, out: o.execute(x, out=out),
        C64,
        8,
        C64,
        16,
    ),
    "Corr2D.execute": (
        lambda: spectral.Corr2D(noise(16, C64, 9).reshape(4, 4)),
        lambda o, x, out: o.execute(x, out=out),
        C64,
        16,
        C64,
        16,
    ),
    "PSD.band_power": (psd_with_frames, lambda o, x, out: o.band_power(x, out=out), F64, 6, F32, 6),
    "AGC.steps": (lambda: agc.AGC(loop_bw=0.05), lambda o, x, out: o.steps(x, out=out), C64, 64, C64, 64),
}


def shared(x_dtype, x_len, out_dtype, out_len, x_at, out_at):
    """x and out as views of one byte buffer, starting x_at and out_at bytes in."""
    size = max(x_at + x_len * np.dtype(x_dtype).itemsize, out_at + out_len * np.dtype(out_dtype).itemsize)
    raw = np.zeros(size + 16, np.uint8)
    x = raw[x_at : x_at + x_len * np.dtype(x_dtype).itemsize].view(x_dtype)
    out = raw[out_at : out_at + out_len * np.dtype(out_dtype).itemsize].view(out_dtype)
    return x, out


def values_for(name, x_dtype, x_len):
    if name == "PSD.band_power":
        return np.array([-4, -1, -2, 2, 0, 6], x_dtype)  # three (lo, hi) bands in Hz
    return noise(x_len, x_dtype)


# Byte offsets of x and out in the shared buffer, in units of the input's element size.
PLACEMENTS = {
    "out one element ahead": (0, 1),
    "out one element behind": (1, 0),
    "out half-way in": (0, 8),
    "exactly the same": (0, 0),
}


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("name", METHODS)
def test_overlapping_out_gives_the_separate_result(name, placement):
    make, call, x_dtype, x_len, out_dtype, out_len = METHODS[name]
    step = np.dtype(x_dtype).itemsize
    x_at, out_at = (k * step for k in PLACEMENTS[placement])
    x, out = shared(x_dtype, x_len, out_dtype, out_len, x_at, out_at)
    x[:] = values_for(name, x_dtype, x_len)
    expected = call(make(), x.copy(), np.empty(out_len, out_dtype))
    got = call(make(), x, out)
    np.testing.assert_array_equal(got, expected)
    assert np.shares_memory(got, out)


def test_audit_case_agc_steps_one_sample_ahead():
    buf = (noise(65, C64) * 3).astype(C64)
    expected = agc.AGC().steps(buf[:64].copy())
    np.testing.assert_array_equal(agc.AGC().steps(buf[:64], out=buf[1:65]), expected)
