"""Figures: PNGs of the sizes asked for, and every result without matplotlib."""

import json

import pytest

from .conftest import run, run_json


@pytest.mark.parametrize("command", ["psd", "demo"])
def test_without_matplotlib_the_results_still_come(recording, tmp_path, no_matplotlib, command):
    meta, _ = recording
    argv = {
        "psd": ["psd", meta, "--plot", tmp_path / "psd.png"],
        "demo": ["demo", "--esn0-db", "6", "--target-errors", "20", "--out", tmp_path],
    }[command]
    rc, out, err = run(argv + ["--json", tmp_path / "r.json"])
    assert rc == 0, err
    assert out.strip() and json.load(open(tmp_path / "r.json"))["figures"] == []
    assert err.count('figures need matplotlib: pip install "kvaro[plot]"') == 1
    assert not list(tmp_path.glob("*.png"))


@pytest.mark.parametrize(
    "argv, size",
    [
        (["psd", "{meta}", "--nfft", "1024"], (990, 495)),
        (["spectrogram", "{meta}", "--nfft", "256"], (990, 660)),
        (["detect", "{meta}", "--ref", "{base}.ref.npy"], (990, 495)),
        (
            ["ber", "{meta}", "--mod", "qpsk", "--truth", "{base}.truth.npy", "--bursts", "burst", "--marker", "64:64"],
            (770, 1100),
        ),
    ],
)
def test_figures_are_written(recording, tmp_path, argv, size):
    pytest.importorskip("matplotlib")
    meta, _ = recording
    png = tmp_path / "figure.png"
    argv = [a.format(meta=meta, base=meta[: -len(".sigmf-meta")]) for a in argv]
    doc = run_json(argv + ["--plot", png])
    assert doc["figures"] == [str(png)]
    with open(png, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")) == size


def test_readme_command_lines_run(tmp_path, monkeypatch):
    # The README's command-line walk-through, line by line, in an empty folder.
    import re
    import shlex
    from pathlib import Path

    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("## From the command line") :]
    block = re.search(r"```sh\n(.*?)```", section, re.DOTALL).group(1)
    monkeypatch.chdir(tmp_path)
    lines = [shlex.split(line, comments=True) for line in block.splitlines()]
    assert lines and all(argv[0] == "kvaro" for argv in lines)
    for argv in lines:
        argv = [a for a in argv[1:] if not (a == "--plot" or a.endswith(".png"))] + ["--quiet"]
        rc, _, err = run(argv)
        assert rc == 0, f"{argv}: {err}"


def test_the_demo_writes_the_document_the_command_prints(tmp_path):
    # report.json (written by kvaro.demo) and kvaro demo --json (by the command) are one envelope.
    doc = run_json(["demo", "--target-errors", "20", "--no-figure", "--out", tmp_path, "--quiet"])
    with open(tmp_path / "report.json") as f:
        report = json.load(f)
    assert list(report) == list(doc)
    assert {k: report[k] for k in report if k != "result"} == {k: doc[k] for k in doc if k != "result"}
    assert report["result"] == doc["result"]
