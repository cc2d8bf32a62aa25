"""Timing and reporting shared by every script under bench/.

Each benchmark script exposes ``rows(quick=False) -> list[Row]``: one row per measured case,
kvaro's time per call and the time of each reference doing the same work, all measured side by
side by :func:`compare`. ``bench/run_all.py`` gathers the rows of every script into one table;
each script run alone prints its own rows the same way.

Ratios are reference time / kvaro time, so a ratio above 1 means kvaro is faster. The "copy"
column is the exception: it is kvaro's speed as a fraction of a plain memory copy of the same
bytes (``np.copyto``), the physical limit of a streaming pass.
"""

from __future__ import annotations

import atexit
import datetime
import gc
import os
import platform
import shutil
import statistics
import sys
import tempfile
import textwrap
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field

# Every comparison is single-threaded: keep numpy's BLAS (used by some references) on one thread.
# This takes effect when this module is imported before numpy, as every bench script does.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

# The run's own FFT wisdom: bench_fft measures the plans it times into it (as `kvaro tune` would),
# and the user's stored wisdom is neither read nor overwritten. Set before kvaro makes a plan.
_WISDOM_DIR = tempfile.mkdtemp(prefix="kvaro-bench-")
os.environ["KVARO_FFTW_WISDOM"] = os.path.join(_WISDOM_DIR, "fftw-wisdom")
atexit.register(shutil.rmtree, _WISDOM_DIR, True)

# Reference columns of the table, in order. "copy" is a fraction of memory-copy speed, "read" of
# the speed of reading the input file from the page cache.
# 1-D: the same work through the 1-D type; serial: the same work on one thread or in one process
# (the ratio is the speed-up); chunks: the same measurement fed as converted chunks.
COLUMNS = ("numpy", "scipy", "pyFFTW", "copy", "1-D", "read", "serial", "chunks")

# repeat: timed runs per contender; min_time: shortest run, seconds; max_window: the longest a
# run is stretched to when a slow reference sets the pace (see compare).
_settings = {"repeat": 7, "min_time": 0.02, "max_window": 0.25}


def configure(quick: bool = False) -> None:
    """Fewer repeats and shorter runs for a quick look (--quick)."""
    if quick:
        _settings.update(repeat=3, min_time=0.01, max_window=0.05)
    else:
        _settings.update(repeat=7, min_time=0.02, max_window=0.25)


def _time_calls(fn: Callable[[], object], number: int) -> float:
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return time.perf_counter() - t0


def _seconds_per_call(fn: Callable[[], object], min_time: float) -> float:
    """A rough time per call (after a warm-up call), from at least min_time of calls."""
    fn()
    number = 1
    while True:
        elapsed = _time_calls(fn, number)
        if elapsed >= min_time:
            return elapsed / number
        number *= 2


def compare(
    contenders: dict[str, Callable[[], object]], repeat: int | None = None, min_time: float | None = None
) -> dict[str, float]:
    """Median seconds per call of each contender.

    The contenders run in turn within every repeat, each for about the same time, so that load
    from elsewhere on the machine falls on all of them alike and the ratios stay meaningful on a
    busy host.
    """
    repeat = repeat or _settings["repeat"]
    min_time = _settings["min_time"] if min_time is None else min_time
    per_call = {name: _seconds_per_call(fn, min_time / 4) for name, fn in contenders.items()}
    # Every contender's run spans about the same stretch of time, the slowest single call's
    # (within bounds), so that a slow spell of the machine falls on each of them alike.
    window = max(min_time, min(max(per_call.values()), _settings["max_window"]))
    numbers = {name: max(1, round(window / t)) if t > 0 else 1 for name, t in per_call.items()}
    samples: dict[str, list[float]] = {name: [] for name in contenders}
    gc_was_enabled = gc.isenabled()
    gc.disable()  # as timeit does: a collection would land on whichever contender runs then
    try:
        for _ in range(repeat):
            for name, fn in contenders.items():
                samples[name].append(_time_calls(fn, numbers[name]) / numbers[name])
    finally:
        if gc_was_enabled:
            gc.enable()
    return {name: statistics.median(times) for name, times in samples.items()}


def median_time(fn: Callable[[], object], repeat: int | None = None, min_time: float | None = None) -> float:
    """Median seconds per call of one function."""
    return compare({"fn": fn}, repeat, min_time)["fn"]


@dataclass
class Row:
    """One measured case: kvaro's seconds per call and the references' for the same work."""

    bench: str
    case: str
    kvaro: float
    refs: dict[str, float] = field(default_factory=dict)
    items: int = 0  # samples (or symbols) per call: shown as a rate; 0 shows the time per call
    unit: str = "S"  # what an item is, for the rate ("S" samples, "sym" symbols)

    def ratio(self, column: str) -> float | None:
        ref = self.refs.get(column)
        if ref is None or self.kvaro <= 0:
            return None
        return ref / self.kvaro


def row_from(bench: str, case: str, times: dict[str, float], items: int = 0, unit: str = "S") -> Row:
    """Build a Row from :func:`compare` results keyed "kvaro" plus any of COLUMNS."""
    refs = {k: v for k, v in times.items() if k in COLUMNS}
    return Row(bench, case, times["kvaro"], refs, items, unit)


def goal_line(row: Row, what: str, met: bool) -> str:
    """One line of a script's goal check, for the notes under the table."""
    return f"goal {row.bench} {row.case}: {what}: {'met' if met else 'NOT met'}"


def _format_kvaro(row: Row) -> str:
    if row.items:
        rate = row.items / row.kvaro
        return f"{rate / 1e6:.0f} M{row.unit}/s" if rate >= 1e8 else f"{rate / 1e6:.1f} M{row.unit}/s"
    t = row.kvaro
    if t < 1e-3:
        return f"{t * 1e6:.2f} µs"
    return f"{t * 1e3:.2f} ms"


def _format_ratio(row: Row, column: str) -> str:
    r = row.ratio(column)
    if r is None:
        return "–"
    if column in ("copy", "read"):
        return f"{100 * r:.0f} %"
    return f"{r:.1f}×" if r < 100 else f"{r:.0f}×"


def _cpu_model() -> str:
    """The first processor's entry of /proc/cpuinfo: model, family/model, clock, SIMD, hypervisor."""
    fields: dict[str, str] = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break  # end of the first processor's block
                key, _, value = line.partition(":")
                fields.setdefault(key.strip().lower(), value.strip())
    except OSError:
        return platform.processor() or platform.machine()
    name = fields.get("model name") or fields.get("cpu model") or fields.get("hardware") or platform.machine()
    details = []
    if "cpu family" in fields and "model" in fields:
        details.append(f"family {fields['cpu family']} model {fields['model']}")
    if "cpu mhz" in fields:
        details.append(f"{float(fields['cpu mhz']):.0f} MHz")
    flags = set((fields.get("flags") or fields.get("features") or "").split())
    simd = [f for f in ("avx512f", "avx2", "asimd", "sve") if f in flags]
    if simd:
        details.append(simd[0].upper())
    if "hypervisor" in flags:
        details.append("virtual machine")
    return f"{name} ({', '.join(details)})" if details else name


def machine_description() -> dict[str, str]:
    """Date, CPU model, core count and the versions the numbers depend on."""
    import numpy

    cpu = _cpu_model()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    import kvaro

    versions = [f"kvaro {kvaro.__version__}", f"Python {platform.python_version()}", f"numpy {numpy.__version__}"]
    try:
        import scipy

        versions.append(f"scipy {scipy.__version__}")
    except ImportError:
        pass
    try:
        import pyfftw

        versions.append(f"pyFFTW {pyfftw.__version__}")
    except ImportError:
        versions.append("pyFFTW not installed")
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": f"{cpu}, {platform.machine()}, {os.cpu_count()} logical CPUs ({usable} usable)",
        "software": ", ".join(versions) + f", {platform.system()} {platform.release()}",
    }


LEGEND = (
    "kvaro: time per call, or throughput (MS/s: million samples, Msym/s: million symbols per second). "
    "numpy / scipy / pyFFTW: speed-up of kvaro over that reference doing the same work (reference time / "
    "kvaro time; above 1x kvaro is faster). copy: kvaro's throughput as a share of np.copyto of the same "
    "bytes, the physical limit of a streaming pass. 1-D: the same work through the 1-D type, as a speed-"
    "up. read: kvaro's throughput as a share of reading its input file (cat FILE > /dev/null). serial: "
    "the speed-up over the same work on one thread or in one process. chunks: the speed-up over the same "
    "measurement fed as converted chunks (before the core read the file itself). Medians of repeated runs, measured "
    "side by side; Python call overhead included; single thread unless a case names its threads or "
    "workers."
)


def table(rows: Sequence[Row], markdown: bool = False) -> str:
    columns = [c for c in COLUMNS if any(c in r.refs for r in rows)]
    header = ["benchmark", "case", "kvaro"] + columns
    body = [[r.bench, r.case, _format_kvaro(r)] + [_format_ratio(r, c) for c in columns] for r in rows]
    if markdown:
        lines = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] * 2 + ["---:"] * (len(header) - 2)) + "|"]
        lines += ["| " + " | ".join(cells) + " |" for cells in body]
        return "\n".join(lines)
    widths = [max(len(h), *(len(b[i]) for b in body)) if body else len(h) for i, h in enumerate(header)]
    fmt = lambda cells: "  ".join(  # noqa: E731
        c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths, strict=False))
    )
    return "\n".join([fmt(header), fmt(["-" * w for w in widths])] + [fmt(b) for b in body])


def report(rows: Iterable[Row], markdown: bool = False, notes: Sequence[str] = (), out=sys.stdout) -> None:
    """Print the machine description, the table and its legend."""
    rows = list(rows)
    m = machine_description()
    if markdown:
        print(f"Measured {m['date']} on {m['cpu']}; {m['software']}.\n", file=out)
        print(table(rows, markdown=True), file=out)
        print(f"\n{LEGEND}", file=out)
        if notes:
            print(file=out)
        for note in notes:
            print(f"- {note}", file=out)
    else:
        print(f"date      {m['date']}\nmachine   {m['cpu']}\nsoftware  {m['software']}\n", file=out)
        print(table(rows), file=out)
        print("\n" + textwrap.fill(LEGEND, 100), file=out)
        if notes:
            print(file=out)
        for note in notes:
            print(note, file=out)


def standalone_main(rows_fn: Callable[..., list[Row]], description: str, argv: list[str] | None = None) -> None:
    """The command line of one benchmark script run alone: --quick and --markdown. The table's
    notes are the script's goal checks, when it has a ``goals(rows)`` function."""
    import argparse

    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer sizes and repeats")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = parser.parse_args(argv)
    configure(args.quick)
    rows = rows_fn(quick=args.quick)
    goals = getattr(sys.modules[rows_fn.__module__], "goals", None)
    report(rows, markdown=args.markdown, notes=goals(rows) if goals else ())
