"""kvaro level end to end on a SigMF recording this test writes byte by byte: a noise floor and a
tone that starts part-way, two captures with their own start times."""

import csv
import json

import numpy as np
import pytest

from .conftest import run, run_json

RATE, CENTER = 1.0e6, 100.0e6
N = 400_000


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    rng = np.random.default_rng(5)
    t = np.arange(N)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)) * np.sqrt(1e-4 / 2)
    x[200_000:] += 0.1 * np.exp(2j * np.pi * 0.05 * t[200_000:])  # -20 dBFS at +50 kHz from t = 0.2 s
    x = x.astype(np.complex64)
    base = tmp_path_factory.mktemp("level") / "link"
    x.tofile(f"{base}.sigmf-data")
    meta = {
        "global": {"core:datatype": "cf32_le", "core:sample_rate": RATE, "core:version": "1.0.0"},
        "captures": [
            {"core:sample_start": 0, "core:frequency": CENTER, "core:datetime": "2027-01-02T10:00:00Z"},
            {"core:sample_start": 300_000, "core:frequency": CENTER, "core:datetime": "2027-01-02T11:00:00.5Z"},
        ],
        "annotations": [],
    }
    with open(f"{base}.sigmf-meta", "w") as f:
        json.dump(meta, f)
    return f"{base}.sigmf-meta", x


def test_intervals_in_json_csv_and_the_report_agree_with_numpy(recording, tmp_path):
    meta, x = recording
    table = tmp_path / "level.csv"
    doc = run_json(["level", meta, "--every", "100ms", "--csv", table])
    rows = doc["result"]["intervals"]
    want = [10 * np.log10(np.mean(np.abs(x[i : i + 100_000].astype(complex)) ** 2)) for i in range(0, N, 100_000)]
    np.testing.assert_allclose([r["power_dbfs"] for r in rows], want, atol=1e-6)
    assert [r["utc"] for r in rows] == [
        "2027-01-02T10:00:00.000000Z",
        "2027-01-02T10:00:00.100000Z",
        "2027-01-02T10:00:00.200000Z",
        "2027-01-02T11:00:00.500000Z",  # the second capture's own start
    ]
    assert doc["result"]["band_hz"] is None and doc["result"]["interval_samples"] == 100_000
    with open(table, newline="") as f:
        read = list(csv.DictReader(f))
    assert list(read[0]) == [
        "time_s",
        "utc",
        "samples",
        "frames",
        "power_dbfs",
        "noise_floor_dbfs_per_hz",
        "noise_dbfs",
        "snr_db",
    ]
    for got, row in zip(read, rows, strict=True):
        assert float(got["power_dbfs"]) == row["power_dbfs"] and got["utc"] == row["utc"]
    rc, out, err = run(["level", meta, "--every", "100ms"])
    assert rc == 0, err
    assert "level every 100 ms (100000 samples), whole band, 4 intervals" in out
    assert "2027-01-02T11:00:00.500000Z" in out


def test_a_range_keeps_the_recordings_times(recording):
    meta, x = recording
    rows = run_json(["level", meta, "--every", "100ms", "--start", "0.25", "--duration", "0.15"])["result"]["intervals"]
    assert [r["time_s"] for r in rows] == [0.25, 0.35]
    assert [r["utc"] for r in rows] == ["2027-01-02T10:00:00.250000Z", "2027-01-02T11:00:00.550000Z"]
    assert [r["samples"] for r in rows] == [100_000, 50_000]
    np.testing.assert_allclose(rows[1]["power_dbfs"], 10 * np.log10(np.mean(np.abs(x[350_000:]) ** 2)), atol=1e-5)


def test_a_band_and_its_snr(recording):
    meta, _ = recording
    doc = run_json(["level", meta, "--every", "0.1", "--band", "100.04M:100.06M"])
    rows = doc["result"]["intervals"]
    lo, hi = doc["result"]["band_edges_hz"]
    noise = 10 * np.log10(1e-4 * (hi - lo) / RATE)
    np.testing.assert_allclose([r["power_dbfs"] for r in rows[2:]], -20.0, atol=0.05)
    np.testing.assert_allclose([r["noise_dbfs"] for r in rows], noise, atol=0.3)
    tone = 10 ** (-20 / 10)
    snr = 10 * np.log10((tone + 10 ** (noise / 10)) / 10 ** (noise / 10))
    np.testing.assert_allclose([r["snr_db"] for r in rows[2:]], snr, atol=0.3)
    np.testing.assert_allclose([r["snr_db"] for r in rows[:2]], 0.0, atol=1.0)  # noise alone: (S + N) / N
    offsets = run_json(["level", meta, "--every", "0.1", "--band", "40k:60k"])["result"]  # read as offsets
    assert offsets["band_hz"] == [100.04e6, 100.06e6] and offsets["intervals"] == rows


def test_the_strip_chart_labels_units_and_keeps_its_legend_off_the_data(recording, tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kvaro import io
    from kvaro.measure.level import level

    meta, _ = recording
    with io.open(meta) as rec:
        result = level(rec, 100_000)
    fig, (top, bottom) = plt.subplots(2, 1, constrained_layout=True)
    result.plot(top)
    result.plot_snr(bottom)
    fig.canvas.draw()
    assert top.get_ylabel() == "level (dBFS)" and bottom.get_ylabel() == "SNR (dB)"
    assert top.get_xlabel() == bottom.get_xlabel() == "time (s)"
    for ax in (top, bottom):
        legend = ax.get_legend().get_window_extent()
        assert legend.x0 >= ax.get_window_extent().x1  # right of the axes, over no point
    plt.close(fig)
    png = tmp_path / "level.png"
    assert run_json(["level", meta, "--plot", png])["figures"] == [str(png)]
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "argv, status, message",
    [
        (["--every", "1ms"], 1, "--every 0.001 s is 1000 samples at 1 MHz, too short for two frames of --nfft 1024"),
        (["--band=5M:6M"], 2, "--band: 5e+06, 6e+06 Hz lie outside the recording's +-500000 Hz from the centre"),
        (["--band", "5M"], 2, "give a band as LO:HI"),
    ],
)
def test_what_it_refuses(recording, argv, status, message):
    meta, _ = recording
    rc, _, err = run(["level", meta, *argv])
    assert rc == status and message in err, err
