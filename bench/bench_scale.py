"""Every core and many processes: threads on independent objects, threaded 2-D transforms, and
one recording's spectrum on a local Dask cluster.

- PSD / CorrDetector x8 threads: eight Python threads, each feeding its own object 4 x 2^20 samples;
  "serial" is the same eight jobs one after another on one thread (the ratio is the speed-up);
- FFT2D 1024x1024 cf32, nthreads = cores: against scipy.fft.fft2(workers=cores) and against
  nthreads=1 ("serial");
- spectrum of one SigMF recording (2^28 samples, 2^24 with --quick) through kvaro.parallel on a
  local cluster of N worker processes, against kvaro.measure.spectrum in one pass in this
  process ("serial"); N = 1, 2, 4, 8 and the core count make the scaling table. The cluster is
  the one kvaro.parallel.cluster(N) starts, before the timing, as a user keeping one for several
  calls would. Beside them, the same spectrum in the same parts on threads of this process
  (kvaro.measure.spectrum(workers=N)), the one-machine alternative to the cluster.

Run: python bench/bench_scale.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import sys
import tempfile
import threading
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
import scipy.fft

from kvaro import io, measure, spectral

THREADS = 8
CORES = os.cpu_count() or 1
JOB = 1 << 20
ROUNDS = 4  # calls per thread and timed run, so starting the threads weighs little


def _in_threads(jobs: list[Callable[[], object]]) -> Callable[[], None]:
    def run() -> None:
        threads = [threading.Thread(target=j) for j in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return run


def _serial(jobs: list[Callable[[], object]]) -> Callable[[], None]:
    def run() -> None:
        for j in jobs:
            j()

    return run


def _threads_rows() -> list[_timing.Row]:
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(JOB) + 1j * rng.standard_normal(JOB)).astype(np.complex64)
    ref = x[:1024].copy()
    out = []
    for name, make, call in [
        ("PSD", lambda: spectral.PSD(n=4096), lambda o: o.accumulate(x)),
        ("CorrDetector", lambda: spectral.CorrDetector(ref, threshold=5.0), lambda o: o.push(x)),
    ]:
        objs = [make() for _ in range(THREADS)]
        jobs = [lambda o=o: [call(o) for _ in range(ROUNDS)] for o in objs]
        t = _timing.compare({"kvaro": _in_threads(jobs), "serial": _serial(jobs)})
        out.append(_timing.row_from("scale", f"{name} x{THREADS} threads", t, THREADS * ROUNDS * JOB))
    return out


def _fft2d_row() -> _timing.Row:
    rng = np.random.default_rng(2)
    x = (rng.standard_normal((1024, 1024)) + 1j * rng.standard_normal((1024, 1024))).astype(np.complex64)
    res = np.empty(x.size, np.complex64)
    many, one = spectral.FFT2D(1024, 1024, -1, 0), spectral.FFT2D(1024, 1024, -1, 1)
    t = _timing.compare(
        {
            "kvaro": lambda: many.execute_cf32(x, res),
            "scipy": lambda: scipy.fft.fft2(x, workers=CORES),
            "serial": lambda: one.execute_cf32(x, res),
        }
    )
    return _timing.row_from("scale", f"FFT2D 1024x1024 cf32, nthreads={CORES}", t, x.size)


def _dask_rows(quick: bool) -> list[_timing.Row]:
    try:
        import distributed  # noqa: F401  the cluster below needs it

        from kvaro import parallel
    except ImportError:
        return []
    n = 1 << (24 if quick else 28)
    counts = sorted({1, 2, 4, 8, CORES} if not quick else {2, CORES})
    out = []
    with tempfile.TemporaryDirectory(prefix="kvaro-bench-") as tmp:
        rng = np.random.default_rng(3)
        block = (rng.standard_normal(1 << 22) + 1j * rng.standard_normal(1 << 22)).astype(np.complex64) * np.float32(
            0.1
        )
        meta = io.write_sigmf(os.path.join(tmp, "long"), (block for _ in range(n // block.size)), 1e6)
        rec = io.open(meta)
        serial = _timing.median_time(lambda: measure.spectrum(rec, nfft=4096), repeat=3, min_time=0)
        for workers in counts:
            t = _timing.median_time(lambda: measure.spectrum(rec, nfft=4096, workers=workers), repeat=3, min_time=0)
            threads = f"{workers} thread{'s' if workers > 1 else ''}"
            out.append(_timing.Row("scale", f"spectrum 2^{n.bit_length() - 1} S, {threads}", t, {"serial": serial}, n))
        for workers in counts:
            with parallel.cluster(workers) as client:
                parallel.spectrum(meta, nfft=4096, client=client)  # workers import kvaro once
                t = _timing.median_time(lambda: parallel.spectrum(meta, nfft=4096, client=client), repeat=3, min_time=0)
            out.append(
                _timing.Row(
                    "scale", f"spectrum 2^{n.bit_length() - 1} S, Dask {workers} workers", t, {"serial": serial}, n
                )
            )
        rec.close()
    return out


def rows(quick: bool = False) -> list[_timing.Row]:
    return _threads_rows() + [_fft2d_row()] + _dask_rows(quick)


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        speedup = r.ratio("serial") or 0.0
        if r.case.startswith("FFT2D"):
            vs = r.ratio("scipy") or 0.0
            lines.append(_timing.goal_line(r, f"{vs:.2f}x scipy.fft.fft2(workers={CORES}), goal >= 1x", vs >= 1))
        elif r.case.startswith("spectrum"):
            if r.case.endswith((f" {CORES} workers", f" {CORES} threads")):
                lines.append(_timing.goal_line(r, f"{speedup:.1f}x one process, goal >= 5x", speedup >= 5))
        elif "threads" in r.case:
            lines.append(_timing.goal_line(r, f"{speedup:.1f}x one thread, goal >= 5x", speedup >= 5))
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
