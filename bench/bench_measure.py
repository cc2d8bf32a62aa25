"""Measurements of a recording: kvaro.measure.spectrum of a ci16 file against a numpy + scipy
script, and the `kvaro spectrogram` and `kvaro detect` commands against their kernels in memory.

Spectrum: writes a 2**26-sample ci16 file (a tone in noise; 2**24 with --quick) and reads it once
so that it sits in the page cache. kvaro opens it with kvaro.io.open and measures a Welch
spectrum (nfft 4096, Hann window, half overlap, mean), in one pass on one thread and in runs of
frames on one thread per logical CPU (workers=0); the threaded row's "serial" column is the one
pass.
The reference does the same work as a short script would: np.memmap of the file, conversion to
complex64 with numpy, then scipy.signal.welch; both answers are compared before timing. The
read column sets kvaro against `cat FILE > /dev/null`, the rate at which the file can be read
at all. Goals: at least 5x the scipy script and at least 40 % of the read rate. Without --quick,
a 2**28-sample ci16 file as well, kvaro alone beside the read rate (the scipy script would need
gigabytes): goals at least 600 MS/s on one thread and at least 10x that on every CPU.

Commands: a 2**28-sample ci16 file (1 GiB: a tone in noise with a 256-sample reference planted
every 100 000 samples, each found at peak/noise about 20; 2**24 with --quick), in the page cache,
measured by the command itself run in this process (`kvaro spectrogram FILE`, `kvaro detect FILE
--ref REF`, defaults otherwise: nfft 1024 at half overlap; frames of 4096 every 3841 samples,
threshold 8). Beside each, side by side in the same run, its kernel over the same frames of the
whole recording held in memory as complex64, in one native call: PSD.accumulate_rows for the
spectrogram, CorrDetector.scan for the detection; and the kernel the command called frame by
frame before: PSD.accumulate (two estimators, frames back to back from 0 and from 512) and
CorrDetector.push (as many frames of 4096, back to back). The kernel rows show those rates; each
command's row shows its share of the read rate. Goal: each command at least 0.8x its kernels'
in-memory rate on the 2**28-sample file (the short file of --quick is dominated by the commands' fixed
costs).

Run: python bench/bench_measure.py [--quick] [--markdown]
"""

from __future__ import annotations

import contextlib
import io as textio
import os
import subprocess
import sys
import tempfile
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
from scipy import signal

from kvaro import cli, io, measure
from kvaro.measure import _parts
from kvaro.spectral import PSD, CorrDetector, hann_window

SAMPLES, QUICK_SAMPLES = 1 << 26, 1 << 24
LONG_SAMPLES = 1 << 28  # the file of the goals on one thread and on all (not with --quick)
NFFT = 4096
RATE = 10e6
REF_LEN, BURST_EVERY = 256, 100_000  # the reference the detection finds, and how often


def _capture(path: str, n: int, ref: np.ndarray | None = None) -> None:
    """A ci16 recording of a tone in noise, with ``ref`` planted every BURST_EVERY samples if given."""
    rng = np.random.default_rng(0)
    block = 1 << 22
    with open(path, "wb") as f:
        for start in range(0, n, block):
            t = np.arange(start, min(start + block, n))
            x = 0.3 * np.exp(2j * np.pi * 0.123 * t) + 0.01 * (
                rng.standard_normal(t.size) + 1j * rng.standard_normal(t.size)
            )
            for b in range(-start % BURST_EVERY, t.size - REF_LEN, BURST_EVERY) if ref is not None else ():
                x[b : b + REF_LEN] += ref
            iq = np.empty(2 * t.size, np.int16)
            iq[0::2], iq[1::2] = np.round(x.real * 32767), np.round(x.imag * 32767)
            f.write(iq.tobytes())


THREADS = os.cpu_count() or 1  # what workers=0 uses


def _reader(path: str) -> Callable[[], object]:
    """``cat PATH > /dev/null``: the rate at which the file can be read at all."""
    return lambda: subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)


def _spectrum(path: str, workers: int, chunks: bool = False) -> Callable[[], object]:
    """kvaro's spectrum of the ci16 file at ``path`` on ``workers`` threads (1: one pass); with
    ``chunks`` as before the core read the file itself: chunks converted, then pushed."""

    def run():
        with io.open(path, format="ci16_le", rate=RATE) as rec:
            if not chunks:
                return measure.spectrum(rec, nfft=NFFT, overlap=0.5, workers=workers)
            fused, _parts.FUSED_FORMATS = _parts.FUSED_FORMATS, frozenset()
            try:
                return measure.spectrum(rec, nfft=NFFT, overlap=0.5, workers=workers)
            finally:
                _parts.FUSED_FORMATS = fused

    return run


def spectrum_rows(quick: bool) -> list[_timing.Row]:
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
        chunks_one, chunks_threads = _spectrum(path, 1, chunks=True), _spectrum(path, 0, chunks=True)
        times = _timing.compare(
            {"kvaro": threads, "serial": one, "chunks": chunks_threads, "chunks 1": chunks_one, "read": read_file},
            repeat=3,
        )
        return [
            _timing.Row(
                "spectrum",
                "2^28 ci16 file, one pass",
                times["serial"],
                {"chunks": times["chunks 1"], "read": times["read"]},
                n,
            ),
            _timing.Row(
                "spectrum",
                f"2^28 ci16 file, {THREADS} threads",
                times["kvaro"],
                {"serial": times["serial"], "chunks": times["chunks"], "read": times["read"]},
                n,
            ),
        ]


COMMAND_SAMPLES, QUICK_COMMAND_SAMPLES = LONG_SAMPLES, 1 << 24
SG_NFFT = 1024  # kvaro spectrogram's default, at half overlap
DET_FRAME = 4096  # kvaro detect's frame for a 256-sample reference: hop 4096 - 256 + 1


def _command(*argv: str):
    """The `kvaro` command run in this process, its report discarded."""

    def run():
        sink = textio.StringIO()
        with contextlib.redirect_stdout(sink):
            status = cli.main(list(argv), sink, sink)
        assert status == 0, sink.getvalue()

    return run


def _beside_kernels(bench: str, command, kernels: dict, read_file, size: str, n: int) -> list[_timing.Row]:
    """The command's row (its kernels' times kept for the goals) and one row per kernel, all
    timed side by side; ``kernels`` maps a kernel's name to (what frames it runs, its call)."""
    times = _timing.compare(
        {"kvaro": command, **{k: fn for k, (_, fn) in kernels.items()}, "read": read_file}, repeat=3
    )
    row = _timing.row_from(bench, f"kvaro {bench}, {size}", times, items=n)
    row.refs.update({k: times[k] for k in kernels})
    return [row] + [
        _timing.Row(bench, f"kernel: {k}, {what} in memory", times[k], items=n) for k, (what, _) in kernels.items()
    ]


def command_rows(quick: bool) -> list[_timing.Row]:
    n = QUICK_COMMAND_SAMPLES if quick else COMMAND_SAMPLES
    size = f"2^{n.bit_length() - 1} ci16 file"
    rng = np.random.default_rng(2)
    ref = (0.3 * np.exp(2j * np.pi * rng.random(REF_LEN))).astype(np.complex64)  # found at peak/noise ~20
    with tempfile.TemporaryDirectory() as tmp:
        path, ref_path = os.path.join(tmp, "bursts.cs16"), os.path.join(tmp, "ref.npy")
        _capture(path, n, ref)
        np.save(ref_path, ref)
        raw = ["--format", "ci16_le", "--rate", f"{RATE:g}", "--quiet"]

        read_file = _reader(path)

        read_file()  # into the page cache
        with io.open(path, format="ci16_le", rate=RATE) as rec:
            x = np.empty(n, np.complex64)
            for first, chunk in rec.chunks(1 << 22):
                x[first : first + chunk.size] = chunk
            sg = measure.spectrogram(rec, nfft=SG_NFFT)
            found = measure.detect(rec, ref, 8.0)
        assert len(found.detections) == len(range(0, n - REF_LEN, BURST_EVERY)), "the bursts are not all found"
        result: list[_timing.Row] = []

        # The spectrogram: its rows over every frame, and the averaging PSD over the same frames.
        hop = SG_NFFT // 2
        frames = np.lib.stride_tricks.sliding_window_view(x, SG_NFFT)[::hop]
        rows_psd, sums = PSD(n=SG_NFFT, fs=RATE), np.zeros((1, SG_NFFT))
        lanes = [PSD(n=SG_NFFT, fs=RATE) for _ in range(2)]
        assert frames.shape[0] == sg.frames.sum()

        def rows_kernel():
            sums[0] = 0.0
            rows_psd.accumulate_rows(frames, sums, 0, 1 << 62)

        def averaging_kernel():
            lanes[0].accumulate(x)
            lanes[1].accumulate(x[hop:])

        result += _beside_kernels(
            "spectrogram",
            _command("spectrogram", path, *raw),
            {"PSD.accumulate_rows": ("same frames", rows_kernel), "PSD.accumulate": ("same frames", averaging_kernel)},
            read_file,
            size,
            n,
        )

        # The detection: its scan over every frame, and push over as many frames back to back.
        det_hop = DET_FRAME - REF_LEN + 1
        det_frames = np.lib.stride_tricks.sliding_window_view(x, DET_FRAME)[::det_hop]
        padded = np.zeros(DET_FRAME, np.complex64)
        padded[:REF_LEN] = ref
        scanner, pusher = CorrDetector(padded), CorrDetector(padded)
        whole, extra = n // DET_FRAME, det_frames.shape[0] - n // DET_FRAME
        assert det_frames.shape[0] == found.frame_starts.shape[0] - 1  # and the frame that ends with the data

        def scan_kernel():
            scanner.scan(det_frames, det_hop, 8.0)

        def push_kernel():
            pusher.push(x[: whole * DET_FRAME])
            pusher.push(x[: extra * DET_FRAME])

        result += _beside_kernels(
            "detect",
            _command("detect", path, "--ref", ref_path, *raw),
            {"CorrDetector.scan": ("same frames", scan_kernel), "CorrDetector.push": ("as many frames", push_kernel)},
            read_file,
            size,
            n,
        )
    return result


def rows(quick: bool = False) -> list[_timing.Row]:
    return spectrum_rows(quick) + command_rows(quick)


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        if r.case == "2^28 ci16 file, one pass":
            rate = r.items / r.kvaro / 1e6
            lines.append(_timing.goal_line(r, f"{rate:.0f} MS/s on one thread, goal >= 600", rate >= 600))
        elif r.case.startswith("2^28"):
            speedup = r.ratio("serial") or 0.0
            lines.append(_timing.goal_line(r, f"{speedup:.1f}x one thread, goal >= 10x", speedup >= 10))
    for r in result:
        if r.bench in ("spectrogram", "detect") and r.case.startswith("kvaro") and "2^28" in r.case:  # the goal's file
            for kernel in (k for k in r.refs if k != "read"):
                share = r.ratio(kernel) or 0.0
                lines.append(
                    _timing.goal_line(r, f"{share:.2f}x the in-memory rate of {kernel}, goal >= 0.8x", share >= 0.8)
                )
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
