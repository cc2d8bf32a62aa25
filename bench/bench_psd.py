"""Spectrum averaging: kvaro.spectral.PSD against scipy.signal.welch on the same capture.

Folds 2**22 complex64 samples into a mean-mode spectrum with a Hann window of n samples, no
overlap and no detrending (reset, accumulate, read the two-sided power), and does the same with
scipy.signal.welch; both answers are compared before timing. The copy column sets the fold
against np.copyto of the same 2**22 samples. A plain C loop on FFTW (bench/psd_fftw_loop.c, built
here with the system compiler at -O3 -march=native, an FFTW_PATIENT plan) does the same window,
transform and power per frame into a double trace; kvaro's plans for the same lengths are tuned
patiently first (kvaro.tune.tune(patient=True), the run's own wisdom). Goals at n = 1024: at least
3x scipy's throughput, 50 % of a memory copy, and at least the C loop's speed.

Run: python bench/bench_psd.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
from scipy import signal

from kvaro import tune
from kvaro.spectral import PSD, hann_window

SAMPLES = 1 << 22
SIZES = (64, 256, 1024, 4096)
QUICK_SIZES = (1024,)


HERE = os.path.dirname(os.path.abspath(__file__))
#: Seconds per pass of the C loop, by n, from the last rows() (read by goals()).
C_LOOP: dict[int, float] = {}


def _c_loop(x: np.ndarray, w: np.ndarray, n: int, folder: str, repeats: int) -> float | None:
    """Median seconds of one pass of bench/psd_fftw_loop.c over x, or None without a compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    exe = os.path.join(folder, "psd_fftw_loop")
    if not os.path.exists(exe):
        src = os.path.join(HERE, "psd_fftw_loop.c")
        subprocess.run([cc, "-O3", "-march=native", "-o", exe, src, "-lfftw3f", "-lm"], check=True)
    samples, window = os.path.join(folder, "x.bin"), os.path.join(folder, f"w{n}.bin")
    if not os.path.exists(samples):
        x.tofile(samples)
    w.tofile(window)
    out = subprocess.run([exe, str(n), samples, window, str(repeats)], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[0])


def rows(quick: bool = False) -> list[_timing.Row]:
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(SAMPLES) + 1j * rng.standard_normal(SAMPLES)).astype(np.complex64)
    copy_target = np.empty_like(x)
    result = []
    sizes = QUICK_SIZES if quick else SIZES
    tune.tune(list(sizes), signs=[-1], patient=True, path=tune.wisdom_info().path)
    folder = tempfile.mkdtemp(prefix="kvaro-psd-c-")
    for n in sizes:
        psd = PSD(n=n, fs=1.0, window="hann")
        w = np.zeros(n, np.float32)
        hann_window(w)
        window = w.astype(np.float64)

        def kvaro_fold():
            psd.reset()
            psd.accumulate(x)
            return psd.power_twosided()

        def scipy_fold():
            return signal.welch(
                x,
                fs=1.0,
                window=window,
                nperseg=n,
                noverlap=0,
                detrend=False,
                return_onesided=False,
                scaling="spectrum",
            )[1]

        # Same answer first (welch's spectrum starts at DC; kvaro's is DC-centred).
        np.testing.assert_allclose(kvaro_fold(), np.fft.fftshift(scipy_fold()), rtol=1e-3)
        times = _timing.compare({"kvaro": kvaro_fold, "scipy": scipy_fold, "copy": lambda: np.copyto(copy_target, x)})
        c_loop = _c_loop(x, w, n, folder, 5 if quick else 11)
        if c_loop is not None:
            C_LOOP[n] = c_loop
        result.append(_timing.row_from("PSD fold", f"n={n}, 2^22 cf32", times, items=SAMPLES))
    shutil.rmtree(folder, ignore_errors=True)
    return result


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        if r.case.startswith("n=1024,"):
            lines.append(
                _timing.goal_line(r, f"{r.ratio('scipy'):.1f}x scipy.signal.welch, goal >= 3x", r.ratio("scipy") >= 3)
            )
            lines.append(
                _timing.goal_line(r, f"{r.ratio('copy'):.0%} of a memory copy, goal >= 50%", r.ratio("copy") >= 0.5)
            )
            if 1024 in C_LOOP:
                ratio = C_LOOP[1024] / r.kvaro
                what = (
                    f"{ratio:.2f}x a plain C loop on FFTW PATIENT ({SAMPLES / C_LOOP[1024] / 1e6:.0f} MS/s), goal >= 1"
                )
                lines.append(_timing.goal_line(r, what, ratio >= 1.0))
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
