"""Checkpoint files, and runs killed or interrupted in real processes that resume to the result of
an uninterrupted run."""

import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import asdict

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT

from kvaro import checkpoint as ck
from kvaro.cli.psd import PsdSettings
from kvaro.measure._run import Run, _identity

from .conftest import kvaro_process, run, run_json, synth_args


def sample_checkpoint(**changes):
    fields = dict(
        command="psd",
        settings={"nfft": 1024, "window": "hann"},
        recording={"path": "/r.sigmf-meta", "size": 10, "mtime_ns": 5},
        position=4096,
        states={"psd": b"\x01\x02\x03", "other": b""},
        extra={"n": [1, 2]},
    )
    fields.update(changes)
    return ck.Checkpoint(**fields)


def test_checkpoint_round_trip_and_damage(tmp_path):
    path = str(tmp_path / "run.ckpt")
    ck.save(path, sample_checkpoint())
    assert ck.load(path) == sample_checkpoint()
    assert os.listdir(tmp_path) == ["run.ckpt"]  # no temporary left behind
    blob = open(path, "rb").read()
    for damaged in (blob[:-1], blob[:20], b"x" + blob[1:], blob[:30] + bytes([blob[30] ^ 1]) + blob[31:]):
        open(path, "wb").write(damaged)
        with pytest.raises(ck.CheckpointError, match="not a usable checkpoint"):
            ck.load(path)


@pytest.mark.parametrize(
    "command, settings, recording, message",
    [
        (
            "detect",
            {"nfft": 1024, "window": "hann"},
            {"path": "/r.sigmf-meta", "size": 10, "mtime_ns": 5},
            "not of 'kvaro detect'",
        ),
        (
            "psd",
            {"nfft": 2048, "window": "hann"},
            {"path": "/r.sigmf-meta", "size": 10, "mtime_ns": 5},
            "other settings (nfft)",
        ),
        ("psd", {"nfft": 1024, "window": "hann"}, {"path": "/r.sigmf-meta", "size": 11, "mtime_ns": 5}, "size differs"),
    ],
)
def test_checkpoint_of_another_run_is_refused(command, settings, recording, message):
    with pytest.raises(ck.CheckpointError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ck.check_belongs(sample_checkpoint(), "run.ckpt", command, settings, recording)


def resumable(command, base, ckpt, out):
    """A slow-stepping run: small chunks, a checkpoint after every one."""
    argv = {
        "psd": ["psd", base + ".sigmf-meta", "--nfft", "1024"],
        "detect": ["detect", base + ".sigmf-meta", "--ref", base + ".ref.npy"],
        "ber": [
            "ber",
            base + ".sigmf-meta",
            "--mod",
            "qpsk",
            "--truth",
            base + ".truth.npy",
            "--bursts",
            "burst",
            "--target-errors",
            "100000",
        ],
        "agc": ["agc", base + ".sigmf-meta", "--out", out[: -len(".json")]],
    }[command]
    return argv + ["--chunk", "2048", "--checkpoint", ckpt, "--checkpoint-every", "0", "--json", out, "--quiet"]


def result_of(path):
    with open(path) as f:
        result = json.load(f)["result"]
    if "out" in result:  # agc: the output recording's samples, wherever it went
        with open(result.pop("out")[: -len(".sigmf-meta")] + ".sigmf-data", "rb") as f:
            result["samples"] = f.read()
    return result


@pytest.mark.parametrize("command", ["psd", "detect", "ber", "agc"])
def test_killed_run_resumes_to_the_uninterrupted_result(long_recording, tmp_path, command):
    rng = np.random.default_rng()
    whole = str(tmp_path / "whole.json")
    assert run(resumable(command, long_recording, str(tmp_path / "w.ckpt"), whole))[0] == 0
    ckpt, out = str(tmp_path / "run.ckpt"), str(tmp_path / "resumed.json")
    proc = kvaro_process(resumable(command, long_recording, ckpt, out))
    deadline = time.monotonic() + 30
    while not os.path.exists(ckpt) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(rng.uniform(0.0, 0.3))  # somewhere in the run, possibly mid-write
    proc.send_signal(signal.SIGKILL)
    proc.communicate()
    if os.path.exists(ckpt):
        assert ck.load(ckpt).position > 0  # never a torn file
    leftovers = [n for n in os.listdir(tmp_path) if n.startswith(".kvaro-ckpt-")]
    for n in leftovers:  # a temporary the kill left behind is never the checkpoint itself
        os.unlink(tmp_path / n)
    rc, _, err = run(resumable(command, long_recording, ckpt, out))
    assert rc == 0, err
    assert result_of(out) == result_of(whole)
    assert not os.path.exists(ckpt)


def test_ctrl_c_saves_and_exits_130(long_recording, tmp_path):
    ckpt, out = str(tmp_path / "run.ckpt"), str(tmp_path / "resumed.json")
    proc = kvaro_process(resumable("psd", long_recording, ckpt, out))
    deadline = time.monotonic() + 30
    while not os.path.exists(ckpt) and time.monotonic() < deadline:
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate()
    assert proc.returncode == 130, err
    assert "checkpoint saved" in err and "Traceback" not in err
    saved = ck.load(ckpt)
    assert saved.command == "psd" and saved.position > 0
    # Resuming with other settings is refused and keeps the checkpoint.
    other = resumable("psd", long_recording, ckpt, out)
    other[other.index("--nfft") + 1] = "2048"
    rc, _, err = run(other)
    assert rc == 1 and "other settings (nfft)" in err and os.path.exists(ckpt)
    assert run(resumable("psd", long_recording, ckpt, out))[0] == 0
    assert result_of(out) == result_of_fresh(long_recording, tmp_path)


def result_of_fresh(base, tmp_path):
    path = str(tmp_path / "fresh.json")
    assert run(["psd", base + ".sigmf-meta", "--nfft", "1024", "--json", path, "--quiet"])[0] == 0
    return result_of(path)


def test_checkpoint_of_a_changed_recording_is_refused(tmp_path):
    base = str(tmp_path / "rec")
    run_json(synth_args(base, duration="0.05"))
    ckpt = str(tmp_path / "run.ckpt")
    argv = ["psd", base + ".sigmf-meta", "--chunk", "4096", "--checkpoint", ckpt]
    meta = run_json(["info", base + ".sigmf-meta"])["recording"]
    ck.save(
        ckpt,
        ck.Checkpoint(
            command="psd",
            settings=asdict(PsdSettings()),
            position=4096,
            recording=_identity(Run("psd", {}, type("R", (), meta)(), {})),
        ),
    )
    with open(base + ".sigmf-data", "r+b") as f:  # the samples change, the metadata does not
        f.write(b"\1" * 8)
    os.utime(base + ".sigmf-data", ns=(1, 1))
    rc, _, err = run(argv)
    assert rc == 1 and "data_mtime_ns differs" in err


def forged(header_changes=(), drop=(), head=None):
    """A checkpoint file's bytes, CRC and all, with its header changed as a forger (or a faulty
    writer) would."""
    import struct
    import zlib

    header = {
        "version": 1,
        "command": "psd",
        "settings": {},
        "recording": {"path": "/r.sigmf-meta"},
        "position": 8,
        "extra": {},
        "states": [["spectrum", 3]],
    }
    header.update(dict(header_changes))
    for key in drop:
        del header[key]
    text = json.dumps(header if head is None else head).encode()
    body = ck.MAGIC + struct.pack("<I", len(text)) + text + b"abc"
    return body + struct.pack("<I", zlib.crc32(body))


@pytest.mark.parametrize(
    "blob, why",
    [
        (forged({"position": -1}), "position -1 is no whole number"),
        (forged({"position": 1.5}), "position 1.5 is no whole number"),
        (forged({"position": True}), "position True is no whole number"),
        (forged({"position": "8"}), "position '8' is no whole number"),
        (forged({"settings": []}), "settings is no dict"),
        (forged({"recording": "r.sigmf-meta"}), "recording is no dict"),
        (forged({"extra": [1]}), "extra is no dict"),
        (forged({"command": None}), "command is no str"),
        (forged({"version": True}), "format version True"),
        (forged({"states": [["spectrum", -3]]}), "is no [name, size]"),
        (forged({"states": [["spectrum"]]}), "is no [name, size]"),
        (forged({"states": {"spectrum": 3}}), "states is no list"),
        (forged({"states": [["a", 1], ["a", 2]]}), "a state is named twice"),
        (forged({"states": [["spectrum", 4]]}), "state sizes do not add up"),
        (forged(drop=["position"]), "the header has no position"),
        (forged(head=[1, 2]), "the header is no JSON object"),
        (ck.MAGIC + b"\xff\xff\x00\x00" + b"{}" + b"\0" * 4, "checksum mismatch"),
    ],
)
def test_every_header_field_is_checked_for_its_type(blob, why):
    with pytest.raises(ck.CheckpointError) as caught:
        ck.decode(blob, "run.ckpt")
    assert str(caught.value).startswith("run.ckpt: not a usable checkpoint (") and why in str(caught.value)


@pytest.mark.parametrize("kind", ["device", "fifo", "folder"])
def test_a_checkpoint_is_read_from_a_regular_file_only(tmp_path, kind):
    # In a child with a time limit: read as a file, /dev/zero never ends and a FIFO never opens.
    path = {"device": "/dev/zero", "fifo": str(tmp_path / "pipe"), "folder": str(tmp_path)}[kind]
    if kind == "fifo":
        os.mkfifo(path)
    code = (
        "import sys\nfrom kvaro import checkpoint as ck\n"
        "try:\n    ck.load(sys.argv[1])\nexcept ck.CheckpointError as e:\n    print(e)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, path], capture_output=True, text=True, timeout=60, cwd=OUTSIDE_CHECKOUT
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"{path}: not a regular file")


def interrupted_run(monkeypatch, cls, method, after, argv):
    """Run the command in this process and Ctrl-C it after `after` calls of cls.method: the
    checkpoint a real interruption saves."""
    real, calls = getattr(cls, method), []

    def counted(self, *args, **kwargs):
        out = real(self, *args, **kwargs)
        calls.append(1)
        if len(calls) == after:
            signal.raise_signal(signal.SIGINT)
        return out

    with monkeypatch.context() as m:
        m.setattr(cls, method, counted)
        rc, _, err = run(argv)
    assert rc == 130 and "checkpoint saved" in err, err


def refused_then_resumed(argv, ckpt, saved, positions, message):
    for position in positions:
        ck.save(ckpt, ck.Checkpoint(**{**saved.__dict__, "position": position}))
        rc, _, err = run(argv)
        assert rc == 1 and "Traceback" not in err, err
        assert f"not a usable checkpoint (position {position} {message}" in err and os.path.exists(ckpt)
    ck.save(ckpt, saved)
    assert run(argv)[0] == 0 and not os.path.exists(ckpt)


def test_a_position_that_does_not_fit_the_state_or_the_recording_is_refused(recording, tmp_path, monkeypatch):
    from kvaro.measure import SpectrumAccumulator

    meta, _ = recording
    ckpt, out, whole = str(tmp_path / "run.ckpt"), str(tmp_path / "r.json"), str(tmp_path / "whole.json")
    argv = ["psd", meta, "--nfft", "1024", "--chunk", "4096", "--checkpoint", ckpt, "--json", out, "--quiet"]
    interrupted_run(monkeypatch, SpectrumAccumulator, "push", 5, argv)
    saved = ck.load(ckpt)
    assert saved.position == 5 * 4096
    # Resumed from 0 with the state of 5 chunks, the run counted those chunks twice.
    refused_then_resumed(argv, ckpt, saved, [0, 4096, 6 * 4096], "is not where its state stands (20480)")
    refused_then_resumed(argv, ckpt, saved, [10**9], "lies outside the run's 0 to 100000")
    assert run(["psd", meta, "--nfft", "1024", "--json", whole, "--quiet"])[0] == 0
    assert result_of(out) == result_of(whole)


def test_a_burst_checkpoint_that_does_not_fit_its_annotations_is_refused(recording, tmp_path, monkeypatch):
    from kvaro.measure.bursts import BurstsAccumulator

    meta, made = recording
    base = meta[: -len(".sigmf-meta")]
    ckpt, out = str(tmp_path / "run.ckpt"), str(tmp_path / "r.json")
    argv = ["ber", meta, "--mod", "qpsk", "--truth", base + ".truth.npy", "--bursts", "burst"]
    argv += ["--target-errors", "100000", "--checkpoint", ckpt, "--json", out, "--quiet"]
    interrupted_run(monkeypatch, BurstsAccumulator, "push_annotation", 4, argv)
    saved = ck.load(ckpt)
    n = len(made["result"]["bursts"])
    assert saved.position == 4
    refused_then_resumed(argv, ckpt, saved, [2], "is fewer annotations than its state accounts for")
    refused_then_resumed(argv, ckpt, saved, [n + 1, 10**6], f"lies outside the run's 0 to {n}")
    # The state's own record forged (its JSON after "KVMA", version and length): refused as the
    # checkpoint's, never a KeyError or IndexError of kvaro's.
    import struct

    blob = saved.states["bursts"]
    (size,) = struct.unpack_from("<I", blob, 6)
    record = json.loads(blob[10 : 10 + size])
    for forge in (lambda f: f.pop("starts"), lambda f: f.update(errors=[]), lambda f: f.update(missed=-1)):
        fields = dict(record["fields"])
        forge(fields)
        text = json.dumps({**record, "fields": fields}).encode()
        states = {"bursts": blob[:6] + struct.pack("<I", len(text)) + text + blob[10 + size :]}
        ck.save(ckpt, ck.Checkpoint(**{**saved.__dict__, "states": states}))
        rc, _, err = run(argv)
        assert rc == 1 and f"{ckpt}: its bursts state is refused" in err and "Traceback" not in err, err
    ck.save(ckpt, saved)
    whole = run_json(argv[: argv.index("--checkpoint")])
    assert run(argv)[0] == 0 and result_of(out) == whole["result"]
