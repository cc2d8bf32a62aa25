"""Checkpoint files, and runs killed or interrupted in real processes that resume to the result of
an uninterrupted run."""

import json
import os
import signal
import time
from dataclasses import asdict

import numpy as np
import pytest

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
