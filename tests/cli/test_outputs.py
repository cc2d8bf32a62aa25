"""What the command writes: every output whole at the path it reports, or exit 1 naming that path
with nothing of it left; a --json killed mid-write leaves nothing at its path; the annotated copy
of a recording whose samples lie in another file (core:dataset) holds the samples the command
read, wherever the copy goes."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT

from .conftest import full_disk_at, run, run_json


def listing(folder):
    return sorted(os.listdir(folder))


@pytest.fixture
def dataset(clean, tmp_path):
    """The clean recording with its samples in samples.bin (core:dataset), and a stale
    rec.sigmf-data of zeros beside it that nothing may read."""
    meta, made = clean
    doc = json.load(open(meta))
    doc["global"]["core:dataset"] = "samples.bin"
    (tmp_path / "rec.sigmf-meta").write_text(json.dumps(doc))
    samples = open(meta.replace(".sigmf-meta", ".sigmf-data"), "rb").read()
    (tmp_path / "samples.bin").write_bytes(samples)
    (tmp_path / "rec.sigmf-data").write_bytes(bytes(len(samples)))
    return tmp_path, meta.replace(".sigmf-meta", ".ref.npy"), made


@pytest.mark.parametrize("out", ["sub/copy", "copy"], ids=["subfolder", "same-folder"])
def test_annotated_copy_holds_the_samples_core_dataset_names(dataset, out):
    sigmf = pytest.importorskip("sigmf")
    folder, ref, made = dataset
    (folder / "sub").mkdir()
    doc = run_json(["detect", folder / "rec.sigmf-meta", "--ref", ref, "--annotate", "--out", folder / out])
    copy = str(folder / out) + ".sigmf-meta"
    assert doc["outputs"] == [copy]
    handle = sigmf.fromfile(copy)
    handle.validate()
    expected = np.fromfile(folder / "samples.bin", np.complex64)
    np.testing.assert_array_equal(handle.read_samples().astype(np.complex64), expected)
    starts = [a["core:sample_start"] for a in handle.get_annotations() if a.get("core:label") == "detection"]
    assert starts == [b["sample"] for b in made["result"]["bursts"]]
    again = run_json(["detect", copy, "--ref", ref])["result"]["detections"]  # the copy opens and measures alike
    assert [d["sample"] for d in again] == starts


def test_outputs_are_written_at_the_paths_reported(recording, tmp_path):
    pytest.importorskip("matplotlib")
    meta, _ = recording
    doc = run_json(["psd", meta, "--nfft", "1024", "--plot", tmp_path / "fig"])
    assert doc["figures"] == [str(tmp_path / "fig")] and listing(tmp_path) == ["fig"]
    assert open(tmp_path / "fig", "rb").read(8) == b"\x89PNG\r\n\x1a\n"  # PNG without an extension
    doc = run_json(["psd", meta, "--nfft", "1024", "--plot", tmp_path / "fig.svg"])
    assert doc["figures"] == [str(tmp_path / "fig.svg")] and b"<svg" in open(tmp_path / "fig.svg", "rb").read()
    rc, _, err = run(["psd", meta, "--nfft", "1024", "--json", "/dev/stdout", "--quiet"])
    assert rc == 0, err  # a device is written to as it is


DEV_FULL = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")


@pytest.mark.parametrize(
    "extra, status, message",
    [
        pytest.param(["--json", "/dev/full"], 1, "kvaro: /dev/full: No space left on device", marks=DEV_FULL),
        pytest.param(["--plot", "/dev/full"], 1, "kvaro: /dev/full: No space left on device", marks=DEV_FULL),
        (["--plot", "{tmp}/folder"], 1, "kvaro: {tmp}/folder: is a folder"),
        (["--json", "{tmp}/folder"], 1, "kvaro: {tmp}/folder: is a folder"),
        (["--json", "{tmp}/none/r.json"], 1, "kvaro: {tmp}/none/r.json: folder {tmp}/none does not exist"),
        (["--checkpoint", "/dev/zero"], 1, "kvaro: /dev/zero: is not a regular file"),
        (["--checkpoint", "{tmp}/folder"], 1, "kvaro: {tmp}/folder: is a folder"),
        (["--json", "{tmp}/same", "--plot", "{tmp}/same"], 2, "--json and --plot name the same file"),
        (["--json", "{meta}"], 1, "--json would overwrite the input"),
    ],
)
def test_an_output_that_cannot_be_written_fails_naming_it(recording, tmp_path, extra, status, message):
    pytest.importorskip("matplotlib")
    meta, _ = recording
    (tmp_path / "folder").mkdir()
    before, recorded = listing(tmp_path), open(meta, "rb").read()
    names = {"tmp": tmp_path, "meta": meta}
    rc, _, err = run(["psd", meta, "--nfft", "1024", "--quiet", *[a.format(**names) for a in extra]])
    assert rc == status, err
    assert message.format(**names) in err and "Traceback" not in err
    assert listing(tmp_path) == before and listing(tmp_path / "folder") == []
    assert open(meta, "rb").read() == recorded


@pytest.mark.parametrize(
    "command, fail_at",
    [("synth", 1), ("synth", 3), ("synth", 4), ("agc", 1), ("agc", 2), ("detect", 1), ("detect", 2), ("psd", 1)],
)
def test_a_failed_write_names_the_output_and_leaves_nothing(recording, tmp_path, monkeypatch, command, fail_at):
    meta, _ = recording
    (tmp_path / "sub").mkdir()
    out = str(tmp_path / "sub" / "out")
    argv = {
        "synth": ["synth", out, "--duration", "0.01"],
        "agc": ["agc", meta, "--out", out],
        "detect": ["detect", meta, "--ref", meta.replace(".sigmf-meta", ".ref.npy"), "--annotate", "--out", out],
        "psd": ["psd", meta, "--nfft", "1024", "--json", out + ".json"],
    }[command]
    before = listing(os.path.dirname(meta))
    full_disk_at(monkeypatch, fail_at)
    rc, _, err = run(argv + ["--quiet"])
    assert rc == 1, err
    named = err.strip().removeprefix("kvaro: ").split(": ")[0]
    assert named.startswith(out) and ".kvaro-" not in err and err.count("\n") == 1
    assert err.strip().endswith("No space left on device")
    assert listing(tmp_path / "sub") == [] and listing(os.path.dirname(meta)) == before


def test_a_json_killed_mid_write_is_not_there_and_written_whole_otherwise(long_recording, tmp_path):
    # ~14 MB of spectrogram rows: the process is killed while the temporary is being written.
    out = tmp_path / "rows.json"
    argv = [sys.executable, "-m", "kvaro", "spectrogram", long_recording + ".sigmf-meta", "--json", out, "--quiet"]
    proc = subprocess.Popen(argv, cwd=OUTSIDE_CHECKOUT)
    deadline = time.monotonic() + 60
    while proc.poll() is None and not any(n.startswith(".kvaro-") for n in os.listdir(tmp_path)):
        assert time.monotonic() < deadline
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert proc.returncode == -signal.SIGKILL, "the run ended before its JSON was being written"
    assert not out.exists()
    assert subprocess.run(argv, cwd=OUTSIDE_CHECKOUT).returncode == 0
    assert json.load(open(out))["result"]["level_dbfs"]  # whole
