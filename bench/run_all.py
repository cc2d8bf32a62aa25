"""Run every benchmark under bench/ and print one table of ratios measured in this run.

Each bench_*.py script contributes its rows (kvaro and its references timed side by side,
medians of repeated runs); the table comes with the date and a description of the machine.
`--markdown` prints it as Markdown (as it stands in the README), `--quick` measures fewer sizes
with fewer repeats. A script whose module or dependency is missing is skipped with a note; one that fails is noted
and makes the exit status non-zero, after the table of the others.

Run: python bench/run_all.py [--quick] [--markdown] [--only NAME ...]
"""

from __future__ import annotations

import argparse
import glob
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread

# The table reads reading recordings first, then transforms, then the streaming paths, then link
# quality and gain control, then whole measurements; the command's start-up comes last.
ORDER = (
    "bench_io",
    "bench_fft",
    "bench_psd",
    "bench_detector",
    "bench_ber",
    "bench_agc",
    "bench_measure",
    "bench_scale",
    "bench_startup",
)


def scripts() -> list:
    here = os.path.dirname(os.path.abspath(__file__))
    found = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(here, "bench_*.py")))
    return [name for name in ORDER if name in found] + [name for name in found if name not in ORDER]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer sizes and repeats")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="run only these scripts (e.g. fft psd)")
    args = parser.parse_args(argv)
    _timing.configure(args.quick)

    names = scripts()
    if args.only:
        wanted = {n if n.startswith("bench_") else f"bench_{n}" for n in args.only}
        unknown = sorted(wanted - set(names))
        if unknown:
            parser.error(f"no such benchmark: {', '.join(unknown)} (have: {', '.join(names)})")
        names = [n for n in names if n in wanted]
    rows, notes, goal_notes, failed = [], [], [], False
    started = time.perf_counter()
    for name in names:
        t0 = time.perf_counter()
        try:
            module = importlib.import_module(name)
        except ImportError as exc:  # e.g. a kvaro type this build does not have yet
            notes.append(f"{name}: skipped ({exc})")
            continue
        if not hasattr(module, "rows"):
            notes.append(f"{name}: skipped (it reports no table rows)")
            continue
        print(f"{name} ...", end=" ", file=sys.stderr, flush=True)
        try:
            module_rows = module.rows(quick=args.quick)
            rows.extend(module_rows)
            goal_notes.extend(module.goals(module_rows) if hasattr(module, "goals") else [])
        except Exception as exc:  # one broken script must not hide the others' numbers
            failed = True
            notes.append(f"{name}: FAILED ({type(exc).__name__}: {exc})")
            print("failed", file=sys.stderr, flush=True)
            continue
        print(f"{time.perf_counter() - t0:.1f} s", file=sys.stderr, flush=True)
    try:
        import pyfftw  # noqa: F401
    except ImportError:
        notes.append("pyFFTW is not installed: its column is left out (pip install pyfftw).")
    print(f"all benchmarks: {time.perf_counter() - started:.0f} s\n", file=sys.stderr, flush=True)
    _timing.report(rows, markdown=args.markdown, notes=goal_notes + notes)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
