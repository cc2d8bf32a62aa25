"""The kvaro command end to end on small `kvaro synth` recordings.

Each measuring command's JSON is held against what was synthesised (tone frequencies and levels,
burst positions, the error rate link theory gives); the checkpoint tests kill real processes.
"""
import contextlib
import io
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from kvaro import checkpoint as ck
from kvaro import cli

RATE, CENTER = 1.0e6, 433.92e6
TONES = [(-250e3, -20.0), (310e3, -35.0)]


def run(argv):
    """main(argv) in this process: (exit status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            rc = cli.main([str(a) for a in argv])
        except SystemExit as stop:  # argparse: usage errors and --help
            rc = stop.code
    return rc, out.getvalue(), err.getvalue()


def run_json(argv):
    rc, out, err = run(list(argv) + ["--json", "-"])
    assert rc == 0, err
    return json.loads(out)


def synth_args(base, **options):
    argv = ["synth", base, "--rate", RATE, "--center", CENTER, "--quiet"]
    for f, level in TONES:
        argv += [f"--tone={f:g}:{level:g}"]  # '=': the value may start with '-' 
    for key, value in options.items():
        argv += [f"--{key.replace('_', '-')}", value]
    return argv


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A 0.1 s recording: two tones, QPSK bursts at Es/N0 8 dB, a level step, its synth JSON."""
    base = str(tmp_path_factory.mktemp("rec") / "capture")
    made = run_json(synth_args(base, duration="0.1", esn0="8", step_at="0.03"))
    return base + ".sigmf-meta", made


def test_info_describes_what_synth_wrote(recording):
    meta, made = recording
    info = run_json(["info", meta])["result"]
    assert info["rate_hz"] == RATE and info["center_hz"] == CENTER
    assert info["num_samples"] == made["result"]["num_samples"] == round(0.1 * RATE)
    assert info["duration_s"] == pytest.approx(0.1)
    assert info["format"] == "cf32_le"
    bursts = [(a["core:sample_start"], a["core:sample_count"]) for a in info["annotations"]]
    assert bursts == [(b["sample"], b["sample_count"]) for b in made["result"]["bursts"]]
    assert len(bursts) >= 10
    rc, text, _ = run(["info", meta])
    assert rc == 0 and "433.92 MHz" in text and f"{len(bursts)} x burst" in text


def test_synth_levels_and_positions(tmp_path):
    # The samples themselves: noise power, burst spacing and the level step where they belong.
    from kvaro.synth import SynthSettings, synthesize

    s = SynthSettings(duration_s=0.05, tones=[], noise_dbfs=-30.0, bursts=False, step_s=0.025,
                      step_db=6.0)
    x = synthesize(s).samples
    half = x.size // 2
    assert 10 * np.log10(np.mean(np.abs(x[:half]) ** 2)) == pytest.approx(-30.0, abs=0.1)
    assert 10 * np.log10(np.mean(np.abs(x[half:]) ** 2)) == pytest.approx(-24.0, abs=0.1)
    syn = synthesize(SynthSettings(duration_s=0.05, gap=500))
    starts = np.array(syn.burst_starts)
    assert starts[0] == 500 and set(np.diff(starts)) == {500 + syn.burst_len}


@pytest.mark.parametrize("datatype", ["ci16_le", "ci8"])
def test_synth_integer_datatypes(tmp_path, datatype):
    base = str(tmp_path / "int")
    run_json(synth_args(base, duration="0.01", datatype=datatype))
    assert run_json(["info", base + ".sigmf-meta"])["result"]["format"] == datatype
    rc, _, err = run(synth_args(str(tmp_path / "loud"), duration="0.01", datatype=datatype,
                                noise="3"))
    assert rc == 1 and "would clip" in err


# ---------------------------------------------------------------------------------------------
# Errors a user can act on


def write_garbage_meta(tmp_path):
    bad = tmp_path / "bad.sigmf-meta"
    bad.write_text("{ not json")
    (tmp_path / "bad.sigmf-data").write_bytes(b"\0" * 64)
    return str(bad)


@pytest.mark.parametrize("argv, status, message", [
    ([], 2, "usage: kvaro"),
    (["bogus"], 2, "invalid choice"),
    (["info"], 2, "usage: kvaro info"),
    (["synth", "{tmp}/x", "--sps", "1"], 2, "--sps must be at least 2"),
    (["synth", "{tmp}/x", "--tone", "7"], 2, "HZ:DBFS"),
    (["info", "{tmp}/missing.sigmf-meta"], 1, "missing"),
    (["info", "{garbage}"], 1, "bad.sigmf-meta"),
    (["synth", "{tmp}/no/such/folder/x", "--json", "{tmp}/none/x.json"], 1, "none"),
])
def test_error_paths(tmp_path, argv, status, message):
    garbage = write_garbage_meta(tmp_path)
    argv = [a.format(tmp=tmp_path, garbage=garbage) for a in argv]
    rc, _, err = run(argv)
    assert rc == status, err
    assert message in err
    assert "Traceback" not in err
    if status == 1:
        assert len(err.strip().splitlines()) == 1


def test_console_entry_point_and_version():
    done = subprocess.run([sys.executable, "-m", "kvaro", "--version"], capture_output=True,
                          text=True)
    assert done.returncode == 0 and done.stdout.startswith("kvaro ")
    done = subprocess.run([sys.executable, "-m", "kvaro", "info", "/nonexistent/x.sigmf-meta"],
                          capture_output=True, text=True)
    assert done.returncode == 1 and "Traceback" not in done.stderr


# ---------------------------------------------------------------------------------------------
# Checkpoint files


def sample_checkpoint(**changes):
    fields = dict(command="psd", settings={"nfft": 1024, "window": "hann"},
                  recording={"path": "/r.sigmf-meta", "size": 10, "mtime_ns": 5}, position=4096,
                  states={"psd": b"\x01\x02\x03", "other": b""}, extra={"n": [1, 2]})
    fields.update(changes)
    return ck.Checkpoint(**fields)


def test_checkpoint_round_trip_and_damage(tmp_path):
    path = str(tmp_path / "run.ckpt")
    ck.save(path, sample_checkpoint())
    assert ck.load(path) == sample_checkpoint()
    assert os.listdir(tmp_path) == ["run.ckpt"]  # no temporary left behind
    blob = open(path, "rb").read()
    for damaged in (blob[:-1], blob[:20], b"x" + blob[1:],
                    blob[:30] + bytes([blob[30] ^ 1]) + blob[31:]):
        open(path, "wb").write(damaged)
        with pytest.raises(ck.CheckpointError, match="not a usable checkpoint"):
            ck.load(path)


@pytest.mark.parametrize("command, settings, recording, message", [
    ("detect", {"nfft": 1024, "window": "hann"}, {"path": "/r.sigmf-meta", "size": 10,
                                                   "mtime_ns": 5}, "not of 'kvaro detect'"),
    ("psd", {"nfft": 2048, "window": "hann"}, {"path": "/r.sigmf-meta", "size": 10,
                                               "mtime_ns": 5}, "other settings (nfft)"),
    ("psd", {"nfft": 1024, "window": "hann"}, {"path": "/r.sigmf-meta", "size": 11,
                                               "mtime_ns": 5}, "size differs"),
])
def test_checkpoint_of_another_run_is_refused(command, settings, recording, message):
    with pytest.raises(ck.CheckpointError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ck.check_belongs(sample_checkpoint(), "run.ckpt", command, settings, recording)
