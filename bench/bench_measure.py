"""Spectrum of a recording: kvaro.measure.spectrum of a ci16 file against a numpy + scipy script.

Writes a 2**26-sample ci16 file (a tone in noise; 2**24 with --quick) and reads it once so that
it sits in the page cache. kvaro opens it with kvaro.io.open and measures a Welch spectrum
(nfft 4096, Hann window, half overlap, mean), in one pass on one thread and in runs of frames
on one thread per logical CPU (workers=0); the threaded row's "serial" column is the one pass.
The reference does the same work as a short script would: np.memmap of the file, conversion to
complex64 with numpy, then scipy.signal.welch; both answers are compared before timing. The
read column sets kvaro against `cat FILE > /dev/null`, the rate at which the file can be read
at all. Goals: at least 5x the scipy script and at least 40 % of the read rate. Without --quick,
a 2**28-sample ci16 file as well, kvaro alone beside the read rate (the scipy script would need
gigabytes): goals at least 600 MS/s on one thread and at least 10x that on every CPU.

Run: python bench/bench_measure.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
from scipy import signal

from kvaro import io, measure
from kvaro.spectral import hann_window

SAMPLES, QUICK_SAMPLES = 1 << 26, 1 << 24
LONG_SAMPLES = 1 << 28  # the file of the goals on one thread and on all (not with --quick)
NFFT = 4096
RATE = 10e6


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


THREADS = os.cpu_count() or 1  # what workers=0 uses


def _reader(path: str) -> Callable[[], object]:
    """``cat PATH > /dev/null``: the rate at which the file can be read at all."""
    return lambda: subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)


def _spectrum(path: str, workers: int) -> Callable[[], object]:
    """kvaro's spectrum of the ci16 file at ``path`` on ``workers`` threads (1: one pass)."""

    def run():
        with io.open(path, format="ci16_le", rate=RATE) as rec:
            return measure.spectrum(rec, nfft=NFFT, overlap=0.5, workers=workers)

    return run


def rows(quick: bool = False) -> list[_timing.Row]:
    n = QUICK_SAMPLES if quick else SAMPLES
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.cs16")
        _capture(path, n)
        w = np.zeros(NFFT, np.float32)
        hann_window(w)
        window = w.astype(np.float64)

        read_file = _reader(path)

        def scipy_spectrum():
            raw = np.memmap(path, np.int16, "r")
            x = (raw.astype(np.float32) * np.float32(1 / 32768)).view(np.complex64)
            return signal.welch(
                x,
                fs=RATE,
                window=window,
                nperseg=NFFT,
                noverlap=NFFT // 2,
                detrend=False,
                return_onesided=False,
                scaling="spectrum",
            )[1]

        read_file()  # into the page cache
        reference = 10 * np.log10(np.fft.fftshift(scipy_spectrum()))
        one, threads = _spectrum(path, 1), _spectrum(path, 0)
        for run in (one, threads):
            np.testing.assert_allclose(run().dbfs, reference, atol=0.05)  # the same answer first
        size = f"2^{n.bit_length() - 1} ci16 file"
        times = _timing.compare({"kvaro": one, "scipy": scipy_spectrum, "read": read_file}, repeat=3)
        result = [_timing.row_from("spectrum", f"{size}, one pass", times, items=n)]
        times = _timing.compare({"kvaro": threads, "serial": one, "scipy": scipy_spectrum, "read": read_file}, repeat=3)
        result.append(_timing.row_from("spectrum", f"{size}, {THREADS} threads", times, items=n))
    return result if quick else result + _long_rows()


def _long_rows() -> list[_timing.Row]:
    """A 2**28-sample ci16 file (1 GiB, in the page cache) in one pass and on every CPU, beside its
    read rate. Its contents repeat one 2**22-sample block: only the speed is looked at here."""
    n = LONG_SAMPLES
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "long.cs16")
        _capture(path, 1 << 22)
        with open(path, "rb") as f:
            block = f.read()
        with open(path, "wb") as f:
            for _ in range(n >> 22):
                f.write(block)

        read_file = _reader(path)
        read_file()  # into the page cache
        one, threads = _spectrum(path, 1), _spectrum(path, 0)
        times = _timing.compare({"kvaro": threads, "serial": one, "read": read_file}, repeat=3)
        return [
            _timing.Row("spectrum", "2^28 ci16 file, one pass", times["serial"], {"read": times["read"]}, n),
            _timing.row_from("spectrum", f"2^28 ci16 file, {THREADS} threads", times, items=n),
        ]


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        if r.case == "2^28 ci16 file, one pass":
            rate = r.items / r.kvaro / 1e6
            lines.append(_timing.goal_line(r, f"{rate:.0f} MS/s on one thread, goal >= 600", rate >= 600))
        elif r.case.startswith("2^28"):
            speedup = r.ratio("serial") or 0.0
            lines.append(_timing.goal_line(r, f"{speedup:.1f}x one thread, goal >= 10x", speedup >= 10))
    result = [r for r in result if "scipy" in r.refs]
    best = max(result, key=lambda r: r.ratio("scipy") or 0.0)
    return lines + [
        _timing.goal_line(
            best,
            f"{best.ratio('scipy'):.1f}x the numpy + scipy.signal.welch script, goal >= 5x",
            best.ratio("scipy") >= 5,
        ),
        _timing.goal_line(
            best, f"{100 * best.ratio('read'):.0f} % of the file read rate, goal >= 40 %", best.ratio("read") >= 0.4
        ),
    ]


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
