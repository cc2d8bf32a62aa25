"""The receiver-test demo end to end: small runs whose report must agree with link theory."""
import json
import math

import numpy as np
import pytest

from kvaro import demo
from kvaro._demo_signal import BurstFormat

STEP_DB = 10.0
PHASE_DEG = -65.0


# (Es/N0 dB, target errors): a moderate Es/N0 with many errors in few bursts, and a high one
# with fewer errors over many bursts.
RUNS = [(8.0, 200), (11.0, 50)]


@pytest.fixture(scope="module", params=RUNS, ids=[f"esn0-{e:g}dB" for e, _ in RUNS])
def finished_run(request, tmp_path_factory):
    pytest.importorskip("matplotlib")  # the figure needs the demo extra
    out = tmp_path_factory.mktemp("demo")
    esn0_db, target = request.param
    argv = ["--esn0-db", str(esn0_db), "--target-errors", str(target), "--max-bursts", "300",
            "--phase-deg", str(PHASE_DEG), "--step-db", str(STEP_DB), "--step-burst", "2",
            "--out", str(out), "--quiet"]
    assert demo.main(argv) == 0
    with open(out / "report.json") as f:
        report = json.load(f)
    assert report["ser"]["errors"] >= target
    return out, report


def test_every_burst_is_found_at_its_sample(finished_run):
    _, r = finished_run
    assert r["enough"] is True
    assert r["bursts_sent"] >= 3
    assert r["bursts_found"] == r["bursts_sent"]
    assert r["false_alarms"] == 0
    assert r["sync_miss"]["errors"] == 0
    assert r["phase_deg"] == pytest.approx(PHASE_DEG, abs=3.0)


def test_error_rates_agree_with_theory(finished_run):
    _, r = finished_run
    for rate in ("ser", "ber"):
        iv = r[rate]
        assert iv["lo"] <= iv["theory"] <= iv["hi"], rate
    assert r["ber"]["symbols"] == 2 * r["ser"]["symbols"]  # two bits per QPSK symbol
    loss = r["loss_db"]
    assert loss["lo"] <= 0.0 <= loss["hi"]
    assert abs(loss["db"]) < 0.5
    fer = r["fer"]
    assert fer["symbols"] == r["bursts_sent"]
    assert fer["lo"] <= fer["theory"] <= fer["hi"]


def test_spectrum_and_agc_numbers(finished_run):
    _, r = finished_run
    sp = r["spectrum"]
    assert sp["occupied_bw_hz"] == pytest.approx(sp["theory_bw_hz"], rel=0.1)
    assert sp["band_snr_db"] > 3.0
    assert -80.0 < sp["noise_floor_dbfs"] < -20.0
    # A louder input needs that much less gain once the loop has settled.
    agc = r["agc"]
    assert agc["gain_before_db"] - agc["gain_after_db"] == pytest.approx(STEP_DB, abs=1.5)
    assert agc["settling_samples"] > 0


def test_figure_is_written(finished_run):
    out, r = finished_run
    png = out / "receiver_test.png"
    assert r["figure"] == str(png)
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_report_text(tmp_path, capsys):
    assert demo.main(["--esn0-db", "5", "--target-errors", "20", "--max-bursts", "3",
                      "--no-figure", "--quiet", "--out", str(tmp_path)]) == 0
    text = capsys.readouterr().out
    for label in ("spectrum", "AGC", "detector", "SER", "BER", "loss", "FER"):
        assert f"  {label} " in text
    assert not (tmp_path / "receiver_test.png").exists()
    with open(tmp_path / "report.json") as f:
        assert json.load(f)["bursts_sent"] <= 3


def test_help_lists_the_parameters(capsys):
    with pytest.raises(SystemExit) as stop:
        demo.main(["--help"])
    assert stop.value.code == 0
    text = capsys.readouterr().out
    for option in ("--esn0-db", "--target-errors", "--conf", "--out", "--phase-deg", "--step-db"):
        assert option in text


@pytest.mark.parametrize("argv, message", [
    (["--sps", "1"], "--sps must be at least 2"),
    (["--conf", "1.0"], "--conf must lie in (0, 1)"),
    (["--target-errors", "0"], "--target-errors must be at least 1"),
])
def test_settings_it_cannot_run_with_are_refused(argv, message, capsys):
    with pytest.raises(SystemExit) as stop:
        demo.main(argv)
    assert stop.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("shift", [0, 5, 63])
def test_frames_inside_the_preamble_are_shifts_of_the_reference(shift):
    # What lets a fixed-frame detector see the full correlation wherever a burst starts.
    fmt = BurstFormat(payload_len=16)
    n = fmt.frame_len
    frame = fmt.waveform()[fmt.delay + n + shift:][:n]
    assert np.allclose(frame, np.roll(fmt.detector_reference(), -shift), atol=1e-6)


def test_raised_cosine_bandwidth():
    # The whole raised-cosine spectrum spans (1 + rolloff) rs; half its power lies within the
    # flat part around DC for any rolloff.
    assert demo.raised_cosine_obw(1.0, 0.35, 1.0) == pytest.approx(1.35, rel=1e-6)
    assert demo.raised_cosine_obw(1.0, 0.5, 0.5) == pytest.approx(0.5, rel=1e-4)
    assert math.isfinite(demo.raised_cosine_obw(1.0, 0.0, 0.99))
