"""kvaro.ber: scoring against the same scoring vectorised in numpy (and against a memory copy of
the received symbols), alignment at the default span against the same lag scan vectorised in
numpy, and interval computation against scipy.stats.

- scoring: BerMeter.score over 2**22 symbols (hard decision, Gray bit count, marker skip), the
  counts checked equal to the numpy version's; goal at least 10x numpy and 50 Msymbols/s;
- alignment: BerMeter.align with a 256-symbol marker over 401 lags, against a numpy gather of
  the same correlations, the same peak and noise rule and scipy's chi-square gate;
- intervals: BerMeter.interval against the two scipy.stats.gamma quantiles it stands for.

Run: python bench/bench_ber.py [--quick] [--markdown]
"""

from __future__ import annotations

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
from scipy import stats

from kvaro.ber import BerMeter

SYMBOLS = 1 << 22
MARKER = 256
SPAN = 200
POPCOUNT = np.array([bin(v).count("1") for v in range(256)], np.int64)


def capture(m, n, esn0_db, seed=1):
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, m, n).astype(np.uint8)
    theta0 = math.pi / 4 if m == 4 else 0.0
    rx = np.exp(1j * (2 * np.pi * truth / m + theta0))
    sigma = math.sqrt(10 ** (-esn0_db / 10) / 2)
    rx = rx + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return truth, rx.astype(np.complex64)


def numpy_score(rx, truth, m, phase, marker):
    """The meter's scoring (hard decision, Gray bit count, marker skip) vectorised in numpy."""
    theta0 = math.pi / 4 if m == 4 else 0.0
    z = rx[marker:]
    t = truth[marker:].astype(np.int64)
    x = (np.angle(z) - (theta0 + phase)) * (m / (2 * np.pi))
    d = (np.sign(x) * np.floor(np.abs(x) + 0.5)).astype(np.int64) % m
    errors = int(np.count_nonzero(d != t))
    bit_errors = int(POPCOUNT[(d ^ (d >> 1)) ^ (t ^ (t >> 1))].sum())
    return len(z), errors, bit_errors


def numpy_align(rx, truth, m, t0, n_marker=MARKER, span=SPAN, pfa=1e-6):
    """Single-marker alignment: every lag's correlation with one gather, peak, noise over the lags
    more than 3 away, and the chi-square gate from scipy. Returns (lag, stat >= threshold)."""
    theta0 = math.pi / 4 if m == 4 else 0.0
    ref = np.exp(-1j * (2 * np.pi * truth[t0 : t0 + n_marker] / m + theta0))
    lags = np.arange(-span, span + 1)
    starts = t0 - lags
    usable = (starts >= 0) & (starts + n_marker <= len(rx))
    windows = rx.astype(np.complex128)[starts[usable, None] + np.arange(n_marker)]
    energy = np.abs(windows @ ref) ** 2
    peak = int(np.argmax(energy))
    off_peak = np.abs(np.arange(len(energy)) - peak) > 3
    noise = energy[off_peak].mean()
    stat = math.sqrt(2 * energy[peak] / noise)
    threshold = math.sqrt(stats.chi2.isf(pfa / (2 * span + 1), 2))
    return int(lags[usable][peak]), stat >= threshold


def scoring_rows(quick: bool) -> list[_timing.Row]:
    result = []
    for m in (4,) if quick else (2, 4, 8):
        truth, rx = capture(m, SYMBOLS, 8.0)
        met = BerMeter(m=m)
        met.set_truth(truth)
        met.score(rx, 0, SYMBOLS)
        marker = met.skipped  # never aligned: lag 0, phase 0, the default marker at the start
        assert (met.symbols, met.errors, met.bit_errors) == numpy_score(rx, truth, m, 0.0, marker), (
            "scoring disagrees with numpy"
        )
        copy_target = np.empty_like(rx)
        times = _timing.compare(
            {
                "kvaro": lambda: met.score(rx, 0, SYMBOLS),
                "numpy": lambda: numpy_score(rx, truth, m, 0.0, marker),
                "copy": lambda: np.copyto(copy_target, rx),
            }
        )
        result.append(_timing.row_from("BER scoring", f"{m}-PSK, 2^22 symbols", times, items=SYMBOLS, unit="sym"))
    return result


def alignment_row() -> _timing.Row:
    truth, rx = capture(4, 20000, 3.0)
    rx = np.roll(rx, -7)  # rx[i] carries truth[i + 7]
    met = BerMeter(m=4)
    met.set_truth(truth)
    t0 = 500
    assert met.align(rx, t0=t0) == 1 and numpy_align(rx, truth, 4, t0) == (met.lag, True)
    times = _timing.compare({"kvaro": lambda: met.align(rx, t0=t0), "numpy": lambda: numpy_align(rx, truth, 4, t0)})
    return _timing.row_from("BER alignment", "QPSK, marker 256, 401 lags", times)


def interval_rows(quick: bool) -> list[_timing.Row]:
    met = BerMeter()
    result = []
    for r in (200,) if quick else (10, 200, 5000):
        n = 100 * r
        tail = (1 - met.conf) / 2
        got = met.interval(r, n)
        assert math.isclose(got.lo, stats.gamma.ppf(tail, r) / n, rel_tol=1e-6)
        assert math.isclose(got.hi, stats.gamma.isf(tail, r) / n, rel_tol=1e-6)

        def scipy_interval():
            return stats.gamma.ppf(tail, r) / n, stats.gamma.isf(tail, r) / n

        times = _timing.compare({"kvaro": lambda: met.interval(r, n), "scipy": scipy_interval})
        result.append(_timing.row_from("BER interval", f"r={r}, conf 0.99", times))
    return result


def rows(quick: bool = False) -> list[_timing.Row]:
    return scoring_rows(quick) + [alignment_row()] + interval_rows(quick)


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        if r.bench == "BER scoring":
            rate = r.items / r.kvaro / 1e6
            lines.append(
                _timing.goal_line(
                    r,
                    f"{rate:.0f} Msym/s and {r.ratio('numpy'):.1f}x numpy, goal >= 50 Msym/s and >= 10x",
                    rate >= 50 and r.ratio("numpy") >= 10,
                )
            )
            if r.case.startswith("8-PSK"):
                lines.append(
                    _timing.goal_line(r, f"{r.ratio('copy'):.0%} of a memory copy, goal >= 40%", r.ratio("copy") >= 0.4)
                )
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
