"""The kvaro command end to end on small `kvaro synth` recordings: how to run it in this process
and the recordings the tests share.

Each measuring command's JSON is held against what was synthesised (tone frequencies and levels,
burst positions, the error rate link theory gives); the checkpoint tests kill real processes.
"""

import contextlib
import io
import json
import os
import subprocess
import sys

import pytest
from conftest import OUTSIDE_CHECKOUT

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
        argv += [f"--{key.replace('_', '-')}"] + ([] if value is True else [value])
    return argv


def kvaro_process(argv):
    return subprocess.Popen(
        [sys.executable, "-m", "kvaro", *[str(a) for a in argv]],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=OUTSIDE_CHECKOUT,
    )


def full_disk_at(monkeypatch, at):
    """os.fsync fails at its `at`-th call (1: the first) as on a full disk: the write is whole
    up to there and is not durable."""
    real, calls = os.fsync, []

    def fsync(fd):
        calls.append(fd)
        if len(calls) == at:
            raise OSError(28, "No space left on device")
        return real(fd)

    monkeypatch.setattr(os, "fsync", fsync)


@pytest.fixture(scope="package")
def recording(tmp_path_factory):
    """A 0.1 s recording: two tones, QPSK bursts at Es/N0 8 dB, a level step, its synth JSON."""
    base = str(tmp_path_factory.mktemp("rec") / "capture")
    made = run_json(synth_args(base, duration="0.1", esn0="8", step_at="0.03"))
    return base + ".sigmf-meta", made


@pytest.fixture(scope="package")
def clean(tmp_path_factory):
    """Bursts at a high Es/N0 (every detection exact), no level step; its synth JSON."""
    base = str(tmp_path_factory.mktemp("clean") / "clean")
    made = run_json(synth_args(base, duration="0.05", esn0="16", step_at="-1", seed="3"))
    return base + ".sigmf-meta", made


@pytest.fixture(scope="package")
def tones_only(tmp_path_factory):
    base = str(tmp_path_factory.mktemp("tones") / "tones")
    run_json(synth_args(base, duration="0.2", no_bursts=True, step_at="-1", noise="-50"))
    return base + ".sigmf-meta"


@pytest.fixture(scope="package")
def long_recording(tmp_path_factory):
    base = str(tmp_path_factory.mktemp("long") / "long")
    run_json(synth_args(base, duration="1.0", esn0="14"))
    return base


@pytest.fixture
def no_dask(monkeypatch):
    """Dask and kvaro.parallel cannot be imported, as without kvaro[dask]."""
    import kvaro

    for name in ("dask", "distributed", "kvaro.parallel"):
        monkeypatch.setitem(sys.modules, name, None)  # import now raises ImportError
    monkeypatch.delattr(kvaro, "parallel", raising=False)


@pytest.fixture
def no_matplotlib(monkeypatch):
    for name in ("matplotlib", "matplotlib.pyplot"):
        monkeypatch.setitem(sys.modules, name, None)  # import now raises ImportError
