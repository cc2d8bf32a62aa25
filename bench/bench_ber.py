"""kvaro.ber benchmarks: scoring against the same scoring vectorised in numpy, alignment at the
default span, and interval computation against scipy.stats. Prints ratios; not a test."""
import math
import sys
import time

import numpy as np

from kvaro.ber import BerMeter

try:
    from scipy import stats
except ImportError:  # the interval comparison needs scipy
    stats = None


def best_of(fn, repeat=7, number=1):
    """Median wall time of `number` calls, over `repeat` runs."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t) / number)
    return float(np.median(times))


def capture(m, n, esn0_db, seed=1):
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, m, n).astype(np.uint8)
    theta0 = math.pi / 4 if m == 4 else 0.0
    rx = np.exp(1j * (2 * np.pi * truth / m + theta0))
    sigma = math.sqrt(10 ** (-esn0_db / 10) / 2)
    rx = rx + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return truth, rx.astype(np.complex64)


POPCOUNT = np.array([bin(v).count("1") for v in range(256)], np.int64)


def numpy_score(rx, truth, m, phase, marker):
    """The meter's scoring (hard decision, Gray bit count, marker skip) vectorised in numpy."""
    theta0 = math.pi / 4 if m == 4 else 0.0
    keep = np.ones(len(rx), bool)
    keep[:marker] = False
    z = rx[keep]
    t = truth[keep].astype(np.int64)
    x = (np.angle(z) - (theta0 + phase)) * (m / (2 * np.pi))
    d = (np.sign(x) * np.floor(np.abs(x) + 0.5)).astype(np.int64) % m
    errors = int(np.count_nonzero(d != t))
    bit_errors = int(POPCOUNT[(d ^ (d >> 1)) ^ (t ^ (t >> 1))].sum())
    return len(z), errors, bit_errors


def bench_scoring(n=1 << 22):
    print(f"scoring: {n} symbols per call")
    rows = []
    for m in (2, 4, 8):
        truth, rx = capture(m, n, 8.0)
        met = BerMeter(m=m)
        met.set_truth(truth)
        t_k = best_of(lambda: met.score(rx, 0, n))
        t_np = best_of(lambda: numpy_score(rx, truth, m, 0.0, 256), repeat=3)
        met.reset()
        met.score(rx, 0, n)
        assert (met.symbols, met.errors, met.bit_errors) == numpy_score(rx, truth, m, 0.0, 256)
        msym = n / t_k / 1e6
        rows.append((m, msym, t_np / t_k))
        print(f"  m={m}: kvaro {msym:7.1f} Msym/s   numpy {n / t_np / 1e6:6.1f} Msym/s   ratio {t_np / t_k:5.1f}x"
              f"   (goal >= 10x and >= 50 Msym/s)")
    return rows


def bench_alignment():
    print("alignment: marker 256, default span (401 lags)")
    truth, rx = capture(4, 20000, 3.0)
    met = BerMeter(m=4)
    met.set_truth(truth)
    for period, label in ((0, "single marker"), (2000, "period 2000")):
        t = best_of(lambda: met.align(rx, t0=500, period=period), repeat=5)
        occ = met.align_occurrences
        macs = 401 * occ * 256
        print(f"  {label:14s}: {t * 1e3:7.2f} ms  ({occ} occurrences, {macs / t / 1e9:5.2f} G complex MAC/s,"
              f" ok={met.align_ok})")


def bench_intervals():
    if stats is None:
        print("intervals: scipy not installed, skipped")
        return
    print("intervals: errors r, symbols N, conf 0.99")
    met = BerMeter()
    for r in (10, 200, 5000):
        n = 100 * r
        t_k = best_of(lambda: met.interval(r, n), repeat=7, number=20)

        def scipy_interval():
            stats.gamma.ppf(0.005, r) / n
            stats.gamma.isf(0.005, r) / n

        t_s = best_of(scipy_interval, repeat=7, number=20)
        print(f"  r={r:5d}: kvaro {t_k * 1e6:8.1f} us   scipy.stats {t_s * 1e6:8.1f} us   ratio {t_s / t_k:5.2f}x")


def main():
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    bench_scoring()
    bench_alignment()
    bench_intervals()


if __name__ == "__main__":
    main()
