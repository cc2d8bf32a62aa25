"""Spectrum averaging throughput: kvaro.spectral.PSD against scipy.signal.welch.

Folds the same complex64 capture (2**22 samples by default) into a mean-mode spectrum with a
Hann window of n samples, no overlap and no detrending, and prints the median time of each,
the throughput in Msamples/s and kvaro's speed-up (a ratio above 1 means kvaro is faster).
Python call overhead is included on both sides. The goal is a speed-up of at least 3.
"""
from __future__ import annotations

import argparse
import timeit

import numpy as np
from scipy import signal

from kvaro.spectral import PSD, hann_window


def median_time(fn, repeat=7, min_time=0.2):
    number = 1
    while timeit.timeit(fn, number=number) < min_time:
        number *= 2
    return float(np.median(timeit.repeat(fn, number=number, repeat=repeat))) / number


def rows(n_samples, sizes):
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(n_samples) + 1j * rng.standard_normal(n_samples)).astype(np.complex64)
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
            return signal.welch(x, fs=1.0, window=window, nperseg=n, noverlap=0, detrend=False,
                                return_onesided=False, scaling="spectrum")[1]

        # Same answer first, then time.
        ref = np.fft.fftshift(scipy_fold())
        np.testing.assert_allclose(kvaro_fold(), ref, rtol=1e-3)
        yield n, median_time(kvaro_fold), median_time(scipy_fold)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=2**22)
    parser.add_argument("--sizes", type=int, nargs="*", default=[1024, 256, 4096])
    args = parser.parse_args()
    print(f"PSD fold of {args.samples} complex64 samples, mean mode, Hann, no overlap")
    print(f"{'n':>6} {'kvaro ms':>9} {'scipy ms':>9} {'kvaro Ms/s':>11} {'scipy Ms/s':>11} {'x scipy':>8}")
    for n, t_kv, t_sp in rows(args.samples, args.sizes):
        print(f"{n:6d} {t_kv * 1e3:9.2f} {t_sp * 1e3:9.2f} {args.samples / t_kv / 1e6:11.1f}"
              f" {args.samples / t_sp / 1e6:11.1f} {t_sp / t_kv:8.2f}")


if __name__ == "__main__":
    main()
