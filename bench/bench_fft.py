"""Repeated fixed-size transforms: kvaro.spectral.FFT against numpy.fft and scipy.fft.

Prints the median time per call and kvaro's speed-up over each (a ratio above 1 means kvaro
is faster). Python call overhead is included on every side, as a user would see it.
"""
from __future__ import annotations

import argparse
import timeit

import numpy as np
import scipy.fft

from kvaro.spectral import FFT


def median_time(fn, repeat=7, min_time=0.05):
    number = 1
    while timeit.timeit(fn, number=number) < min_time:
        number *= 2
    return float(np.median(timeit.repeat(fn, number=number, repeat=repeat))) / number


def rows(sizes):
    rng = np.random.default_rng(0)
    for dtype, method in ((np.complex64, "execute_cf32"), (np.complex128, "execute_cf64")):
        for n in sizes:
            x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dtype)
            out = np.empty(n, dtype)
            engine = getattr(FFT(n=n), method)
            t_kv = median_time(lambda: engine(x))
            t_kv_out = median_time(lambda: engine(x, out))
            t_np = median_time(lambda: np.fft.fft(x))
            t_sp = median_time(lambda: scipy.fft.fft(x))
            yield np.dtype(dtype).name, n, t_kv, t_kv_out, t_np, t_sp
    for n in sizes:
        iq = rng.integers(-32768, 32767, 2 * n).astype(np.int16)
        engine = FFT(n=n).execute_ci16
        t_kv = median_time(lambda: engine(iq))
        t_np = median_time(lambda: np.fft.fft((iq[0::2] + 1j * iq[1::2]).astype(np.complex64) / 32768))
        t_sp = median_time(lambda: scipy.fft.fft(iq.astype(np.float32).view(np.complex64) / 32768))
        yield "ci16", n, t_kv, t_kv, t_np, t_sp


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", type=int, nargs="*", default=[256, 1024, 4096, 16384, 65536])
    args = parser.parse_args()
    print(f"{'format':>10} {'n':>7} {'kvaro us':>9} {'out= us':>9} {'numpy us':>9} {'scipy us':>9}"
          f" {'x numpy':>8} {'x scipy':>8}")
    for fmt, n, t_kv, t_out, t_np, t_sp in rows(args.sizes):
        best = min(t_kv, t_out)
        print(f"{fmt:>10} {n:7d} {t_kv * 1e6:9.2f} {t_out * 1e6:9.2f} {t_np * 1e6:9.2f} {t_sp * 1e6:9.2f}"
              f" {t_np / best:8.2f} {t_sp / best:8.2f}")


if __name__ == "__main__":
    main()
