"""Measurements on a real Dask cluster (two worker processes) against the one-process results."""

import csv
import json

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import io, measure

distributed = pytest.importorskip("distributed")
parallel = pytest.importorskip("kvaro.parallel")

RATE, CENTER = 1e6, 100e6


@pytest.fixture(scope="module")
def client(dask_client):
    return dask_client


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Noise, a tone, and bursts of a reference, two of them across the edges the parts of the
    detection below are cut at (one pass would see them whole)."""
    rng = np.random.default_rng(7)
    n = 300_000
    x = (complex_noise(rng, n, np.complex64) * np.float32(0.05)).astype(np.complex64)
    x += (0.5 * np.exp(2j * np.pi * 0.125 * np.arange(n))).astype(np.complex64)
    ref = complex_noise(rng, 200, np.complex64)
    frame = 1024
    hop = frame - len(ref) + 1
    bursts = [5_000, 40 * hop - 90, 97 * hop - 1, 150_001, n - 700]
    for b in bursts:
        x[b : b + len(ref)] += ref
    meta = io.write_sigmf(str(tmp_path_factory.mktemp("rec") / "capture"), x, RATE, CENTER)
    return meta, x, ref, bursts


def test_spectrum_matches_one_pass(client, recording):
    meta, x, _, _ = recording
    for average, exact in [("mean", False), ("max", True), ("min", True)]:
        one = measure.spectrum(x, nfft=1024, average=average, rate=RATE, center=CENTER)
        got = parallel.spectrum(meta, nfft=1024, average=average, client=client, parts=5)
        assert (got.frames, got.samples_used, got.samples_unused) == (one.frames, one.samples_used, one.samples_unused)
        np.testing.assert_array_equal(got.freqs, one.freqs)
        if exact:
            np.testing.assert_array_equal(got.power, one.power)
        else:
            np.testing.assert_allclose(got.power, one.power, rtol=2e-6, atol=0)


def test_detections_are_those_of_one_pass(client, recording):
    meta, x, ref, bursts = recording
    one = measure.detect(x, ref, threshold=8.0, frame=1024, rate=RATE)
    assert [d.sample for d in one.detections] == bursts
    for parts in (2, 7, 40):
        got = parallel.detect(meta, ref, threshold=8.0, frame=1024, client=client, parts=parts)
        assert got.detections == one.detections
        np.testing.assert_array_equal(got.frame_starts, one.frame_starts)
        np.testing.assert_array_equal(got.frame_stat, one.frame_stat)


def test_spectrogram_rows_are_those_of_one_pass(client, recording):
    meta, x, _, _ = recording
    one = measure.spectrogram(x, nfft=512, max_rows=40, rate=RATE, center=CENTER)
    got = parallel.spectrogram(meta, nfft=512, max_rows=40, client=client, parts=3)
    assert got.frames_per_row == one.frames_per_row
    np.testing.assert_array_equal(got.frames, one.frames)
    np.testing.assert_array_equal(got.times, one.times)
    np.testing.assert_allclose(got.db, one.db, rtol=0, atol=1e-4)


def test_campaign_writes_one_row_per_recording(client, recording, tmp_path):
    meta, x, _, _ = recording
    second = io.write_sigmf(str(tmp_path / "quiet"), x[:50_000] * np.float32(0.1), RATE, CENTER)
    table = parallel.campaign([meta, second], "spectrum", client=client, nfft=1024)
    assert [r["recording"] for r in table.rows] == ["capture", "quiet"]
    for path, row in zip([meta, second], table.rows, strict=False):
        with io.open(path) as rec:
            one = measure.spectrum(rec, nfft=1024)
        assert row["frames"] == one.frames
        assert row["noise_floor_dbfs"] == pytest.approx(one.noise_floor_db, abs=1e-9)
        assert row["peak_freq_hz"] == pytest.approx(CENTER + 0.125 * RATE, abs=RATE / 1024)
    table.to_csv(tmp_path / "t.csv")
    table.to_json(tmp_path / "t.json")
    with open(tmp_path / "t.csv") as f:
        assert [r["recording"] for r in csv.DictReader(f)] == ["capture", "quiet"]
    assert json.loads((tmp_path / "t.json").read_text())["rows"][1]["samples"] == 50_000
    with pytest.raises(ValueError, match="measurement must be one of"):
        parallel.campaign([meta], "psd", client=client)


def test_a_burst_whose_candidates_straddle_a_part_edge_is_found_once(client, tmp_path):
    # A constant reference correlates as a wide triangle: the lags around the burst that pass
    # the threshold run across the edge between the two parts (frame 60, sample 49500).
    rng = np.random.default_rng(3)
    x = (complex_noise(rng, 100_000, np.complex64) * np.float32(0.05)).astype(np.complex64)
    ref = np.ones(200, np.complex64)
    x[49_480:49_680] += ref
    meta = io.write_sigmf(str(tmp_path / "edge"), x, RATE)
    one = measure.detect(x, ref, threshold=4.0, frame=1024, rate=RATE)
    assert [d.sample for d in one.detections] == [49_480]
    got = parallel.detect(meta, ref, threshold=4.0, frame=1024, client=client, parts=2)
    assert got.detections == one.detections


def test_command_line_runs_on_the_cluster(client, recording, tmp_path):
    from kvaro import cli

    meta, x, ref, bursts = recording
    np.save(tmp_path / "ref.npy", ref)
    addr = client.scheduler.address

    def run_json(argv):
        out = tmp_path / "out.json"
        assert cli.main([str(a) for a in argv] + ["--json", str(out), "--quiet"]) == 0
        return json.loads(out.read_text())["result"]

    psd = run_json(["psd", meta, "--nfft", 1024, "--scheduler", addr])
    assert psd["frames"] == measure.spectrum(x, nfft=1024).frames
    found = run_json(["detect", meta, "--ref", tmp_path / "ref.npy", "--scheduler", addr])
    assert [d["sample"] for d in found["detections"]] == bursts
    table = run_json(
        ["campaign", "spectrum", meta, meta, "--nfft", 1024, "--scheduler", addr, "--csv", tmp_path / "c.csv"]
    )
    assert [r["frames"] for r in table["rows"]] == [psd["frames"]] * 2
    assert (tmp_path / "c.csv").read_text().startswith("recording,")
    assert cli.main(["psd", str(meta), "--scheduler", addr, "--checkpoint", str(tmp_path / "ck")]) != 0
