"""Repeated fixed-size transforms: kvaro.spectral.FFT against numpy.fft, scipy.fft and pyFFTW.

cf32 (complex64), cf64 (complex128) and ci16 (int16 I/Q, scaled by 1/32768 into complex64),
n from 256 to 65536, without and with a caller's `out=` buffer. Python call overhead is
included on every side, as a user would see it.

- numpy: np.fft.fft(x), and np.fft.fft(x, out=out);
- scipy: scipy.fft.fft(x) (it has no out=);
- pyFFTW: a pyfftw.builders plan made once with FFTW_ESTIMATE, called as plan(x) (which returns
  the plan's own output array, so it allocates nothing) and plan(x, out);
- ci16: the references convert and scale with one np.multiply into float32, then transform
  (pyFFTW converts straight into its plan's input array); kvaro's execute_ci16 has no out=.

Run: python bench/bench_fft.py [--quick] [--markdown]
"""
from __future__ import annotations

import os
import sys
from typing import Callable, Dict, List

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread

import numpy as np
import scipy.fft

from kvaro.spectral import FFT

try:
    import pyfftw
    import pyfftw.builders
except ImportError:  # the pyFFTW column is left out
    pyfftw = None

SIZES = (256, 1024, 4096, 16384, 65536)
QUICK_SIZES = (256, 4096, 65536)
CI16_SCALE = np.float32(1 / 32768)


def _plan(n: int, dtype):
    return pyfftw.builders.fft(pyfftw.empty_aligned(n, dtype), planner_effort="FFTW_ESTIMATE", threads=1)


def _check(contenders: Dict[str, Callable[[], np.ndarray]], expected: np.ndarray) -> None:
    """Every contender computes the same transform before any is timed."""
    scale = float(np.max(np.abs(expected)))
    for name, fn in contenders.items():
        got = np.asarray(fn())
        if got.shape != expected.shape or np.max(np.abs(got - expected)) > 1e-3 * scale:
            raise AssertionError(f"{name} disagrees with the reference transform")


def _float_rows(dtype, label: str, method: str, sizes, rng) -> List[_timing.Row]:
    out_rows = []
    for n in sizes:
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dtype)
        expected = np.fft.fft(x.astype(np.complex128))
        execute = getattr(FFT(n=n), method)
        out = np.empty(n, dtype)
        plain = {"kvaro": lambda: execute(x), "numpy": lambda: np.fft.fft(x), "scipy": lambda: scipy.fft.fft(x)}
        with_out = {"kvaro": lambda: execute(x, out), "numpy": lambda: np.fft.fft(x, out=out)}
        if pyfftw is not None:
            plan = _plan(n, dtype)
            aligned_out = pyfftw.empty_aligned(n, dtype)
            plain["pyFFTW"] = lambda: plan(x)
            with_out["pyFFTW"] = lambda: plan(x, aligned_out)
        _check(plain, expected)
        _check(with_out, expected)
        out_rows.append(_timing.row_from("FFT", f"{label} n={n}", _timing.compare(plain)))
        out_rows.append(_timing.row_from("FFT", f"{label} n={n} out=", _timing.compare(with_out)))
    return out_rows


def _ci16_rows(sizes, rng) -> List[_timing.Row]:
    out_rows = []
    for n in sizes:
        iq = rng.integers(-32768, 32767, 2 * n).astype(np.int16)
        expected = np.fft.fft((iq[0::2] + 1j * iq[1::2]) / 32768)
        execute = FFT(n=n).execute_ci16

        def converted():
            return np.multiply(iq, CI16_SCALE, dtype=np.float32).view(np.complex64)

        contenders = {
            "kvaro": lambda: execute(iq),
            "numpy": lambda: np.fft.fft(converted()),
            "scipy": lambda: scipy.fft.fft(converted()),
        }
        if pyfftw is not None:
            plan = _plan(n, np.complex64)
            staging = plan.input_array.view(np.float32)

            def pyfftw_ci16():
                np.multiply(iq, CI16_SCALE, out=staging)
                return plan()

            contenders["pyFFTW"] = pyfftw_ci16
        _check(contenders, expected)
        out_rows.append(_timing.row_from("FFT", f"ci16 n={n}", _timing.compare(contenders)))
    return out_rows


def rows(quick: bool = False) -> List[_timing.Row]:
    sizes = QUICK_SIZES if quick else SIZES
    rng = np.random.default_rng(0)
    return (
        _float_rows(np.complex64, "cf32", "execute_cf32", sizes, rng)
        + _float_rows(np.complex128, "cf64", "execute_cf64", sizes, rng)
        + _ci16_rows(sizes, rng)
    )


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
