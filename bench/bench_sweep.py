"""kvaro sweep: a 13-point QPSK waterfall (Es/N0 0 ... 12 dB) at 10^6 symbols per point, every
point scoring all of them (no error target), on 1, 2, 4 and 8 worker processes, side by side in one run.
Goal: the whole sweep in under a minute on this machine's cores. The rows give the rate per
point in symbols per second of the whole sweep, and the speed-up over one process ("serial").

Run: python bench/bench_sweep.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread

from kvaro import campaign

POINTS = list(range(13))


def _run(symbols: int, workers: int) -> float:
    rules = campaign.StopRules(target_errors=10**9, max_symbols=symbols)
    t0 = time.perf_counter()
    w = campaign.sweep(POINTS, rules=rules, workers=workers)
    elapsed = time.perf_counter() - t0
    assert all(p.stop == "max_symbols" for p in w.points)
    return elapsed


def rows(quick: bool = False) -> list[_timing.Row]:
    symbols = 10**5 if quick else 10**6
    _run(symbols // 10, 1)  # warm-up: plans, imports
    times = {w: _run(symbols, w) for w in (1, 2, 4, 8)}
    total = symbols * len(POINTS)
    return [
        _timing.Row(
            "sweep", f"13 points x {symbols:.0e} symbols, {w} worker process(es)", t, {"serial": times[1]}, total, "sym"
        )
        for w, t in times.items()
    ]


def goals(result: list[_timing.Row]) -> list[str]:
    return [
        _timing.goal_line(r, f"{r.kvaro:.2f} s for the sweep, goal < 60 s", r.kvaro < 60.0)
        for r in result
        if r.case.endswith(("8 worker process(es)", "1 worker process(es)"))
    ]


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
