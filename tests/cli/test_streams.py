"""The kvaro command on streams (a real pipe into standard input, a FIFO, /dev/fd/N) and on ranges
of files: spectra held against scipy's Welch estimate of exactly the samples the test sent or
selected; stops at --count/--duration, at the end and at SIGINT; what a stream cannot do refused in
one line."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import termios
import threading

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT
from live_sources import welch_dbfs

from .conftest import run, run_json

RATE = 1.0e6
NFFT = 256


def samples(n, seed=1):
    """A tone at 0.1 of the rate over noise, complex64."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    noise = 0.01 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return (0.5 * np.exp(2j * np.pi * 0.1 * t) + noise).astype(np.complex64)


def kvaro(argv, **kw):
    return subprocess.Popen(
        [sys.executable, "-m", "kvaro", *[str(a) for a in argv]],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=OUTSIDE_CHECKOUT,
        **kw,
    )


def writer(target, data):
    """A thread writing `data` to a pipe end, a FIFO it opens or a process's stdin, then closing it."""
    if isinstance(target, subprocess.Popen):
        pipe, target.stdin = target.stdin, None  # the thread's to close
        target = os.dup(pipe.fileno())
        pipe.close()

    def write():
        fd = os.open(target, os.O_WRONLY) if isinstance(target, str) else target
        try:
            os.write(fd, data)
        except BrokenPipeError:  # the reader stopped at its range
            pass
        finally:
            os.close(fd)

    t = threading.Thread(target=write, daemon=True)
    t.start()
    return t


def finished(p, timeout=60):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out.decode(), err.decode()


def psd_args(path, *more):
    return ["psd", path, "--format", "cf32_le", "--rate", "1M", "--nfft", NFFT, "--chunk", 4096, "--json", "-", *more]


@pytest.mark.parametrize("how", ["stdin", "fifo", "dev-fd"])
def test_psd_of_a_pipe_is_welch_of_what_was_sent(how, tmp_path):
    x = samples(40_000)
    if how == "stdin":
        p = kvaro(psd_args("-"), stdin=subprocess.PIPE)
        writer(p, x.tobytes())
    elif how == "fifo":
        fifo = str(tmp_path / "live.cf32")
        os.mkfifo(fifo)
        p = kvaro(psd_args(fifo))
        writer(fifo, x.tobytes())
    else:  # what a shell's <(...) hands over
        r, w = os.pipe()
        p = kvaro(psd_args(f"/dev/fd/{r}"), pass_fds=(r,))
        os.close(r)
        writer(w, x.tobytes())
    rc, out, err = finished(p)
    assert rc == 0, err
    doc = json.loads(out)
    assert doc["recording"]["stream"] == {
        "source": "pipe",
        "samples_read": 40_000,
        "stopped_by": "end",
        "trailing_bytes": 0,
    }
    assert doc["recording"]["num_samples"] == 40_000
    np.testing.assert_allclose(doc["result"]["level_dbfs"], welch_dbfs(x), atol=1e-3)


@pytest.mark.parametrize(
    "options, first, count, stopped_by",
    [
        (["--count", "10000"], 0, 10_000, "stop"),
        (["--samples", "10000"], 0, 10_000, "stop"),
        (["--duration", "12ms"], 0, 12_000, "stop"),
        (["--start", "5ms", "--duration", "10ms"], 5_000, 10_000, "stop"),
        (["--first", "7000"], 7_000, 33_000, "end"),
    ],
)
def test_a_pipe_stops_at_the_range(options, first, count, stopped_by):
    x = samples(40_000)
    p = kvaro(psd_args("-", *options), stdin=subprocess.PIPE)
    writer(p, x.tobytes())
    rc, out, err = finished(p)
    assert rc == 0, err
    doc = json.loads(out)
    assert doc["recording"]["stream"]["stopped_by"] == stopped_by
    assert doc["recording"]["stream"]["samples_read"] == first + count
    if first or stopped_by == "stop":
        assert doc["recording"]["range"]["first_sample"] == first
        assert doc["recording"]["range"]["num_samples"] == count
    np.testing.assert_allclose(doc["result"]["level_dbfs"], welch_dbfs(x[first : first + count]), atol=1e-3)


def unread(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def test_sigint_ends_a_live_psd_with_the_result_of_what_it_read():
    x = samples(30_000)
    p = kvaro(psd_args("-"), stdin=subprocess.PIPE)
    p.stdin.write(x.tobytes())
    p.stdin.flush()
    while unread(p.stdin.fileno()):  # kvaro has taken every byte; the pipe stays open
        threading.Event().wait(0.01)
    p.send_signal(signal.SIGINT)
    rc, out, err = finished(p)
    p.stdin.close()
    assert rc == 0, err
    doc = json.loads(out)
    assert doc["recording"]["stream"]["stopped_by"] == "interrupt"
    assert doc["recording"]["stream"]["samples_read"] == 30_000
    np.testing.assert_allclose(doc["result"]["level_dbfs"], welch_dbfs(x), atol=1e-3)


def test_a_stream_cut_inside_a_sample_says_so():
    x = samples(20_000)
    p = kvaro(["psd", "-", "--format", "cf32_le", "--rate", "1M", "--nfft", NFFT], stdin=subprocess.PIPE)
    writer(p, x.tobytes() + b"\1\2\3")
    rc, out, err = finished(p)
    assert rc == 0, err
    assert "  stream       20,000 samples (20 ms), until its source ended; 3 bytes after the last whole sample" in out


@pytest.mark.parametrize(
    "argv, rc, words",
    [
        (["psd", "-", "--format", "cf32_le", "--rate", "1M", "--checkpoint", "{tmp}/c"], 2, "cannot be resumed"),
        (["psd", "-", "--format", "cf32_le", "--rate", "1M", "--workers", "2"], 1, "cannot be cut into parts"),
        (["spectrogram", "-", "--format", "cf32_le", "--rate", "1M", "--scheduler", "tcp://x:1"], 1, "into parts"),
        (["psd", "-", "--format", "cf32_le"], 1, "pass --rate HZ"),
        (["psd", "-", "--rate", "1M"], 1, "pass --format"),
        (["info", "-", "--format", "cf32_le", "--rate", "1M"], 1, "kvaro info describes a file"),
        (["detect", "-", "--format", "cf32_le", "--rate", "1M", "--ref", "{tmp}/r.npy", "--annotate"], 2, "--annotate"),
        (
            [
                "ber",
                "-",
                "--format",
                "cf32_le",
                "--rate",
                "1M",
                "--mod",
                "qpsk",
                "--truth",
                "{tmp}/t.npy",
                "--bursts",
                "b",
            ],
            2,
            "--bursts scores the bursts",
        ),
    ],
)
def test_what_a_stream_cannot_do_is_refused_in_one_line(argv, rc, words, tmp_path):
    np.save(tmp_path / "r.npy", samples(64))
    np.save(tmp_path / "t.npy", np.arange(256) % 4)
    argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
    got, _, err = finished(kvaro(argv, stdin=subprocess.DEVNULL))
    assert got == rc, err
    assert words in err and "Traceback" not in err
    assert len([line for line in err.splitlines() if line.startswith("kvaro")]) == 1


# -- ranges of files


@pytest.fixture
def raw_file(tmp_path):
    x = samples(50_000, seed=3)
    path = tmp_path / "cap.cf32"
    x.tofile(path)
    return str(path), x


@pytest.mark.parametrize(
    "options, first, count",
    [
        (["--start", "10ms"], 10_000, 40_000),
        (["--first", "1234", "--count", "20000"], 1234, 20_000),
        (["--start", "0.02", "--duration", "5ms"], 20_000, 5_000),
        (["--duration", "30ms"], 0, 30_000),
    ],
)
def test_a_range_of_a_file_is_measured_alone(options, first, count, raw_file):
    path, x = raw_file
    doc = run_json(["psd", path, "--rate", "1M", "--nfft", NFFT, *options])
    assert doc["recording"]["range"] == {
        "first_sample": first,
        "num_samples": count,
        "start_s": first / RATE,
        "duration_s": count / RATE,
    }
    assert doc["recording"]["num_samples"] == 50_000  # the file's own length
    np.testing.assert_allclose(doc["result"]["level_dbfs"], welch_dbfs(x[first : first + count]), atol=1e-3)


@pytest.mark.parametrize(
    "options, words",
    [
        (
            ["--start", "60ms"],
            "begins at sample 60,000 (0.06 s), past the end of the recording (50,000 samples, 0.05 s)",
        ),
        (["--first", "40000", "--count", "10001"], "ends at sample 50,001"),
    ],
)
def test_a_range_past_the_end_names_the_length(options, words, raw_file):
    rc, _, err = run(["psd", raw_file[0], "--rate", "1M", *options])
    assert rc == 1 and words in err


@pytest.mark.parametrize("pair", [["--start", "1", "--first", "2"], ["--duration", "1", "--count", "2"]])
def test_range_options_go_in_exclusive_pairs(pair, raw_file):
    rc, _, err = run(["psd", raw_file[0], "--rate", "1M", *pair])
    assert rc == 2 and "not allowed with argument" in err


def test_detect_in_a_range_reports_samples_of_the_file(tmp_path):
    rng = np.random.default_rng(7)
    ref = np.exp(1j * np.pi * rng.integers(0, 2, 128)).astype(np.complex64)
    x = (0.05 * (rng.standard_normal(60_000) + 1j * rng.standard_normal(60_000))).astype(np.complex64)
    bursts = [5_000, 21_000, 47_500]
    for b in bursts:
        x[b : b + ref.size] += ref
    x.tofile(tmp_path / "cap.cs")
    ref.tofile(tmp_path / "ref.cf32")  # a raw reference: no --rate needed for it
    common = ["detect", tmp_path / "cap.cs", "--format", "cf32_le", "--rate", "2M", "--ref", tmp_path / "ref.cf32"]
    found = run_json([*common, "--first", "10000"])["result"]["detections"]
    assert [d["sample"] for d in found] == bursts[1:]
    assert [d["time_s"] for d in found] == pytest.approx([b / 2e6 for b in bursts[1:]])


def test_a_sigmf_reference_needs_no_rate_and_may_differ_from_the_recording(tmp_path):
    from kvaro import io

    rng = np.random.default_rng(8)
    ref = np.exp(1j * np.pi * rng.integers(0, 2, 128)).astype(np.complex64)
    io.write_sigmf(str(tmp_path / "ref"), ref, rate=123.0)  # another rate than the recording's
    x = (0.05 * (rng.standard_normal(20_000) + 1j * rng.standard_normal(20_000))).astype(np.complex64)
    x[9_000:9_128] += ref
    x.tofile(tmp_path / "cap.cf32")
    doc = run_json(["detect", tmp_path / "cap.cf32", "--rate", "2.4M", "--ref", tmp_path / "ref.sigmf-meta"])
    assert [d["sample"] for d in doc["result"]["detections"]] == [9_000]


# -- spectrum monitoring


@pytest.mark.parametrize("source", ["pipe", "file"])
def test_every_interval_is_welch_of_its_samples(source, tmp_path):
    x = samples(35_000, seed=4)
    every, interval = "10ms", 10_000
    jsonl = tmp_path / "log.jsonl"
    jsonl.write_text("")  # appended to
    argv = ["psd", "--format", "cf32_le", "--rate", "1M", "--nfft", NFFT, "--chunk", 4096, "--every", every]
    argv += ["--json", jsonl]
    if source == "pipe":
        p = kvaro([*argv, "-"], stdin=subprocess.PIPE)
        writer(p, x.tobytes())
        rc, out, err = finished(p)
    else:
        x.tofile(tmp_path / "cap.cf32")
        rc, out, err = run([*argv, tmp_path / "cap.cf32"])
    assert rc == 0, err
    docs = [json.loads(line) for line in jsonl.read_text().splitlines()]
    spans = [d["result"]["interval"] for d in docs]
    assert [(s["first_sample"], s["num_samples"], s["complete"]) for s in spans] == [
        (0, interval, True),
        (10_000, interval, True),
        (20_000, interval, True),
        (30_000, 5_000, False),
    ]
    for d, s in zip(docs, spans, strict=True):
        piece = x[s["first_sample"] : s["first_sample"] + s["num_samples"]]
        np.testing.assert_allclose(d["result"]["level_dbfs"], welch_dbfs(piece), atol=1e-3)
        assert d["command"] == "psd" and d["settings"]["every_s"] == pytest.approx(0.01)
    shown = [line for line in out.splitlines() if line.startswith("  #")]
    assert len(shown) == 4 and shown[-1].startswith("  #3 at 30 ms (5 ms, cut short): floor")


@pytest.mark.parametrize(
    "options, words",
    [
        (["--every", "100us"], "fewer than one frame"),
        (["--every", "1", "--plot", "x.png"], "--plot does not go with it"),
        (["--every", "1", "--checkpoint", "c"], "--checkpoint does not go with it"),
    ],
)
def test_every_refuses_what_it_cannot_do(options, words, raw_file):
    rc, _, err = run(["psd", raw_file[0], "--rate", "1M", "--nfft", NFFT, *options])
    assert rc == 2 and words in err


# -- every one-pass command


@pytest.fixture(scope="module")
def symbols(tmp_path_factory):
    """A symbol-rate QPSK recording with its truth, and its samples' raw file."""
    base = tmp_path_factory.mktemp("sym") / "sym"
    run_json(["synth", base, "--symbols", 20_000, "--rate", "1M", "--quiet"])
    meta = str(base) + ".sigmf-meta"
    np.save(str(base) + ".ref.npy", np.fromfile(str(base) + ".sigmf-data", np.complex64)[4000:4256])
    return meta, str(base) + ".sigmf-data", str(base) + ".truth.npy", str(base) + ".ref.npy"


@pytest.mark.parametrize(
    "command",
    [
        (["spectrogram", "--nfft", 256, "--rows", 16], []),
        (["detect", "--ref", "{ref}"], []),
        (["ber", "--mod", "qpsk", "--truth", "{truth}"], []),
        # its gain trace is decimated for the length, which a stream without a count does not know
        (["agc", "--out", "{tmp}/levelled"], ["--count", "{n}"]),
    ],
    ids=lambda c: c[0][0],
)
def test_every_one_pass_command_reads_a_pipe_as_it_reads_the_file(command, symbols, tmp_path):
    meta, data, truth, ref = symbols
    n = os.path.getsize(data) // 8
    argv, more = ([str(a).format(ref=ref, truth=truth, tmp=tmp_path, n=n) for a in c] for c in command)
    file_doc = run_json([*argv, meta])
    whole, center = file_doc["result"], file_doc["recording"]["center_hz"]
    piped = ["-", "--format", "cf32_le", "--rate", "1M", "--center", center, "--json", "-", *more]
    rc, out, err = finished(kvaro([*argv, *piped], stdin=open(data, "rb")))
    assert rc == 0, err
    doc = json.loads(out)
    assert doc["recording"]["stream"] == {
        "source": "pipe",
        "samples_read": n,
        "stopped_by": "stop" if more else "end",
        "trailing_bytes": 0,
    }
    piped = doc["result"]
    for key in ("output", "outputs", "meta"):  # where the levelled recording went
        whole.pop(key, None), piped.pop(key, None)
    assert piped == whole


def test_spectrogram_rows_of_a_range_are_timed_from_the_file_start(raw_file, tmp_path):
    path, x = raw_file
    x[20_000:40_000].tofile(tmp_path / "slice.cf32")
    common = ["spectrogram", "--rate", "1M", "--nfft", NFFT, "--rows", 8]
    ranged = run_json([*common, path, "--start", "20ms", "--count", 20_000])["result"]
    alone = run_json([*common, tmp_path / "slice.cf32"])["result"]
    np.testing.assert_allclose(np.array(ranged["time_s"]) - 0.02, alone["time_s"], rtol=0, atol=1e-12)
    assert ranged["level_dbfs"] == alone["level_dbfs"]
