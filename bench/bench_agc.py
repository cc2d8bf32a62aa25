"""AGC.steps throughput at decim 8 against the same block AGC vectorised with numpy and against a
plain memory copy of the same data (the physical limit of a streaming pass). Goal: at least
300 Msamples/s on one core.

Rows: a separate output array, in place, and with telemetry attached (the read of the events
included). The numpy block AGC runs on a 2**16-sample slice (it is slow) and is compared per
sample. Run alone, the script also prints a decimation sweep.

Run: python bench/bench_agc.py [--quick] [--markdown]
"""

from __future__ import annotations

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np

from kvaro.agc import AGC
from kvaro.telemetry import Telemetry

SAMPLES = 1 << 22
NUMPY_SAMPLES = 1 << 16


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


def _capture(n: int) -> np.ndarray:
    rng = np.random.default_rng(1)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64) * np.float32(0.3)


def rows(quick: bool = False) -> list[_timing.Row]:
    x = _capture(SAMPLES)
    out = np.empty_like(x)
    inplace = x.copy()
    small = x[:NUMPY_SAMPLES]
    agc, agc_inplace, agc_tlm = AGC(), AGC(), AGC()
    tlm = Telemetry(1 << 21)
    agc_tlm.set_telemetry(tlm, "agc")

    def with_telemetry():
        agc_tlm.steps(x, out=out)
        tlm.read()

    # Same loop on both sides, to the precision of the fast exp/log conversions.
    np.testing.assert_allclose(AGC().steps(small), numpy_block_agc(small), rtol=2e-3)
    # The numpy AGC handles a slice; its time is scaled to the whole capture (it is linear in n).
    scale = SAMPLES / NUMPY_SAMPLES
    cases = [
        ("decim 8, out=", lambda: agc.steps(x, out=out)),
        ("decim 8, in place", lambda: agc_inplace.steps(inplace, out=inplace)),
    ]
    if not quick:
        cases.append(("decim 8, + telemetry read", with_telemetry))
    result = []
    for case, fn in cases:
        times = _timing.compare(
            {"kvaro": fn, "numpy": lambda: numpy_block_agc(small), "copy": lambda: np.copyto(out, x)}
        )
        times["numpy"] *= scale
        result.append(_timing.row_from("AGC.steps", f"{case}, 2^22 cf32", times, items=SAMPLES))
    return result


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        if r.case.startswith("decim 8, out="):
            rate = r.items / r.kvaro / 1e6
            lines.append(_timing.goal_line(r, f"{rate:.0f} MS/s, goal >= 300 MS/s", rate >= 300))
    return lines


def decim_sweep() -> None:
    x = _capture(SAMPLES)
    out = np.empty_like(x)
    print("\ndecimation sweep (separate out):")
    for decim in (1, 4, 8, 16, 32, 64, 256):
        a = AGC()
        a.decim = decim
        rate = SAMPLES / _timing.median_time(lambda: a.steps(x, out=out))
        print(f"  decim {decim:4d}  {rate / 1e6:8.1f} Msamples/s")


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
    if "--quick" not in sys.argv:
        decim_sweep()
