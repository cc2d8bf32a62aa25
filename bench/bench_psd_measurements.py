"""`kvaro psd` with its spectrum measurements against plain `kvaro psd`, side by side in one run.

Writes a 2**26-sample ci16 file (2**24 with --quick: two tones, a noise-like band and white
noise) and reads it once so that it sits in the page cache. Both rows run the command itself in
this process (nfft 4096, Hann, half overlap, JSON to a file): plain, and with two bands, a
channel with two adjacent pairs, the tone with its harmonics, a dBm reference and the CSV table.
The measurements work on the averaged spectrum only, so they should cost next to nothing beside
the reading. The read column sets each against `cat FILE > /dev/null`. Goal: the measured
command reaches at least 80 % of plain psd's rate.

Run: python bench/bench_psd_measurements.py [--quick] [--markdown]
"""

from __future__ import annotations

import contextlib
import io as textio
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np

from kvaro import cli

SAMPLES, QUICK_SAMPLES = 1 << 26, 1 << 24
RATE, CENTER = 10e6, 433.92e6
MEASURE = [
    "--band=-2M:-1M",
    "--band",
    "433.0M:433.5M",
    "--channel=-1.5M:1M",
    "--adjacent",
    "1M,2M",
    "--tone",
    "--harmonics",
    "5",
    "--ref-level-dbm",
    "-10",
]


def _capture(path: str, n: int) -> None:
    rng = np.random.default_rng(0)
    block = 1 << 22
    with open(path, "wb") as f:
        for start in range(0, n, block):
            t = np.arange(start, min(n, start + block))
            x = 0.3 * np.exp(2j * np.pi * 0.11 * t) + 0.01 * np.exp(-2j * np.pi * 0.27 * t)
            x += 0.01 * (rng.standard_normal(t.size) + 1j * rng.standard_normal(t.size))
            iq = np.empty(2 * t.size, np.int16)
            iq[0::2] = np.round(x.real * 32767)
            iq[1::2] = np.round(x.imag * 32767)
            iq.tofile(f)


def _command(argv: list[str]) -> None:
    with contextlib.redirect_stdout(textio.StringIO()), contextlib.redirect_stderr(textio.StringIO()):
        if cli.main(argv) != 0:
            raise RuntimeError(f"kvaro {' '.join(argv)} failed")


def rows(quick: bool = False) -> list[_timing.Row]:
    n = QUICK_SAMPLES if quick else SAMPLES
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "capture.ci16")
        _capture(path, n)
        raw = [path, "--format", "ci16_le", "--rate", str(RATE), "--center", str(CENTER), "--quiet"]
        plain = ["psd", *raw, "--json", os.path.join(folder, "plain.json")]
        measured = [
            "psd",
            *raw,
            *MEASURE,
            "--json",
            os.path.join(folder, "m.json"),
            "--csv",
            os.path.join(folder, "m.csv"),
        ]

        def read() -> None:
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)

        read()  # into the page cache
        times = _timing.compare(
            {"plain": lambda: _command(plain), "measured": lambda: _command(measured), "read": read}
        )
    return [
        _timing.Row("psd", f"2^{n.bit_length() - 1} ci16 file, plain", times["plain"], {"read": times["read"]}, n),
        _timing.Row(
            "psd", f"2^{n.bit_length() - 1} ci16 file, measured", times["measured"], {"read": times["read"]}, n
        ),
    ]


def goals(result: list[_timing.Row]) -> list[str]:
    plain = next(r for r in result if r.case.endswith("plain"))
    measured = next(r for r in result if r.case.endswith("measured"))
    share = plain.kvaro / measured.kvaro
    return [_timing.goal_line(measured, f"{100 * share:.0f} % of plain psd's rate, goal >= 80 %", share >= 0.8)]


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
