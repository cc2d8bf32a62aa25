"""Repeated fixed-size transforms: kvaro.spectral.FFT and FFT2D against numpy.fft, scipy.fft and pyFFTW.

kvaro runs on measured plans: before timing, kvaro.tune measures the forward plans of every size
here (and the inverse one of the 1024-sample correlators of bench_detector) into the run's own
wisdom file (see _timing), as `kvaro tune` does for a user; later benchmarks of the same run
use them too. pyFFTW's
builders are made with FFTW_MEASURE too, so both sides run measured FFTW plans.

cf32 (complex64) and cf64 (complex128) for n = 64 ... 2^20 (every power of two), ci16 (int16
I/Q, scaled by 1/32768 into complex64) at three sizes, the out= forms at three sizes, and 2-D
complex64 / complex128 transforms of 256x256 and 1024x1024. Python call overhead is included
on every side, as a user would see it.

- numpy: np.fft.fft(x) (fft2 for 2-D), and np.fft.fft(x, out=out);
- scipy: scipy.fft.fft(x) (it has no out=);
- pyFFTW: a pyfftw.builders plan made once with FFTW_MEASURE, called as plan(x) (which returns
  the plan's own output array, so it allocates nothing) and plan(x, out);
- ci16: the references convert and scale with one np.multiply into float32, then transform
  (pyFFTW converts straight into its plan's input array); kvaro's execute_ci16 has no out=.
- out= rows also time kvaro without out= and with out= by keyword, side by side (goal: out= costs
  no more than a fresh output).

Many rows ("rows"): 2^20 complex64 samples as rows of n = 16 ... 2^20, transformed along the last
axis in one call: kvaro FFT.execute_many_cf32 into a fixed out=, pyFFTW's builders.fft plan over
the same 2-D array (FFTW_MEASURE, its own output), numpy.fft.fft and scipy.fft.fft with axis=-1;
on one thread, and once more with THREADS threads on every side (kvaro nthreads=, pyFFTW threads=,
scipy workers=; numpy has no threads). kvaro.fft ("kvaro.fft"): kvaro.fft.fft against
scipy.fft.fft (and numpy) on 1-D input of every size, and on the 2-D rows with workers=THREADS.
Single precision at lengths off the 2-3-5 grid ("cf32 n=1000" ...) against pyFFTW.

Goals: every power of two 64 ... 2^20 at least as fast as pyFFTW MEASURE (cf32 and cf64), FFT2D
1024x1024 complex64 at least as fast as pyFFTW MEASURE, out= (positional and keyword) no slower
than a fresh output; many rows at least pyFFTW's builders at every n (one thread and THREADS);
kvaro.fft.fft at least scipy.fft.fft at every size and with workers on 2-D input; complex64
n = 1000, 1536, 100000 at least pyFFTW; FFT2D 1024x1024 complex64 on one thread at least 0.9x a
plain C program on one FFTW_PATIENT plan (bench/fft2d_fftw_patient.c, built with the system's
compiler; its planning is not timed).

Run: python bench/bench_fft.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
import scipy.fft

import kvaro.fft
from kvaro import tune
from kvaro.spectral import FFT, FFT2D

try:
    import pyfftw
    import pyfftw.builders
except ImportError:  # the pyFFTW column is left out
    pyfftw = None

SIZES = tuple(2**k for k in range(6, 21))
QUICK_SIZES = (64, 1024, 65536, 2**20)
OUT_SIZES = (16, 1024, 65536)
CI16_SIZES = (256, 4096, 65536)
SHAPES = ((256, 256), (1024, 1024))
ROW_SIZES = tuple(2**k for k in range(4, 21))
QUICK_ROW_SIZES = (16, 256, 4096, 2**20)
ROW_SAMPLES = 2**20
THREADS = 8
ODD_SIZES = (1000, 1536, 100000)
CI16_SCALE = np.float32(1 / 32768)


def _plan(shape, dtype):
    build = pyfftw.builders.fft if len(shape) == 1 else pyfftw.builders.fft2
    return build(pyfftw.empty_aligned(shape, dtype), planner_effort="FFTW_MEASURE", threads=1)


def _check(contenders: dict[str, Callable[[], np.ndarray]], expected: np.ndarray) -> None:
    """Every contender computes the same transform before any is timed."""
    scale = float(np.max(np.abs(expected)))
    for name, fn in contenders.items():
        got = np.asarray(fn()).reshape(expected.shape)
        if np.max(np.abs(got - expected)) > 1e-3 * scale:
            raise AssertionError(f"{name} disagrees with the reference transform")


def _noise(rng, shape, dtype):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


def _float_rows(dtype, label: str, method: str, sizes, rng) -> list[_timing.Row]:
    out_rows = []
    for n in sizes:
        x = _noise(rng, n, dtype)
        execute = getattr(FFT(n=n), method)
        plain = {"kvaro": lambda: execute(x), "numpy": lambda: np.fft.fft(x), "scipy": lambda: scipy.fft.fft(x)}
        if pyfftw is not None:
            plan = _plan((n,), dtype)
            plain["pyFFTW"] = lambda: plan(x)
        _check(plain, np.fft.fft(x.astype(np.complex128)))
        out_rows.append(_timing.row_from("FFT", f"{label} n={n}", _timing.compare(plain)))
    return out_rows


def _out_rows(sizes, rng) -> list[_timing.Row]:
    out_rows = []
    for n in sizes:
        x = _noise(rng, n, np.complex64)
        execute = FFT(n=n).execute_cf32
        out = np.empty(n, np.complex64)
        with_out = {
            "kvaro": lambda: execute(x, out),
            "numpy": lambda: np.fft.fft(x, out=out),
            "fresh": lambda: execute(x),
            "keyword": lambda: execute(x, out=out),
        }
        if pyfftw is not None:
            plan = _plan((n,), np.complex64)
            aligned_out = pyfftw.empty_aligned(n, np.complex64)
            with_out["pyFFTW"] = lambda: plan(x, aligned_out)
        _check(with_out, np.fft.fft(x.astype(np.complex128)))
        times = _timing.compare(with_out)
        # The table shows the columns; the goal also reads kvaro's own fresh and keyword times.
        out_rows.append(_timing.Row("FFT", f"cf32 n={n} out=", times.pop("kvaro"), times))
    return out_rows


def _ci16_rows(sizes, rng) -> list[_timing.Row]:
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
            plan = _plan((n,), np.complex64)
            staging = plan.input_array.view(np.float32)

            def pyfftw_ci16():
                np.multiply(iq, CI16_SCALE, out=staging)
                return plan()

            contenders["pyFFTW"] = pyfftw_ci16
        _check(contenders, expected)
        out_rows.append(_timing.row_from("FFT", f"ci16 n={n}", _timing.compare(contenders)))
    return out_rows


#: Median seconds of one transform of bench/fft2d_fftw_patient.c (FFTW PATIENT, one thread, in C), by shape.
C_PATIENT: dict[tuple[int, int], float] = {}


def _c_patient(shape: tuple[int, int], repeats: int = 21) -> float | None:
    """Median seconds of the C program's FFTW_PATIENT 2-D transform of ``shape``; None without a compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        exe = os.path.join(folder, "fft2d_fftw_patient")
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fft2d_fftw_patient.c")
        subprocess.run([cc, "-O3", "-march=native", "-o", exe, src, "-lfftw3f", "-lm"], check=True)
        argv = [exe, str(shape[0]), str(shape[1]), str(repeats)]
        done = subprocess.run(argv, capture_output=True, text=True, check=True)
    return float(done.stdout.split()[0])


def _rows_2d(shapes, rng) -> list[_timing.Row]:
    out_rows = []
    for dtype, label, method in ((np.complex64, "cf32", "execute_cf32"), (np.complex128, "cf64", "execute_cf64")):
        for shape in shapes:
            x = _noise(rng, shape, dtype)
            execute = getattr(FFT2D(*shape), method)
            contenders = {
                "kvaro": lambda: execute(x),
                "numpy": lambda: np.fft.fft2(x),
                "scipy": lambda: scipy.fft.fft2(x),
            }
            if pyfftw is not None:
                plan = _plan(shape, dtype)
                contenders["pyFFTW"] = lambda: plan(x)
            _check(contenders, np.fft.fft2(x.astype(np.complex128)))
            out_rows.append(_timing.row_from("FFT2D", f"{label} {shape[0]}x{shape[1]}", _timing.compare(contenders)))
            if label == "cf32" and shape == (1024, 1024):
                c_time = _c_patient(shape)
                if c_time is not None:
                    C_PATIENT[shape] = c_time
    return out_rows


def _many_plan(x, threads):
    return pyfftw.builders.fft(
        pyfftw.empty_aligned(x.shape, x.dtype), axis=-1, planner_effort="FFTW_MEASURE", threads=threads
    )


def _batched_rows(sizes, rng) -> list[_timing.Row]:
    out_rows = []
    for threads in (1, THREADS):
        for n in sizes:
            x = _noise(rng, (ROW_SAMPLES // n, n), np.complex64)
            out = np.empty_like(x)
            execute = FFT(n, -1, threads).execute_many_cf32
            contenders = {
                "kvaro": lambda: execute(x, out),
                "scipy": lambda: scipy.fft.fft(x, axis=-1, workers=threads),
            }
            if threads == 1:
                contenders["numpy"] = lambda: np.fft.fft(x, axis=-1)
            if pyfftw is not None:
                plan = _many_plan(x, threads)
                contenders["pyFFTW"] = lambda: plan(x)
            _check(contenders, np.fft.fft(x.astype(np.complex128), axis=-1))
            label = f"cf32 rows n={n}" + (f" x{threads} threads" if threads > 1 else "")
            out_rows.append(_timing.row_from("FFT", label, _timing.compare(contenders), items=x.size))
    return out_rows


def _module_rows(sizes, rng) -> list[_timing.Row]:
    out_rows = []
    for n in sizes:
        x = _noise(rng, n, np.complex64)
        contenders = {
            "kvaro": lambda: kvaro.fft.fft(x),
            "scipy": lambda: scipy.fft.fft(x),
            "numpy": lambda: np.fft.fft(x),
        }
        _check(contenders, np.fft.fft(x.astype(np.complex128)))
        out_rows.append(_timing.row_from("kvaro.fft", f"fft cf32 n={n}", _timing.compare(contenders)))
    for n in (64, 1024):
        x = _noise(rng, (ROW_SAMPLES // n, n), np.complex64)
        contenders = {
            "kvaro": lambda: kvaro.fft.fft(x, workers=THREADS),
            "scipy": lambda: scipy.fft.fft(x, workers=THREADS),
        }
        _check(contenders, np.fft.fft(x.astype(np.complex128), axis=-1))
        case = f"fft cf32 {x.shape[0]}x{n} workers={THREADS}"
        out_rows.append(_timing.row_from("kvaro.fft", case, _timing.compare(contenders), items=x.size))
    return out_rows


def rows(quick: bool = False) -> list[_timing.Row]:
    sizes = QUICK_SIZES if quick else SIZES
    # Measured plans for everything timed here, as `kvaro tune` would store them.
    path = tune.wisdom_info().path
    row_sizes = QUICK_ROW_SIZES if quick else ROW_SIZES
    tune.tune(
        list(sizes) + list(OUT_SIZES) + list(CI16_SIZES) + list(SHAPES) + list(row_sizes) + list(ODD_SIZES),
        signs=[-1],
        path=path,
    )
    tune.tune([1024], signs=[1], path=path)  # the inverse plan of the detectors' correlators
    rng = np.random.default_rng(0)
    return (
        _float_rows(np.complex64, "cf32", "execute_cf32", sizes, rng)
        + _float_rows(np.complex128, "cf64", "execute_cf64", sizes, rng)
        + _out_rows(OUT_SIZES, rng)
        + _ci16_rows(CI16_SIZES, rng)
        + _float_rows(np.complex64, "cf32", "execute_cf32", ODD_SIZES, rng)
        + _rows_2d(SHAPES, rng)
        + _batched_rows(row_sizes, rng)
        + _module_rows(sorted(set(sizes) | {16}), rng)
    )


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    if pyfftw is not None:
        plain = [
            r for r in result if r.bench == "FFT" and r.case.startswith(("cf32 n=", "cf64 n=")) and "out=" not in r.case
        ]
        slower = [f"{r.case} ({r.ratio('pyFFTW'):.2f}x)" for r in plain if r.ratio("pyFFTW") < 1.0]
        lines.append(
            f"goal FFT n = 64 ... 2^20 at least pyFFTW MEASURE speed: "
            f"{'met' if not slower else 'NOT met at ' + ', '.join(slower)}"
        )
        for r in result:
            if r.bench == "FFT2D" and r.case == "cf32 1024x1024":
                lines.append(
                    _timing.goal_line(
                        r, f"{r.ratio('pyFFTW'):.2f}x pyFFTW MEASURE, goal >= 1", r.ratio("pyFFTW") >= 1.0
                    )
                )
    for r in result:
        if r.bench == "FFT2D" and r.case == "cf32 1024x1024" and (1024, 1024) in C_PATIENT:
            c_time = C_PATIENT[(1024, 1024)]
            lines.append(
                _timing.goal_line(
                    r,
                    f"{c_time / r.kvaro:.2f}x FFTW PATIENT in C on one thread ({c_time * 1e3:.2f} ms, "
                    f"bench/fft2d_fftw_patient.c), goal >= 0.9",
                    c_time / r.kvaro >= 0.9,
                )
            )
    if pyfftw is not None:
        many = [r for r in result if r.bench == "FFT" and r.case.startswith("cf32 rows")]
        slower = [f"{r.case} ({r.ratio('pyFFTW'):.2f}x)" for r in many if r.ratio("pyFFTW") < 1.0]
        lines.append(
            f"goal many rows at least pyFFTW's builders: {'met' if not slower else 'NOT met at ' + ', '.join(slower)}"
        )
        odd = [r for r in result if r.bench == "FFT" and r.case in {f"cf32 n={n}" for n in ODD_SIZES}]
        for r in odd:
            lines.append(
                _timing.goal_line(r, f"{r.ratio('pyFFTW'):.2f}x pyFFTW MEASURE, goal >= 1", r.ratio("pyFFTW") >= 1)
            )
    module = [r for r in result if r.bench == "kvaro.fft"]
    slower = [f"{r.case} ({r.ratio('scipy'):.2f}x)" for r in module if r.ratio("scipy") < 1.0]
    lines.append(
        f"goal kvaro.fft.fft at least scipy.fft.fft: {'met' if not slower else 'NOT met at ' + ', '.join(slower)}"
    )
    for r in result:
        if "fresh" in r.refs:
            pos, kw = r.kvaro / r.refs["fresh"], r.refs["keyword"] / r.refs["fresh"]
            lines.append(
                _timing.goal_line(
                    r, f"out= costs {pos:.2f}x (keyword {kw:.2f}x) a fresh output, goal <= 1", pos <= 1.0 and kw <= 1.0
                )
            )
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
