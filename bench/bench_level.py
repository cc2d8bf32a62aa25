"""kvaro level, kvaro spectrogram --rtl-power-csv and kvaro heatmap beside kvaro psd.

A 2**26-sample ci16 file (a tone in noise; 2**24 with --quick), read once so that it sits in the
page cache, measured by each command run in this process with its defaults: `kvaro psd FILE`
(nfft 4096 at half overlap, one pass), `kvaro level FILE --every 100ms` (band power, floor and
SNR per interval: spectra of 1024 at half overlap and the samples' mean power) and the same with
--band, and `kvaro spectrogram FILE --rtl-power-csv OUT` (nfft 1024, 512 rows written as sweep
lines), all timed side by side with `cat FILE > /dev/null`. The "read" column is each command's
share of the read rate. Goal: level and spectrogram with its sweep CSV within 20 % of psd's rate
(at least 0.8x). Then kvaro heatmap over a sweep CSV of 20 000 lines of 256 levels (rtl_power's
form, 5.1 M levels), its time per call, for the record.

Run: python bench/bench_level.py [--quick] [--markdown]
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
RATE = 10e6
CSV_LINES, QUICK_CSV_LINES = 20_000, 4_000


def _capture(path: str, n: int) -> None:
    rng = np.random.default_rng(0)
    block = 1 << 22
    with open(path, "wb") as f:
        for start in range(0, n, block):
            t = np.arange(start, min(start + block, n))
            x = 0.3 * np.exp(2j * np.pi * 0.123 * t) + 0.01 * (
                rng.standard_normal(t.size) + 1j * rng.standard_normal(t.size)
            )
            iq = np.empty(2 * t.size, np.int16)
            iq[0::2], iq[1::2] = np.round(x.real * 32767), np.round(x.imag * 32767)
            f.write(iq.tobytes())


def _sweeps(path: str, lines: int) -> None:
    """rtl_power's form: 4 hops of 64 kHz per sweep, 256 levels of 250 Hz each."""
    rng = np.random.default_rng(1)
    with open(path, "w") as f:
        for i in range(lines):
            s, h = divmod(i, 4)
            low = 100_000_000 + 64_000 * h
            levels = ", ".join(f"{v:.2f}" for v in rng.normal(-60, 2, 256))
            f.write(f"2027-01-02, 10:{s // 60 % 60:02d}:{s % 60:02d}, {low}, {low + 64_000}, 250.00, 4096, {levels}\n")


def _command(*argv: str):
    def run():
        sink = textio.StringIO()
        with contextlib.redirect_stdout(sink):
            status = cli.main(list(argv), sink, sink)
        assert status == 0, sink.getvalue()

    return run


def rows(quick: bool = False) -> list[_timing.Row]:
    n = QUICK_SAMPLES if quick else SAMPLES
    size = f"2^{n.bit_length() - 1} ci16 file"
    with tempfile.TemporaryDirectory() as tmp:
        path, out, sweep = (os.path.join(tmp, f) for f in ("capture.cs16", "out.csv", "sweep.csv"))
        _capture(path, n)
        raw = ["--format", "ci16_le", "--rate", f"{RATE:g}", "--quiet"]

        def read_file():
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)

        read_file()  # into the page cache
        contenders = {
            "psd": _command("psd", path, *raw),
            "level": _command("level", path, "--every", "100ms", *raw),
            "level --band": _command("level", path, "--every", "100ms", "--band", "1M:2M", *raw),
            "spectrogram --rtl-power-csv": _command(
                "spectrogram", path, "--rtl-power-csv", out, "--datetime", "2027-01-02T10:00:00Z", *raw
            ),
            "read": read_file,
        }
        times = _timing.compare(contenders, repeat=3)
        result = [
            _timing.Row(name.split()[0], f"kvaro {name}, {size}", times[name], {"read": times["read"]}, n)
            for name in contenders
            if name != "read"
        ]
        lines = QUICK_CSV_LINES if quick else CSV_LINES
        _sweeps(sweep, lines)
        heat = _timing.median_time(_command("heatmap", sweep, "--quiet"), repeat=3)
        result.append(_timing.Row("heatmap", f"kvaro heatmap, {lines} lines of 256 levels (time per call)", heat))
    return result


def goals(rows: list[_timing.Row]) -> list[str]:
    psd = next(r for r in rows if r.bench == "psd")
    notes = []
    for r in rows:
        if r.bench in ("level", "spectrogram"):
            share = psd.kvaro / r.kvaro
            notes.append(_timing.goal_line(r, f"{share:.2f}x psd's rate, at least 0.8x", share >= 0.8))
    return notes


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__ or "")
