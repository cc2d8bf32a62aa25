"""``kvaro psd`` of a recording against a GNU Radio flowgraph that measures the same spectrum.

Writes a 2**24-sample ci16 file (a tone in noise; 2**22 with --quick) and reads it once so that
it sits in the page cache. kvaro runs the command in this process, ``kvaro psd FILE --format
ci16_le --rate R --nfft 4096`` (Hann window, half overlap, mean: open, measure, peaks, floor,
occupied band, the text report), in one pass and with ``--workers`` one per logical CPU.
GNU Radio runs, in Debian's own Python (/usr/bin/python3, where ``apt-get install gnuradio``
puts it), the flowgraph a GRC user would draw for it: file_source -> interleaved_short_to_complex
-> stream_to_vector -> fft_vcc (Hann, shifted) -> complex_to_mag_squared -> integrate_ff (all
frames) -> nlog10_ff (to dBFS) -> vector_sink. The flowgraph has no overlap, so it does half
the transforms kvaro does. Only tb.run() is timed there, built anew for each run; in kvaro the
whole command, interpreter start-up excepted on both sides. Before timing, the peak of both
spectra must sit in the same bin at the same level (to 0.05 dB).

Goal: ``kvaro psd`` at least 3x the flowgraph. The GNU Radio figures sit in the goal notes (the
table has no column for them). Skipped where /usr/bin/python3 cannot import GNU Radio.

Run: python bench/bench_gnuradio_psd.py [--quick] [--markdown]
"""

from __future__ import annotations

import contextlib
import io as stdio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np

from kvaro import cli

GNURADIO_PYTHON = "/usr/bin/python3"
SAMPLES, QUICK_SAMPLES = 1 << 24, 1 << 22
NFFT = 4096
RATE = 10e6
REPEAT = 5
THREADS = os.cpu_count() or 1
_GNURADIO: dict[str, float] = {}  # the flowgraph's median seconds, by case (the table has no column for it)


def _gnuradio_present() -> bool:
    if not os.access(GNURADIO_PYTHON, os.X_OK):
        return False
    probe = [GNURADIO_PYTHON, "-c", "from gnuradio import blocks, fft, gr"]
    return subprocess.run(probe, capture_output=True).returncode == 0


if not _gnuradio_present():  # run_all.py notes the skip
    raise ImportError(f"GNU Radio is not importable by {GNURADIO_PYTHON} (apt-get install gnuradio)")

# The flowgraph, run by GNU Radio's interpreter: argv path, samples, repeats; prints JSON with
# the seconds of every tb.run() and the levels (dBFS, DC-centred) of the last run.
FLOWGRAPH = r"""
import json, sys, time
import numpy as np
from gnuradio import blocks, fft, gr
from gnuradio.fft import window

path, n, repeat, nfft = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
frames = n // nfft
w = window.hann(nfft)
s1 = float(np.sum(np.asarray(w, np.float64)))
times = []
for _ in range(repeat):
    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_short, path, False)
    iq = blocks.interleaved_short_to_complex(False, False, 32768.0)
    vec = blocks.stream_to_vector(gr.sizeof_gr_complex, nfft)
    spectrum = fft.fft_vcc(nfft, True, w, True)
    power = blocks.complex_to_mag_squared(nfft)
    mean = blocks.integrate_ff(frames, nfft)
    # 10 log10 of the sum over the frames, less 10 log10(frames * s1^2): the mean in dBFS
    db = blocks.nlog10_ff(10, nfft, -10 * np.log10(frames * s1 * s1))
    sink = blocks.vector_sink_f(nfft)
    tb.connect(src, iq, vec, spectrum, power, mean, db, sink)
    t0 = time.perf_counter()
    tb.run()
    times.append(time.perf_counter() - t0)
print(json.dumps({"times": times, "dbfs": list(sink.data()[-nfft:])}))
"""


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


def _flowgraph(path: str, n: int, repeat: int) -> tuple[float, np.ndarray]:
    """GNU Radio's median seconds per run and its levels."""
    argv = [GNURADIO_PYTHON, "-c", FLOWGRAPH, path, str(n), str(repeat), str(NFFT)]
    done = subprocess.run(argv, capture_output=True, text=True, check=True)
    doc = json.loads(done.stdout.strip().splitlines()[-1])
    return statistics.median(doc["times"]), np.asarray(doc["dbfs"])


def _command(argv: list[str]) -> None:
    """``kvaro ARGV`` in this process, its report kept off the terminal."""
    with contextlib.redirect_stdout(stdio.StringIO()), contextlib.redirect_stderr(stdio.StringIO()) as err:
        rc = cli.main(argv)
    if rc != 0:
        raise RuntimeError(f"kvaro {' '.join(argv)} failed: {err.getvalue()}")


def rows(quick: bool = False) -> list[_timing.Row]:
    n = QUICK_SAMPLES if quick else SAMPLES
    repeat = 3 if quick else REPEAT
    result = []
    with tempfile.TemporaryDirectory(prefix="kvaro-bench-") as tmp:
        path, out = os.path.join(tmp, "capture.cs16"), os.path.join(tmp, "psd.json")
        _capture(path, n)
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        base = ["psd", path, "--format", "ci16_le", "--rate", str(RATE), "--nfft", str(NFFT)]
        _, gr_db = _flowgraph(path, n, 1)
        _command(base + ["--json", out])
        with open(out) as f:
            kv_db = np.asarray(json.load(f)["result"]["level_dbfs"])
        peak = int(np.argmax(kv_db))
        if int(np.argmax(gr_db)) != peak or abs(gr_db[peak] - kv_db[peak]) > 0.05:  # the same answer first
            raise AssertionError(
                f"the spectra disagree: peak at bin {peak} {kv_db[peak]:.3f} dBFS in kvaro, "
                f"bin {int(np.argmax(gr_db))} {gr_db.max():.3f} dBFS in GNU Radio"
            )
        size = f"2^{n.bit_length() - 1} ci16 file"
        for label, extra in (("kvaro psd", []), (f"kvaro psd --workers {THREADS}", ["--workers", str(THREADS)])):
            # Taking turns, so that both see the same machine; the flowgraph's runs are timed inside it.
            _command(base + extra)  # warm: the first call imports what the command needs
            kv_times, gr_times = [], []
            for _ in range(repeat):
                t0 = time.perf_counter()
                _command(base + extra)
                kv_times.append(time.perf_counter() - t0)
                gr_times.append(_flowgraph(path, n, 1)[0])
            row = _timing.Row("gnuradio-psd", f"{size}, {label}", statistics.median(kv_times), {}, n)
            _GNURADIO[row.case] = statistics.median(gr_times)
            result.append(row)
    return result


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        gr_time = _GNURADIO.get(r.case)
        if gr_time is None:
            continue
        ratio = gr_time / r.kvaro
        what = (
            f"kvaro {r.items / r.kvaro / 1e6:.0f} MS/s, GNU Radio flowgraph {r.items / gr_time / 1e6:.0f} MS/s "
            f"(half the transforms): {ratio:.1f}x, goal >= 3x"
        )
        lines.append(_timing.goal_line(r, what, ratio >= 3))
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
