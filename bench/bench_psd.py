"""Spectrum averaging: kvaro.spectral.PSD against scipy.signal.welch on the same capture.

Folds 2**22 complex64 samples into a mean-mode spectrum with a Hann window of n samples, no
overlap and no detrending (reset, accumulate, read the two-sided power), and does the same with
scipy.signal.welch; both answers are compared before timing. The copy column sets the fold
against np.copyto of the same 2**22 samples. Goals at n = 1024: at least 3x scipy's throughput and
50 % of a memory copy.

Run: python bench/bench_psd.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
from scipy import signal

from kvaro.spectral import PSD, hann_window

SAMPLES = 1 << 22
SIZES = (256, 1024, 4096)
QUICK_SIZES = (1024,)


def rows(quick: bool = False) -> list[_timing.Row]:
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(SAMPLES) + 1j * rng.standard_normal(SAMPLES)).astype(np.complex64)
    copy_target = np.empty_like(x)
    result = []
    for n in QUICK_SIZES if quick else SIZES:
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
        result.append(_timing.row_from("PSD fold", f"n={n}, 2^22 cf32", times, items=SAMPLES))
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
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
