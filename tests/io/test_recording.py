"""kvaro.io.recording: reading a Recording in ranges and chunks, open() of every kind of file and
what it refuses, and the package's example."""

import gzip
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import CENTER, INTEGER_FORMATS, OUTSIDE_CHECKOUT, TONE, edit_meta, same_bits, write_wav

io = pytest.importorskip("kvaro.io")


@pytest.mark.parametrize(
    "size, start, stop, overlap",
    [
        (1000, 0, None, 0),
        (1000, 0, None, 250),
        (700, 123, 4000, 3000),
        (4800, 0, None, 10),
        (1, 4799, None, 5),
        (999, 4800, None, 0),
    ],
)
def test_chunks_cover_the_range_with_the_asked_overlap(sigmf_ci16, size, start, stop, overlap):
    with io.open(sigmf_ci16[0]) as rec:
        whole = rec.read()
        chunks = list(rec.chunks(size, start=start, stop=stop, overlap=overlap))
    end = whole.size if stop is None else stop
    new_starts = list(range(start, end, size))
    assert [i for i, _ in chunks] == [max(start, s - overlap) for s in new_starts]
    for (first, c), s in zip(chunks, new_starts, strict=False):
        assert np.array_equal(c, whole[first : min(end, s + size)])
    if len(chunks) > 1:  # each chunk is its own array, overlap included
        chunks[0][1][:] = 0
        assert np.array_equal(chunks[1][1], whole[chunks[1][0] : chunks[1][0] + chunks[1][1].size])
    with io.open(sigmf_ci16[0]) as rec:  # one array for every chunk: the same samples as they come
        reused = [(i, c.copy()) for i, c in rec.chunks(size, start=start, stop=stop, overlap=overlap, reuse=True)]
    assert [i for i, _ in reused] == [i for i, _ in chunks]
    assert all(
        np.array_equal(c, whole[i : i + c.size]) and c.size == d.size
        for (i, c), (_, d) in zip(reused, chunks, strict=False)
    )


def test_read_ranges(sigmf_ci16):
    with io.open(sigmf_ci16[0]) as rec:
        whole = rec.read()
        assert np.array_equal(rec.read(100, 50), whole[100:150])
        assert np.array_equal(rec.read(4790, 50), whole[4790:])
        assert rec.read(4800).size == 0
        with pytest.raises(io.RecordingError, match="past the end"):
            rec.read(4801)
        with pytest.raises(io.RecordingError, match=">= 0"):
            rec.read(-1)
    with pytest.raises(io.RecordingError, match="closed"):
        rec.read(0, 1)


def test_close_while_another_thread_converts_from_the_mapping(sigmf_ci16):
    # A conversion on another thread holds a view of the mapping (it runs without the
    # interpreter lock): close() must still close, and the view must stay readable.
    rec = io.open(sigmf_ci16[0])
    whole = rec.read()
    held = rec._samples_bytes(0, 4800)
    rec.close()
    with pytest.raises(io.RecordingError, match="closed"):
        rec.read(0, 1)
    assert same_bits(io.convert(held, "ci16_le"), whole)
    rec.close()


def test_spectrum_of_a_recording_finds_the_tone_at_its_absolute_frequency(sigmf_ci16):
    measure = pytest.importorskip("kvaro.measure")
    with io.open(sigmf_ci16[0]) as rec:
        s = measure.spectrum(rec, nfft=512)  # 93.75 Hz bins: the tone sits on bin 32 above the centre
    assert s.freqs[np.argmax(s.dbfs)] == CENTER + TONE


def test_bad_recordings_say_what_is_wrong(sigmf_ci16, tmp_path):
    base = sigmf_ci16[0]
    (tmp_path / "odd.cs16").write_bytes(b"\0" * 6)
    (tmp_path / "cap.xyz").write_bytes(b"\0" * 8)
    (tmp_path / "ok.cs16").write_bytes(b"\0" * 8)
    write_wav(tmp_path / "mono.wav", 1, 2, np.zeros(10, np.int16))
    cases = [
        (tmp_path / "missing.cs16", {"rate": 1.0}, FileNotFoundError, "missing.cs16"),
        (tmp_path / "missing.sigmf-meta", {}, FileNotFoundError, "missing.sigmf-meta"),
        (tmp_path / "ok.cs16", {}, io.RecordingError, "pass rate="),
        (tmp_path / "odd.cs16", {"rate": 1.0}, io.RecordingError, "6 bytes .* not a whole number of ci16_le"),
        (tmp_path / "cap.xyz", {"rate": 1.0}, io.RecordingError, r"unknown extension '.xyz'.*format="),
        (tmp_path / "ok.cs16", {"rate": 1.0, "format": "ci12"}, io.RecordingError, "unknown format 'ci12'"),
        (tmp_path / "mono.wav", {"channel": 1}, io.RecordingError, "channel 1 does not exist"),
        (base, {"rate": 1e6}, io.RecordingError, "disagrees with core:sample_rate"),
    ]
    for path, kwargs, exc, text in cases:
        with pytest.raises(exc, match=text):
            io.open(path, **kwargs)

    def broken(change, text):
        edit_meta(base, change)
        with pytest.raises(io.RecordingError, match=text):
            io.open(base)

    broken(lambda m: m["global"].update({"core:sample_rate": "fast"}), "not valid SigMF metadata")
    broken(lambda m: m["global"].update({"core:sample_rate": 1.0, "core:datatype": "cu16_le"}), "not supported")
    broken(lambda m: m["global"].update({"core:datatype": "ci16_le", "core:num_channels": 0}), "not valid SigMF")
    edit_meta(base, lambda m: m["global"].update({"core:num_channels": 1}))
    os.unlink(f"{base}.sigmf-data")
    with pytest.raises(FileNotFoundError, match="tone.sigmf-data"):
        io.open(base)


def test_module_example_runs():
    import doctest

    assert doctest.testmod(io, optionflags=doctest.ELLIPSIS).failed == 0


def test_to_dict_describes_the_recording_with_units_in_its_keys(sigmf_ci16, tmp_path):
    import json

    (tmp_path / "cap.cu8").write_bytes(bytes(2 * 500))
    with io.open(sigmf_ci16[0]) as pair, io.open(tmp_path / "cap.cu8", rate=2.4e6) as raw:
        described = [pair.to_dict(), raw.to_dict()]
    assert described == [
        {
            "path": str(sigmf_ci16[0]) + ".sigmf-meta",
            "name": "tone",
            "format": "ci16_le",
            "rate_hz": 48_000.0,
            "center_hz": CENTER,
            "num_samples": 4800,
            "duration_s": 0.1,
            "real": False,
            "channels": 1,
            "channel": 0,
            "start_time": None,
            "sources": {},
            "notes": [],
        },
        {
            "path": str(tmp_path / "cap.cu8"),
            "name": "cap",
            "format": "cu8",
            "rate_hz": 2.4e6,
            "center_hz": None,
            "num_samples": 500,
            "duration_s": 500 / 2.4e6,
            "real": False,
            "channels": 1,
            "channel": 0,
            "start_time": None,
            "sources": {},
            "notes": [],
        },
    ]
    assert json.loads(json.dumps(described)) == described


def argument_cases(base, tmp):
    """(call, the keyword argument at fault or None for the file's own fault, message)."""
    ok, odd, wav = tmp / "ok.cs16", tmp / "odd.cs16", tmp / "iq.wav"
    z = np.zeros(4, np.complex64)
    return [
        (lambda: io.open(ok), "rate", "pass rate= \\(in Hz\\)"),
        (lambda: io.open(ok, rate=0), "rate", "rate=0 is not a usable sample rate"),
        (lambda: io.open(ok, rate=1.0, center=float("inf")), "center", "center=inf is not a usable frequency"),
        (lambda: io.open(ok, rate=1.0, format="ci12"), "format", "unknown format 'ci12'"),
        (lambda: io.open(tmp / "cap.xyz", rate=1.0), "format", "name the storage format with format="),
        (lambda: io.open(base, rate=1e6), "rate", "rate=1e\\+06 disagrees with core:sample_rate"),
        (lambda: io.open(base, center=1e6), "center", "center=1e\\+06 disagrees with core:frequency"),
        (lambda: io.open(base, format="cu8"), "format", "format='cu8' disagrees with core:datatype"),
        (lambda: io.open(base, verify=True), "verify", "verify=True, but the metadata holds no core:sha512"),
        (lambda: io.open(wav, format="cu8"), "format", "disagrees with the WAV header"),
        (lambda: io.open(wav, rate=1.0), "rate", "disagrees with the WAV sample rate"),
        (lambda: io.open(odd, rate=1.0), None, "not a whole number of ci16_le samples"),
        (lambda: io.open(tmp / "mono.wav", channel=1), "channel", "channel 1 does not exist"),
        (lambda: io.write_sigmf(tmp / "w", z, 1e6, datatype="ci12"), "datatype", "unknown format 'ci12'"),
        (lambda: io.write_sigmf(tmp / "w", z, rate=-1), "rate", "not a usable sample rate"),
        (lambda: io.write_sigmf(tmp / "w", z.real, 1e6, datatype="ci16_le"), "samples", "samples must be complex"),
        (lambda: io.write_sigmf(tmp / "w", [z.reshape(2, 2)], 1e6), "samples", "samples must be 1-D"),
        (lambda: io.write_sigmf(tmp / "w", z + 2, 1e6, datatype="ci8"), "samples", "exceed full scale"),
        (lambda: io.write_sigmf(tmp / "w", z, 1e6, annotations=[{}]), "annotations", "at least 'core:sample_start'"),
        (lambda: io.annotate(base, [{"core:sample_start": -1}]), "annotations", "annotation at -1 refused"),
        (lambda: io.annotate(tmp / "arch.sigmf", []), None, "not archives"),
    ]


def reading_cases():
    return [
        (lambda r: r.read(-1), "start", "start must be a whole number of samples >= 0"),
        (lambda r: r.read(4801), "start", "start 4801 is past the end"),
        (lambda r: r.read(0, 1.5), "count", "count must be a whole number"),
        (lambda r: next(r.chunks(0)), "size", "size must be at least 1"),
        (lambda r: next(r.chunks("a")), "size", "size must be a whole number of samples, got 'a'"),
        (lambda r: next(r.chunks(10, stop=-1)), "stop", "stop must be"),
        (lambda r: next(r.chunks(10, overlap=-2)), "overlap", "overlap must be"),
        (lambda r: next(r.chunks(10, start=5000)), "start", "past the end"),
    ]


def test_recording_errors_name_the_keyword_argument_at_fault(sigmf_ci16, tmp_path):
    base = sigmf_ci16[0]
    (tmp_path / "ok.cs16").write_bytes(b"\0" * 8)
    (tmp_path / "odd.cs16").write_bytes(b"\0" * 6)
    (tmp_path / "cap.xyz").write_bytes(b"\0" * 8)
    (tmp_path / "arch.sigmf").write_bytes(b"\0" * 8)
    write_wav(tmp_path / "iq.wav", 2, 2, np.zeros(20, np.int16))
    write_wav(tmp_path / "mono.wav", 1, 2, np.zeros(10, np.int16))
    edit_meta(base, lambda m: m["global"].pop("core:sha512"))
    for call, argument, text in argument_cases(base, tmp_path):
        with pytest.raises(io.RecordingError, match=text) as caught:
            call()
        assert caught.value.argument == argument, text
    assert sorted(os.listdir(tmp_path)) == [
        "arch.sigmf",
        "cap.xyz",
        "iq.wav",
        "mono.wav",
        "odd.cs16",
        "ok.cs16",
        "tone.sigmf-data",
        "tone.sigmf-meta",
    ]
    with io.open(base) as rec:
        for call, argument, text in reading_cases():
            with pytest.raises(io.RecordingError, match=text) as caught:
                call(rec)
            assert caught.value.argument == argument, text
    with pytest.raises(io.RecordingError, match="closed") as caught:
        rec.read()
    assert caught.value.argument is None


# Another program cuts the file short at a moment of its own while it is read: the read must end in
# RecordingError, never in SIGBUS from a page of a memory map past the new end of the file.
SHRINKING = r"""
import os, sys, threading
from kvaro import io, measure

path = sys.argv[1]
size = os.path.getsize(path)
reads = {
    "read": lambda rec: rec.read(),
    "chunks": lambda rec: [c.size for _, c in rec.chunks(1 << 20)],
    "reused chunks": lambda rec: [c.size for _, c in rec.chunks(1 << 20, reuse=True)],
    "spectrum on threads": lambda rec: measure.spectrum(rec, nfft=1024, workers=3),
}
for name, read in reads.items():
    for delay in (0.0, 0.002, 0.005, 0.02):
        os.truncate(path, size)
        with io.open(path, rate=1e6) as rec:
            cut = threading.Timer(delay, os.truncate, (path, 4096))
            cut.start()
            try:
                read(rec)
                print(name, "read whole")
            except io.RecordingError as exc:
                print(name, "refused:", exc)
            cut.join()
"""


@pytest.mark.threads
def test_a_file_cut_short_during_a_read_raises_instead_of_killing_the_process(tmp_path):
    path = tmp_path / "long.cs16"
    with open(path, "wb") as f:
        f.truncate(64 << 20)  # 16 Mi samples (sparse: nothing written)
    run = subprocess.run(
        [sys.executable, "-c", SHRINKING, str(path)], cwd=OUTSIDE_CHECKOUT, capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, f"exit {run.returncode} (-7 is SIGBUS): {run.stderr[-3000:]}"
    lines = run.stdout.splitlines()
    assert len(lines) == 16
    refused = [line for line in lines if " refused: " in line]
    assert refused  # the cut came during some of the reads
    assert all(line.endswith("read whole") for line in lines if line not in refused)
    assert all(line.split(" refused: ")[1].startswith(f"{path}: the file shrank while open") for line in refused)


@pytest.mark.parametrize(
    "read",
    [
        lambda rec: rec.read(100),
        lambda rec: next(rec.chunks(1000, start=2000)),
        lambda rec: next(rec.chunks(1000, start=2000, reuse=True)),
    ],
    ids=["read", "chunks", "reused chunks"],
)
def test_a_file_that_shrank_between_reads_is_named(sigmf_ci16, read):
    with io.open(sigmf_ci16[0]) as rec:
        chunks = rec.chunks(1000)
        next(chunks)
        os.truncate(f"{sigmf_ci16[0]}.sigmf-data", 4 * 1500)
        with pytest.raises(io.RecordingError, match="tone.sigmf-data: the file shrank while open"):
            next(chunks)
        with pytest.raises(io.RecordingError, match="tone.sigmf-data: the file shrank while open"):
            read(rec)
        assert same_bits(rec.read(1000, 500), INTEGER_FORMATS["ci16_le"][1](sigmf_ci16[1][2000:3000]))


def descriptors_of(path):
    """The descriptors this process holds open on ``path`` (Linux)."""
    fds = "/proc/self/fd"
    held = []
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == str(path):
                held.append(int(fd))
        except OSError:
            pass
    return held


@pytest.mark.threads
@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors listed in /proc")
@pytest.mark.parametrize("kind", ["raw file", "compressed archive"])
def test_close_during_a_read_on_another_thread_lets_that_read_finish_on_its_own_file(
    sigmf_ci16, tmp_path, monkeypatch, kind
):
    recording = pytest.importorskip("kvaro.io.recording")
    base, raw, meta = sigmf_ci16
    if kind == "raw file":
        path = tmp_path / "mine.cs16"
        raw.tofile(path)
    else:
        path = tmp_path / "mine.sigmf.gz"
        meta.tofile(str(tmp_path / "mine.sigmf"))
        path.write_bytes(gzip.compress((tmp_path / "mine.sigmf").read_bytes()))
    np.full(raw.size, -7, np.int16).tofile(tmp_path / "other.cs16")
    rec = io.open(path, rate=48_000.0)
    data_path = rec._data_path
    # The reader is held inside its read, the descriptor number already taken, while the main
    # thread closes the recording and opens another file, which takes the lowest free number.
    inside, reopened, native = threading.Event(), threading.Event(), recording._iq

    class Held:
        def read_into(self, fd, *args):
            inside.set()
            assert reopened.wait(10)
            return native.read_into(fd, *args)

    got = {}

    def reader():
        chunks = rec.chunks(1000, reuse=True)
        got["first"] = next(chunks)[1].copy()
        with pytest.raises(io.RecordingError, match="closed"):
            next(chunks)
        got["refused"] = True

    monkeypatch.setattr(recording, "_iq", Held())
    thread = threading.Thread(target=reader)
    thread.start()
    assert inside.wait(10)
    rec.close()
    with open(tmp_path / "other.cs16", "rb"):
        reopened.set()
        thread.join(10)
    assert got.get("refused"), "the reader failed"
    assert same_bits(got["first"], INTEGER_FORMATS["ci16_le"][1](raw[:2000]))
    assert descriptors_of(data_path) == []  # closed once the read was done
    assert os.path.exists(data_path) == (kind == "raw file")  # and the unpacked copy gone
    with pytest.raises(io.RecordingError, match="closed"):
        rec.read(0, 1)


@pytest.mark.parametrize(
    "fmt, stored",
    [("ci16_le", "<i2"), ("cu8", "u1"), ("cf32_le", "<f4"), ("cf32_be", ">f4"), ("cf64_be", ">f8")],
)
def test_recordings_longer_than_a_read_block_read_whole_and_in_chunks(tmp_path, rng, fmt, stored):
    # 2**19 + 3 samples: every format spans several 1 MiB blocks of stored bytes and ends mid-block.
    n = (1 << 19) + 3
    if np.dtype(stored).kind == "f":
        values = rng.standard_normal(2 * n).astype(stored)
        expected = values.astype("<f8").astype(np.float32).view(np.complex64)
    else:
        values = rng.integers(np.iinfo(stored).min, np.iinfo(stored).max + 1, 2 * n).astype(stored)
        expected = INTEGER_FORMATS[fmt][1](values)
    path = tmp_path / "long.iq"
    values.tofile(path)
    with io.open(path, format=fmt, rate=1e6) as rec:
        assert same_bits(rec.read(), expected)
        assert same_bits(rec.read(12345, 300_001), expected[12345 : 12345 + 300_001])
        for reuse in (False, True):
            pieces = [c.copy() for _, c in rec.chunks(200_003, start=5, overlap=17, reuse=reuse)]
            assert same_bits(np.concatenate([p[17 if i else 0 :] for i, p in enumerate(pieces)]), expected[5:])
