"""kvaro psd, detect and ber against what was synthesised: tone frequencies and levels, burst
positions, the error rates link theory gives."""

import importlib

import numpy as np
import pytest

from .conftest import CENTER, RATE, TONES, run, run_json


def test_psd_finds_the_tones_and_the_floor(tones_only):
    doc = run_json(["psd", tones_only, "--nfft", "2048", "--window", "blackman-harris"])
    r = doc["result"]
    assert doc["settings"]["nfft"] == 2048 and doc["recording"]["center_hz"] == CENTER
    found = sorted((p["freq_hz"], p["level_dbfs"]) for p in r["peaks"])
    assert len(found) == len(TONES)
    for (f, level), (f_syn, level_syn) in zip(found, sorted(TONES), strict=False):
        assert f == pytest.approx(CENTER + f_syn, abs=r["rbw_hz"] / 2)
        assert level == pytest.approx(level_syn, abs=0.5)
    # White noise of power P reads P * ENBW / nfft per bin.
    enbw_bins = r["rbw_hz"] * 2048 / RATE
    assert r["noise_floor_dbfs"] == pytest.approx(-50 - 10 * np.log10(2048 / enbw_bins), abs=0.5)
    assert r["occupied_bw_hz"] == pytest.approx(310e3 + 250e3, rel=0.02)  # tone to tone
    assert all(p["snr_db"] == pytest.approx(p["level_dbfs"] - r["noise_floor_dbfs"]) for p in r["peaks"])


@pytest.mark.threads
@pytest.mark.parametrize("average", ["mean", "maxhold"])
def test_psd_on_threads_is_the_one_pass_without_dask(tones_only, no_dask, average, monkeypatch):
    module = importlib.import_module("kvaro.measure.spectrum")  # the module, not the function

    monkeypatch.setattr(module, "MIN_PART", 1 << 14)  # this short recording in parts all the same
    argv = ["psd", tones_only, "--nfft", "1024", "--average", average]
    one = run_json(argv)["result"]
    threads = run_json(argv + ["--workers", "4"])["result"]
    assert threads["frames"] == one["frames"] > 100
    np.testing.assert_allclose(threads["level_dbfs"], one["level_dbfs"], rtol=0, atol=1e-4)
    assert [p["freq_hz"] for p in threads["peaks"]] == [p["freq_hz"] for p in one["peaks"]]
    rc, _, err = run(argv + ["--workers", "4", "--checkpoint", "ck"])
    assert rc == 1 and "--checkpoint does not go with --workers" in err


@pytest.mark.parametrize("workers, min_part, threads", [("4", 1 << 21, 1), ("4", 1 << 16, 3), ("2", 1 << 14, 2)])
def test_psd_workers_are_no_more_than_the_recording_gains_from(tones_only, monkeypatch, workers, min_part, threads):
    from kvaro import measure

    module = importlib.import_module("kvaro.measure.spectrum")  # the module, not the function

    one_pass = run_json(["psd", tones_only, "--nfft", "1024"])
    asked, measured = [], measure.spectrum

    def spy(rec, **kwargs):
        asked.append(kwargs["workers"])
        return measured(rec, **kwargs)

    monkeypatch.setattr(module, "MIN_PART", min_part)
    monkeypatch.setattr(measure, "spectrum", spy)
    doc = run_json(["psd", tones_only, "--nfft", "1024", "--workers", workers])
    assert asked == [threads]  # 200,000 samples: three runs of 2**16
    if threads == 1:
        assert doc["result"] == one_pass["result"]  # the one pass itself, to the last bit


@pytest.mark.threads
@pytest.mark.parametrize("command", ["spectrogram", "detect"])
@pytest.mark.parametrize("min_part, threads", [(1 << 13, 4), (1 << 21, 1)])
def test_spectrogram_and_detect_workers_are_threads_without_dask(
    clean, no_dask, monkeypatch, command, min_part, threads
):
    from kvaro import measure
    from kvaro.measure import _parts

    meta, _ = clean  # 50,000 samples: four runs of 2**13, not one of 2**21
    argv = [command, meta] + (["--ref", meta.replace(".sigmf-meta", ".ref.npy")] if command == "detect" else [])
    one_pass = run_json(argv)["result"]
    asked, measured = [], getattr(measure, command)

    def spy(*args, **kwargs):
        asked.append(kwargs["workers"])
        return measured(*args, **kwargs)

    monkeypatch.setattr(_parts, "MIN_PART", min_part)
    monkeypatch.setattr(measure, command, spy)
    doc = run_json(argv + ["--workers", "4"])["result"]
    assert asked == [threads]
    if threads == 1:
        assert doc == one_pass  # the one pass itself, to the last bit
    elif command == "detect":
        assert doc["detections"] == one_pass["detections"] and len(doc["detections"]) > 3
    else:
        assert doc["frames"] == one_pass["frames"] and doc["time_s"] == one_pass["time_s"]
        np.testing.assert_allclose(doc["level_dbfs"], one_pass["level_dbfs"], rtol=0, atol=1e-3)


@pytest.mark.parametrize("hold, alias", [("max", "maxhold"), ("min", "minhold")])
def test_psd_average_is_one_word_in_settings_result_and_report(tones_only, hold, alias):
    by_alias = run_json(["psd", tones_only, "--nfft", "1024", "--average", alias])
    by_name = run_json(["psd", tones_only, "--nfft", "1024", "--average", hold])
    assert by_alias["settings"]["average"] == by_alias["result"]["average"] == hold
    assert by_alias["result"] == by_name["result"]
    rc, text, _ = run(["psd", tones_only, "--nfft", "1024", "--average", alias])
    assert rc == 0 and f"% overlap, {hold})" in text


def test_detect_finds_every_burst_at_its_sample(clean):
    meta, made = clean
    ref = meta.replace(".sigmf-meta", ".ref.npy")
    r = run_json(["detect", meta, "--ref", ref])["result"]
    assert [d["sample"] for d in r["detections"]] == [b["sample"] for b in made["result"]["bursts"]]
    assert all(d["time_s"] == d["sample"] / RATE for d in r["detections"])


@pytest.mark.parametrize("copy", [False, True], ids=["in-place", "out"])
def test_annotations_read_back_with_sigmf(clean, tmp_path, copy):
    sigmf = pytest.importorskip("sigmf")
    meta, made = clean
    work = tmp_path / "rec"
    for ext in (".sigmf-meta", ".sigmf-data"):
        (tmp_path / f"rec{ext}").write_bytes(open(meta.replace(".sigmf-meta", ext), "rb").read())
    argv = [
        "detect",
        f"{work}.sigmf-meta",
        "--ref",
        meta.replace(".sigmf-meta", ".ref.npy"),
        "--annotate",
        "--label",
        "preamble",
    ]
    if copy:
        argv += ["--out", str(tmp_path / "copy")]
    doc = run_json(argv)
    annotated = str(tmp_path / "copy.sigmf-meta") if copy else f"{work}.sigmf-meta"
    assert doc["outputs"] == [annotated]
    handle = sigmf.sigmffile.fromfile(annotated)
    handle.validate()
    found = [a for a in handle.get_annotations() if a.get("core:label") == "preamble"]
    assert [a["core:sample_start"] for a in found] == [b["sample"] for b in made["result"]["bursts"]]
    assert all(a["core:sample_count"] == 512 and "peak/noise" in a["core:comment"] for a in found)
    original = sigmf.sigmffile.fromfile(f"{work}.sigmf-meta").get_annotations()
    assert any(a.get("core:label") == "preamble" for a in original) != copy


def test_ber_over_detected_bursts_agrees_with_theory(recording, tmp_path):
    from psk_oracle import ser as exact_ser

    meta, made = recording
    base = meta.replace(".sigmf-meta", "")
    annotated = str(tmp_path / "annotated")
    run_json(["detect", meta, "--ref", base + ".ref.npy", "--annotate", "--out", annotated])
    r = run_json(
        [
            "ber",
            annotated + ".sigmf-meta",
            "--mod",
            "qpsk",
            "--truth",
            base + ".truth.npy",
            "--bursts",
            "detection",
            "--marker",
            "64:64",
            "--esn0",
            "8",
            "--target-errors",
            "100000",
        ]
    )["result"]
    bursts = made["result"]["bursts"]
    assert r["bursts"] == len(bursts) and r["missed"] == 0
    ser = r["ser"]
    assert ser["count"] == len(bursts) * (len(np.load(base + ".truth.npy")) - 64)
    assert ser["lo"] <= exact_ser(4, 10**0.8) <= ser["hi"]
    assert ser["theory"] == pytest.approx(exact_ser(4, 10**0.8), rel=1e-10)
    assert r["ber"]["count"] == 2 * ser["count"]
    assert np.degrees(r["phase_rad"]) == pytest.approx(40.0, abs=2.0)
    assert all(iv["hi"] <= 1.0 for iv in (r["ser"], r["ber"], r["fer"]))


@pytest.mark.parametrize(
    "mod, m, esn0_db, truth",
    [
        ("bpsk", 2, 4.0, "prbs"),
        ("qpsk", 4, 7.0, "file"),
        ("8psk", 8, 12.0, "prbs"),
    ],
)
def test_ber_on_a_symbol_stream_agrees_with_theory(tmp_path, mod, m, esn0_db, truth):
    from kvaro.ber import ber_theory_ser

    base = str(tmp_path / "stream")
    run_json(
        ["synth", base, "--symbols", "60000", "--mod", mod, "--esn0", esn0_db, "--phase", "25", "--quiet"]
        + (["--prbs", "15"] if truth == "prbs" else [])
    )
    pattern = ["--prbs", "15"] if truth == "prbs" else ["--truth", base + ".truth.npy"]
    r = run_json(["ber", base + ".sigmf-meta", "--mod", mod, *pattern, "--target-errors", "100000"])
    r = r["result"]
    assert r["aligned"] and r["lag"] == 0 and r["m"] == m
    assert np.degrees(r["phase_rad"]) == pytest.approx(25.0, abs=3.0)
    assert r["ser"]["lo"] <= ber_theory_ser(m, 10 ** (esn0_db / 10)) <= r["ser"]["hi"] <= 1.0
    assert r["esn0_db"] == pytest.approx(esn0_db, abs=0.3)
