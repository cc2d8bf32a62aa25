"""kvaro bursts end to end: bursts planted by numpy in a SigMF recording come out in the report,
the JSON, the CSV, the figure's boxes and, with --annotate, as annotations the sigmf library
reads back with their frequency edges."""

import csv
import json
import subprocess
import sys

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT

from kvaro.io import write_sigmf

from .conftest import run, run_json

RATE, CENTER = 1.0e6, 868.0e6
PLANTED = [(100_000, 140_000, 150e3, 40e3), (250_000, 300_000, -200e3, 20e3)]  # start, stop, offset, width


@pytest.fixture(scope="module")
def bursty(tmp_path_factory):
    rng = np.random.default_rng(3)
    n = 400_000
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.003
    t = np.arange(n)
    for start, stop, freq, bw in PLANTED:
        w = np.fft.fft(rng.standard_normal(stop - start) + 1j * rng.standard_normal(stop - start))
        w[np.abs(np.fft.fftfreq(stop - start, 1 / RATE)) > bw / 2] = 0
        x[start:stop] += 0.05 * np.fft.ifft(w) * np.exp(2j * np.pi * freq * t[start:stop] / RATE)
    base = tmp_path_factory.mktemp("bursts") / "air"
    return write_sigmf(base, x.astype(np.complex64), RATE, CENTER), x.astype(np.complex64)


def test_the_planted_bursts_come_out_in_json_and_csv(bursty, tmp_path):
    meta, _ = bursty
    doc = run_json(["bursts", meta, "--csv", tmp_path / "b.csv"])
    found = doc["result"]["bursts"]
    assert len(found) == len(PLANTED)
    for b, (start, stop, freq, bw) in zip(found, PLANTED, strict=True):
        assert abs(b["sample_start"] - start) < 2048 and abs(b["sample_stop"] - stop) < 2048
        assert (
            b["freq_lower_edge_hz"] < CENTER + freq - bw / 2 + 2e3
            and b["freq_upper_edge_hz"] > CENTER + freq + bw / 2 - 2e3
        )
        assert b["snr_db"] > 10
    with open(tmp_path / "b.csv") as f:
        rows = list(csv.DictReader(f))
    assert [int(r["sample_start"]) for r in rows] == [b["sample_start"] for b in found]
    assert [float(r["freq_upper_edge_hz"]) for r in rows] == [b["freq_upper_edge_hz"] for b in found]
    assert doc["result"]["rbw_hz"] > doc["result"]["bin_hz"] and doc["result"]["center_hz"] == CENTER


def test_annotate_writes_annotations_the_sigmf_library_reads_with_edges(bursty, tmp_path):
    from sigmf import sigmffile

    meta, _ = bursty
    out = tmp_path / "marked"
    doc = run_json(["bursts", meta, "--annotate", "--out", out, "--label", "air"])
    assert doc["outputs"] == [str(out) + ".sigmf-meta"]
    handle = sigmffile.fromfile(str(out) + ".sigmf-meta")
    handle.validate()
    marks = [a for a in handle.get_annotations() if a.get("core:label") == "air"]
    assert len(marks) == len(PLANTED)
    for a, b in zip(marks, doc["result"]["bursts"], strict=True):
        assert (a["core:sample_start"], a["core:sample_count"]) == (b["sample_start"], b["sample_count"])
        assert (a["core:freq_lower_edge"], a["core:freq_upper_edge"]) == (
            b["freq_lower_edge_hz"],
            b["freq_upper_edge_hz"],
        )


def test_raw_input_without_a_centre_reports_offsets(bursty, tmp_path):
    _, x = bursty
    raw = tmp_path / "air.cf32"
    x.tofile(raw)
    rc, out, err = run(["bursts", raw, "--format", "cf32_le", "--rate", "1M"])
    assert rc == 0, err
    assert "relative to the centre" in out
    doc = run_json(["bursts", raw, "--format", "cf32_le", "--rate", "1M"])
    assert doc["result"]["center_hz"] is None
    assert doc["result"]["bursts"][0]["freq_lower_edge_hz"] == pytest.approx(PLANTED[0][2] - PLANTED[0][3] / 2, abs=5e3)


@pytest.mark.parametrize(
    "argv, words",
    [
        (["--on-db", "6", "--off-db", "9"], "--off-db"),
        (["--out", "x"], "--out goes with --annotate"),
    ],
)
def test_options_that_do_not_fit_are_usage_errors(bursty, argv, words):
    meta, _ = bursty
    rc, _, err = run(["bursts", meta, *argv])
    assert rc == 2 and words in err


def test_the_figure_boxes_every_burst(bursty, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from matplotlib.patches import Rectangle

    from kvaro.measure import _plot

    drawn = []
    real = _plot.Figures.save

    def keep(self, path, title, panels, size=(9.0, 4.5)):
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots()
        panels[0](ax)
        drawn.append(ax)
        return real(self, path, title, panels, size)

    monkeypatch.setattr(_plot.Figures, "save", keep)
    meta, _ = bursty
    doc = run_json(["bursts", meta, "--plot", tmp_path / "b.png"])
    (ax,) = drawn
    boxes = [p for p in ax.patches if isinstance(p, Rectangle)]
    assert len(boxes) == len(doc["result"]["bursts"])
    for box, b in zip(boxes, doc["result"]["bursts"], strict=True):
        assert box.get_y() == pytest.approx(b["time_start_s"]) and box.get_height() == pytest.approx(b["duration_s"])
    assert "RBW" in ax.images[0].colorbar.ax.get_ylabel()
    with open(tmp_path / "b.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_a_range_and_a_pipe_give_the_bursts_at_the_recordings_own_samples(bursty, tmp_path):
    meta, x = bursty
    whole = run_json(["bursts", meta])["result"]["bursts"]
    ranged = run_json(["bursts", meta, "--first", "60000"])["result"]["bursts"]
    assert [b["sample_start"] for b in ranged] == pytest.approx([b["sample_start"] for b in whole], abs=1024)
    piped = subprocess.run(
        [sys.executable, "-m", "kvaro", "bursts", "-", "--format", "cf32_le", "--rate", "1M", "--json", "-"],
        input=x.tobytes(),
        capture_output=True,
        cwd=OUTSIDE_CHECKOUT,
    )
    assert piped.returncode == 0, piped.stderr
    streamed = json.loads(piped.stdout)["result"]["bursts"]
    assert [b["sample_start"] for b in streamed] == [b["sample_start"] for b in whole]
