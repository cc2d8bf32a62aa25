"""AGC.steps throughput at decim 8 against the same block AGC vectorised with numpy and against a
plain memory copy of the same data (the physical limit of a streaming pass).

Run: python bench/bench_agc.py [--n SAMPLES] [--repeat R]
Prints samples per second and the ratios; medians of the repeats.
"""

from __future__ import annotations

import argparse
import math
import statistics
import time

import numpy as np

from kvaro.agc import AGC
from kvaro.telemetry import Telemetry


def numpy_block_agc(x: np.ndarray, ref_db=0.0, loop_bw=0.0025, alpha=0.05, decim=8, clip_db=120.0) -> np.ndarray:
    """The block path with numpy: chunk work vectorised, the loop update per chunk in Python
    (library exp/log10 in place of the fast conversions)."""
    n = x.size
    out = np.empty_like(x)
    det = -math.expm1(decim * math.log1p(-alpha))
    loop = -math.expm1(decim * math.log1p(-4 * loop_bw))
    cl = np.float32(10 ** (clip_db / 20))
    ramp = np.arange(1, decim + 1, dtype=np.float64) / decim
    gain_db, p_avg, w = 0.0, 10 ** (ref_db / 10), 1.0
    for start in range(0, n, decim):
        chunk = x[start : start + decim]
        target = 10 ** (gain_db / 20)
        g = (w + (target - w) * ramp[: chunk.size]).astype(np.float32)
        y = chunk * g
        power = float(np.sum(y.real * y.real + y.imag * y.imag)) / chunk.size
        p_avg += det * (power - p_avg)
        gain_db += loop * (ref_db - 10 * math.log10(p_avg + 1e-30))
        out[start : start + decim].real = np.clip(y.real, -cl, cl)
        out[start : start + decim].imag = np.clip(y.imag, -cl, cl)
        w = target
    return out


def median_rate(fn, n: int, repeat: int) -> float:
    fn()  # warm-up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return n / statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1 << 22, help="samples per run")
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    n = args.n
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64) * np.float32(0.3)
    out = np.empty_like(x)

    agc = AGC()
    kvaro_rate = median_rate(lambda: agc.steps(x, out=out), n, args.repeat)
    inplace = x.copy()
    kvaro_inplace = median_rate(lambda: agc.steps(inplace, out=inplace), n, args.repeat)
    tlm = Telemetry(1 << 21)
    tagc = AGC()
    tagc.set_telemetry(tlm, "agc")

    def with_telemetry():
        tagc.steps(x, out=out)
        tlm.read()

    telemetry_rate = median_rate(with_telemetry, n, args.repeat)
    copy_rate = median_rate(lambda: np.copyto(out, x), n, args.repeat)
    small = x[: min(n, 1 << 16)]
    numpy_rate = median_rate(lambda: numpy_block_agc(small), small.size, max(3, args.repeat // 5))

    print(f"AGC.steps, decim 8, {n} complex64 samples, median of {args.repeat}")
    rows = [
        ("kvaro AGC.steps (separate out)", kvaro_rate),
        ("kvaro AGC.steps (in place)", kvaro_inplace),
        ("kvaro AGC.steps + telemetry read", telemetry_rate),
        ("numpy block AGC", numpy_rate),
        ("memory copy (np.copyto)", copy_rate),
    ]
    for name, rate in rows:
        print(f"  {name:34s} {rate / 1e6:10.1f} Msamples/s")
    print(f"  ratio kvaro / numpy        {kvaro_rate / numpy_rate:10.1f}x")
    print(f"  ratio kvaro / memory copy  {kvaro_rate / copy_rate:10.3f}")
    print(f"  goal 300 Msamples/s        {'met' if kvaro_rate >= 300e6 else 'not met'}")
    print("decim sweep (separate out):")
    for decim in (1, 4, 8, 16, 32, 64, 256):
        a = AGC()
        a.decim = decim
        rate = median_rate(lambda: a.steps(x, out=out), n, max(3, args.repeat // 3))
        print(f"  decim {decim:4d}  {rate / 1e6:8.1f} Msamples/s")


if __name__ == "__main__":
    main()
