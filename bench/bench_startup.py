"""Start-up of the ``kvaro`` command against ``python -c "import numpy"``, in fresh processes.

Each case starts the command as a user does (the ``kvaro`` script of this interpreter, or
``-c "from kvaro.cli import main"`` where there is none) and waits for it to finish; the
reference starts the same interpreter to import numpy and nothing else. All cases and the
reference run in turn within every repeat (see _timing.compare), so a busy machine slows them
alike.

Rows: ``kvaro --version``; ``kvaro info`` and ``kvaro psd`` on a 2^16-sample recording, as a raw
ci16 file (``--rate 1e6``) and as a SigMF pair (whose metadata the sigmf library validates).
Goals: ``kvaro --version`` no slower than importing numpy; ``kvaro psd`` on the raw file within
1.2x of it. A note also gives the interpreter's own start (``python -c pass``) and, for a goal
not met, where the time beyond ``import numpy`` goes: the self times (``python -X importtime``)
of the modules numpy does not import, summed by top-level package, and the rest.

Run: python bench/bench_startup.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from collections import defaultdict
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np

import kvaro.io

SAMPLES = 1 << 16
RATE = "1e6"
NUMPY = [sys.executable, "-c", "import numpy"]
BARE = [sys.executable, "-c", "pass"]


def kvaro_command() -> list[str]:
    """The ``kvaro`` script beside this interpreter, run by this interpreter."""
    script = os.path.join(os.path.dirname(sys.executable), "kvaro")
    if os.path.isfile(script):
        return [sys.executable, script]
    return [sys.executable, "-c", "import sys; from kvaro.cli import main; sys.exit(main())"]


def started(argv: list[str], cwd: str) -> Callable[[], None]:
    def run() -> None:
        subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    return run


def self_times(argv: list[str], cwd: str) -> dict[str, int]:
    """``python -X importtime``'s self time of every module one run imports, in microseconds."""
    exe, *rest = argv
    done = subprocess.run([exe, "-X", "importtime", *rest], cwd=cwd, capture_output=True, text=True, check=True)
    times = {}
    for line in done.stderr.splitlines():
        if line.startswith("import time:") and "self [us]" not in line:
            self_us, _, name = line[len("import time:") :].split("|")
            times[name.strip()] = int(self_us)
    return times


def added_imports(argv: list[str], cwd: str, top: int = 6) -> tuple[float, str]:
    """Seconds of imports a run adds to those of ``import numpy``, and the biggest ``top`` of
    them summed by top-level package."""
    reference = self_times(NUMPY, cwd)
    per_package: dict[str, int] = defaultdict(int)
    for name, us in self_times(argv, cwd).items():
        if name not in reference:
            per_package[name.split(".")[0]] += us
    biggest = sorted(per_package.items(), key=lambda kv: -kv[1])[:top]
    return sum(per_package.values()) / 1e6, ", ".join(f"{name} {us / 1e3:.1f} ms" for name, us in biggest)


_profiles: dict[str, tuple[float, str]] = {}
_bare: dict[str, float] = {}


def rows(quick: bool = False) -> list[_timing.Row]:
    kvaro_cmd = kvaro_command()
    repeat = 5 if quick else 21
    with tempfile.TemporaryDirectory() as tmp:
        rng = np.random.default_rng(3)
        raw = rng.integers(-3000, 3000, 2 * SAMPLES).astype("<i2")
        raw.tofile(os.path.join(tmp, "tiny.cs16"))
        kvaro.io.write_sigmf(os.path.join(tmp, "tiny"), kvaro.io.convert(raw, "ci16_le"), rate=1e6, datatype="ci16_le")
        cases = [
            ("kvaro --version", ["--version"]),
            ("kvaro info, raw ci16", ["info", "tiny.cs16", "--rate", RATE]),
            ("kvaro info, SigMF", ["info", "tiny.sigmf-meta"]),
            ("kvaro psd, raw ci16 2^16", ["psd", "tiny.cs16", "--rate", RATE]),
            ("kvaro psd, SigMF 2^16", ["psd", "tiny.sigmf-meta"]),
        ]
        if quick:
            cases = [cases[0], cases[3]]
        # One comparison of all of them, so that every case and the reference share each
        # repeat's load alike.
        contenders = {case: started(kvaro_cmd + args, tmp) for case, args in cases}
        contenders.update(numpy=started(NUMPY, tmp), bare=started(BARE, tmp))
        times = _timing.compare(contenders, repeat=repeat, min_time=0)
        _bare.update(python=times["bare"], numpy=times["numpy"])
        result = [_timing.Row("startup", case, times[case], {"numpy": times["numpy"]}) for case, _ in cases]
        for case, args in cases:
            _profiles[case] = added_imports(kvaro_cmd + args, tmp)
    return result


def _slower(row: _timing.Row) -> float:
    """kvaro's time over importing numpy's."""
    return row.kvaro / row.refs["numpy"]


def goals(result: list[_timing.Row]) -> list[str]:
    lines = [
        f"startup: the interpreter alone starts in {_bare['python'] * 1e3:.0f} ms, "
        f"with numpy imported in {_bare['numpy'] * 1e3:.0f} ms"
    ]
    limits = {"kvaro --version": 1.0, "kvaro psd, raw ci16 2^16": 1.2}
    for row in result:
        limit = limits.get(row.case)
        if limit is None:
            continue
        met = _slower(row) <= limit
        what = f"{_slower(row):.2f}x the time of `import numpy`, goal <= {limit:g}x"
        lines.append(_timing.goal_line(row, what, met))
        if not met:
            seconds, biggest = _profiles[row.case]
            rest = row.kvaro - row.refs["numpy"] - seconds
            lines.append(
                f"  beyond numpy's: imports {seconds * 1e3:.0f} ms (python -X importtime: {biggest}), "
                f"the rest {rest * 1e3:.0f} ms (parsing the arguments, the measurement, the report)"
            )
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
