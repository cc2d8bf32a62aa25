"""kvaro spectrogram --rtl-power-csv and kvaro heatmap: the CSV read back by the stdlib and by
heatmap, against the spectrogram's own JSON; heatmap's summary, table and figure."""

import csv
import datetime as dt
import json

import numpy as np
import pytest

from .conftest import run, run_json

RATE, CENTER, NFFT = 1.0e6, 100.0e6, 256


@pytest.fixture(scope="module")
def dated(tmp_path_factory):
    """A SigMF recording written here: noise and a tone at +125 kHz, two captures with their own
    start times."""
    rng = np.random.default_rng(7)
    n = 200_000
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(1e-4 / 2)
    x += 0.05 * np.exp(2j * np.pi * 0.125 * np.arange(n))
    base = tmp_path_factory.mktemp("sweep") / "air"
    x.astype(np.complex64).tofile(f"{base}.sigmf-data")
    meta = {
        "global": {"core:datatype": "cf32_le", "core:sample_rate": RATE, "core:version": "1.0.0"},
        "captures": [
            {"core:sample_start": 0, "core:frequency": CENTER, "core:datetime": "2027-01-02T10:00:00Z"},
            {"core:sample_start": 100_000, "core:frequency": CENTER, "core:datetime": "2027-01-02T12:00:00Z"},
        ],
        "annotations": [],
    }
    with open(f"{base}.sigmf-meta", "w") as f:
        json.dump(meta, f)
    return f"{base}.sigmf-meta"


def test_the_csv_is_the_spectrogram_row_by_row(dated, tmp_path):
    out = tmp_path / "sweep.csv"
    doc = run_json(["spectrogram", dated, "--nfft", NFFT, "--rows", 16, "--rtl-power-csv", out])
    sg = doc["result"]
    assert doc["outputs"] == [str(out)]
    with open(out, newline="") as f:
        lines = list(csv.reader(f, skipinitialspace=True))
    assert len(lines) == len(sg["level_dbfs"])
    step = RATE / NFFT
    hop = sg["hop"]
    for r, line in enumerate(lines):
        start = r * sg["frames_per_row"] * hop  # the row's first sample
        when = dt.datetime(2027, 1, 2, 10) if start < 100_000 else dt.datetime(2027, 1, 2, 12)
        when += dt.timedelta(seconds=(start % 100_000 if start >= 100_000 else start) / RATE)
        assert line[:2] == [f"{when:%Y-%m-%d}", f"{when:%H:%M:%S.%f}"]
        assert float(line[2]) == CENTER - RATE / 2 - step / 2 and float(line[3]) == CENTER + RATE / 2 - step / 2
        assert float(line[4]) == step and int(line[5]) == sg["frames"][r] * NFFT
        np.testing.assert_allclose([float(v) for v in line[6:]], sg["level_dbfs"][r], atol=0.005)


def test_heatmap_reads_back_what_spectrogram_wrote(dated, tmp_path):
    out = tmp_path / "sweep.csv"
    sg = run_json(["spectrogram", dated, "--nfft", NFFT, "--rows", 16, "--rtl-power-csv", out])["result"]
    levels = np.round(np.array(sg["level_dbfs"]), 2)
    doc = run_json(["heatmap", out, "--channel-width", "3906.25", "--threshold-db", "20"])
    hm = doc["result"]
    assert doc["recording"] is None and hm["sweeps"] == hm["lines"] == levels.shape[0]
    assert hm["low_hz"] == CENTER - RATE / 2 - RATE / NFFT / 2 and hm["columns"] == NFFT
    assert abs(hm["noise_floor_db"] - np.median(levels)) <= 0.01 and hm["peak_db"] == levels.max()
    channels = hm["channels"]
    assert len(channels) == NFFT  # a channel a bin
    tone = int(np.argmax(levels.mean(axis=0)))
    assert channels[tone]["occupancy"] == 1.0 and channels[tone]["max_db"] == pytest.approx(levels[:, tone].max())
    assert sum(c["occupancy"] > 0 for c in channels) <= 3  # the tone's bin and its window's neighbours
    np.testing.assert_allclose(
        [c["mean_db"] for c in channels], 10 * np.log10(np.mean(10 ** (levels / 10), axis=0)), atol=1e-9
    )


def test_heatmap_table_and_figure(dated, tmp_path):
    pytest.importorskip("matplotlib")
    out, table, png = tmp_path / "sweep.csv", tmp_path / "channels.csv", tmp_path / "waterfall.png"
    run_json(["spectrogram", dated, "--nfft", NFFT, "--rtl-power-csv", out])
    doc = run_json(["heatmap", out, "--csv", table, "--plot", png, "--channel-width", "100k"])
    with open(table, newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0]) == ["low_hz", "high_hz", "occupancy", "max_db", "mean_db", "sweeps"]
    assert len(rows) == 10 and float(rows[0]["high_hz"]) - float(rows[0]["low_hz"]) == 100e3
    assert [float(r["occupancy"]) for r in rows] == [c["occupancy"] for c in doc["result"]["channels"]]
    assert doc["figures"] == [str(png)] and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kvaro.measure.heatmap import heatmap

    result = heatmap([out])
    for limits, want in [((None, None), (result.noise_floor_db - 10, np.nanmax(result.grid_db))), ((-90, -20),) * 2]:
        fig, ax = plt.subplots()
        result.plot(ax, *limits)
        image = ax.get_images()[0]
        assert image.get_clim() == pytest.approx(want, abs=1e-4)
        assert "dB per 3.906 kHz bin" in fig.axes[-1].get_ylabel()  # the colour bar
        assert ax.get_xlabel() == "frequency (MHz)" and ax.get_ylabel().startswith("time (s after 2027-01-02")
        plt.close(fig)


@pytest.mark.parametrize(
    "argv, status, message",
    [
        (["spectrogram", "{raw}", "--rtl-power-csv", "{out}"], 1, "has no start time (SigMF core:datetime)"),
        (["spectrogram", "{raw}", "--rtl-power-csv", "{out}", "--datetime", "noon"], 2, "no ISO 8601 time"),
        (["heatmap", "{out}", "--threshold-db", "5", "--threshold-level", "-40"], 2, "not allowed with argument"),
        (["heatmap", "{missing}"], 1, "No such file"),
    ],
)
def test_what_they_refuse(tmp_path, argv, status, message):
    raw = tmp_path / "noise.cf32"
    np.zeros(4096, np.complex64).tofile(raw)
    names = {"raw": raw, "out": tmp_path / "out.csv", "missing": tmp_path / "missing.csv"}
    argv = [a.format(**names) for a in argv] + ["--rate", "1M"] * (argv[0] == "spectrogram")
    if argv[0] == "heatmap":
        names["out"].write_text("2027-01-02, 10:00:00, 100, 200, 10, 5, " + ", ".join(["-1"] * 10) + "\n")
    rc, _, err = run(argv)
    assert rc == status and message in err, err
    if argv[0] == "spectrogram":
        assert not names["out"].exists()  # refused before any work
