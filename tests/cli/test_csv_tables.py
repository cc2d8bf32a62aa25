"""--csv of detect, ber, agc and spectrogram: the CSV read back with the csv module holds the
numbers of the JSON the same run writes, under the JSON's names."""

import csv

import numpy as np
import pytest

from .conftest import run_json


def table(path):
    with open(path, newline="") as f:
        reader = csv.DictReader(f)
        return reader.fieldnames, list(reader)


def value(cell):
    if cell == "":
        return None
    try:
        return float(cell)
    except ValueError:
        return cell


def assert_rows(rows, want, columns):
    assert len(rows) == len(want)
    for row, w in zip(rows, want, strict=True):
        for k in columns:
            got = value(row[k])
            assert got == (w[k] if isinstance(w[k], str) or w[k] is None else pytest.approx(w[k], rel=1e-12)), k


def test_detections(clean, tmp_path):
    meta, _ = clean
    doc = run_json(["detect", meta, "--ref", meta.replace(".sigmf-meta", ".ref.npy"), "--csv", tmp_path / "d.csv"])
    columns, rows = table(tmp_path / "d.csv")
    assert columns == ["sample", "time_s", "stat", "peak", "noise"]
    assert len(rows) > 5
    assert_rows(rows, doc["result"]["detections"], columns)


@pytest.mark.parametrize("kind", ["bursts", "stream"])
def test_error_rates_one_row_per_rate(clean, tmp_path, kind):
    meta, _ = clean
    if kind == "bursts":
        truth = meta.replace(".sigmf-meta", ".truth.npy")
        argv = ["ber", meta, "--mod", "qpsk", "--truth", truth, "--bursts", "burst", "--marker", "64:64"]
    else:
        base = str(tmp_path / "stream")
        run_json(["synth", base, "--symbols", "20000", "--prbs", "15", "--esn0", "6", "--quiet"])
        argv = ["ber", base + ".sigmf-meta", "--mod", "qpsk", "--prbs", "15"]
    doc = run_json(argv + ["--csv", tmp_path / "r.csv"])
    columns, rows = table(tmp_path / "r.csv")
    assert columns[0] == "rate" and {"p_hat", "lo", "hi", "errors", "count", "estimator", "theory"} <= set(columns)
    names = ["ser", "ber", "fer"] if kind == "bursts" else ["ser", "ber"]
    assert [r["rate"] for r in rows] == names
    assert_rows(rows, [doc["result"][n] | {"rate": n} for n in names], columns)
    assert kind == "bursts" or all(float(r["errors"]) > 0 for r in rows)  # numbers, not only zeros


def test_gain_log(clean, tmp_path):
    meta, _ = clean
    doc = run_json(["agc", meta, "--out", tmp_path / "lev", "--csv", tmp_path / "g.csv"])
    r = doc["result"]
    columns, rows = table(tmp_path / "g.csv")
    assert columns == ["sample", "time_s", "gain_db", "level_db"]
    log = [dict(zip(columns, v, strict=True)) for v in zip(*(r[k] for k in columns), strict=True)]
    assert len(log) > 10
    assert_rows(rows, log, columns)


def test_spectrogram_one_row_per_time_with_its_summary(clean, tmp_path):
    meta, _ = clean
    doc = run_json(["spectrogram", meta, "--nfft", "512", "--csv", tmp_path / "s.csv"])
    r = doc["result"]
    columns, rows = table(tmp_path / "s.csv")
    assert columns == ["time_s", "frames", "noise_floor_dbfs", "peak_freq_hz", "peak_level_dbfs", "power_dbfs"]
    levels = np.array(r["level_dbfs"])
    assert len(rows) == levels.shape[0] == len(r["time_s"])
    enbw_bins = r["rbw_hz"] * 512 / r["rate_hz"]
    for row, t, line in zip(rows, r["time_s"], levels, strict=True):
        assert float(row["time_s"]) == t
        assert float(row["noise_floor_dbfs"]) == pytest.approx(np.median(line))
        assert float(row["peak_freq_hz"]) == r["freq_hz"][int(np.argmax(line))]
        assert float(row["power_dbfs"]) == pytest.approx(10 * np.log10(np.sum(10 ** (line / 10)) / enbw_bins))


def test_a_recording_of_several_captures_gives_each_captures_rows(tmp_path, rng):
    pytest.importorskip("sigmf")
    from captures_file import write_captures

    base, _ = write_captures(tmp_path, rng=rng)
    doc = run_json(["spectrogram", base, "--nfft", "256", "--csv", tmp_path / "t.csv"])
    columns, rows = table(tmp_path / "t.csv")
    entries = doc["result"]["captures"]
    assert columns[:2] == ["capture", "time_s"] and len(entries) == 3
    want = [(str(e["capture"]), t) for e in entries for t in e["time_s"]]
    assert [(r["capture"], float(r["time_s"])) for r in rows] == want
