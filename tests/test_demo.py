"""The receiver-test demo end to end: small runs whose report must agree with link theory."""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT

from kvaro import cli, demo
from kvaro.synth import BurstFormat

STEP_DB = 10.0
PHASE_DEG = -65.0


# (Es/N0 dB, target errors): a moderate Es/N0 with many errors in few bursts, and a high one
# with fewer errors over more bursts.
RUNS = [(8.0, 200), (11.0, 30)]


@pytest.fixture(scope="module", params=RUNS, ids=[f"esn0-{e:g}dB" for e, _ in RUNS])
def finished_run(request, tmp_path_factory):
    pytest.importorskip("matplotlib")  # the figures need the plot extra
    out = tmp_path_factory.mktemp("demo")
    esn0_db, target = request.param
    argv = [
        "--esn0-db",
        str(esn0_db),
        "--target-errors",
        str(target),
        "--max-bursts",
        "1500",
        "--phase-deg",
        str(PHASE_DEG),
        "--step-db",
        str(STEP_DB),
        "--step-burst",
        "2",
        "--out",
        str(out),
        "--quiet",
        "--json",
        str(out / "command.json"),
    ]
    assert cli.main(["demo", *argv]) == 0
    with open(out / "report.json") as f:
        report = json.load(f)
    assert report["schema"] == 2 and report["command"] == "demo"
    assert report["result"]["ser"]["errors"] >= target
    return out, report["result"], report


def test_the_report_is_the_commands_document(finished_run):
    # report.json, which the demo writes without the command, is what kvaro demo --json writes.
    out, _, report = finished_run
    with open(out / "command.json") as f:
        assert json.load(f) == report


def test_every_burst_is_found_at_its_sample(finished_run):
    _, r, _ = finished_run
    assert r["enough"] is True
    assert r["bursts_sent"] >= 3
    assert r["bursts_found"] == r["bursts_sent"]
    assert r["false_alarms"] == 0
    assert r["sync_miss"]["errors"] == 0
    assert r["phase_deg"] == pytest.approx(PHASE_DEG, abs=3.0)


def test_error_rates_agree_with_theory(finished_run):
    _, r, _ = finished_run
    for rate in ("ser", "ber", "fer"):
        iv = r[rate]
        assert iv["lo"] <= iv["theory"] <= iv["hi"] <= 1.0, rate
    assert r["ber"]["count"] == 2 * r["ser"]["count"]  # two bits per QPSK symbol
    loss = r["loss_db"]
    assert loss["lo"] <= 0.0 <= loss["hi"]
    assert abs(loss["db"]) < 0.5
    assert r["fer"]["count"] == r["bursts_sent"]


def test_spectrum_numbers(finished_run):
    _, r, _ = finished_run
    sp = r["spectrum"]
    assert sp["occupied_bw_hz"] == pytest.approx(sp["theory_bw_hz"], rel=0.1)
    assert sp["band_snr_db"] > 3.0
    assert -80.0 < sp["noise_floor_dbfs"] < -20.0


def test_the_measurement_went_through_the_file(finished_run):
    out, r, doc = finished_run
    sigmf = pytest.importorskip("sigmf")
    handle = sigmf.sigmffile.fromfile(str(out / "capture.sigmf-meta"))
    handle.validate()
    labels = [a["core:label"] for a in handle.get_annotations()]
    assert labels.count("detection") >= r["bursts_sent"]  # detect --annotate ran on the file
    assert r["recording"]["path"].endswith("capture.sigmf-meta")
    for name in ("spectrum.png", "detect.png", "ber.png"):
        assert str(out / name) in doc["figures"]
        with open(out / name, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_default_run_is_a_healthy_link(tmp_path, capsys):
    # The defaults as they are, without figures: rates near theory, none above 1, every burst.
    assert cli.main(["demo", "--no-figure", "--out", str(tmp_path)]) == 0
    text = capsys.readouterr().out
    for label in ("spectrum", "detector", "SER", "BER", "loss", "FER"):
        assert f"  {label} " in text
    with open(tmp_path / "report.json") as f:
        r = json.load(f)["result"]
    assert r["enough"] and r["bursts_found"] == r["bursts_sent"]
    for rate in ("ser", "ber", "fer"):
        assert r[rate]["lo"] <= r[rate]["theory"] <= r[rate]["hi"] <= 1.0
    assert r["fer"]["hi"] < 0.2
    assert not (tmp_path / "spectrum.png").exists()


def test_help_lists_the_parameters(capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["demo", "--help"])
    assert stop.value.code == 0
    text = capsys.readouterr().out
    for option in ("--esn0-db", "--target-errors", "--conf", "--out", "--phase-deg", "--step-db"):
        assert option in text


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--sps", "1"], "--sps must be at least 2"),
        (["--conf", "1.0"], "--conf must lie in (0, 1)"),
        (["--target-errors", "0"], "--target-errors must be at least 1"),
    ],
)
def test_settings_it_cannot_run_with_are_refused(argv, message, capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["demo", *argv])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err


def one_period_reference(fmt):
    """One preamble period as it looks in the middle of the preamble: its pulses wrapped
    circularly, so that any frame of one period inside the preamble is a circular shift of it."""
    n = fmt.period * fmt.sps
    impulses = np.zeros(n, np.complex128)
    impulses[:: fmt.sps] = np.exp(1j * (np.pi / 2 * fmt.truth[: fmt.period] + np.pi / 4))
    pulse = np.zeros(n)
    for k, tap in enumerate(fmt.taps):  # centre of the pulse at index 0, wrapped
        pulse[(k - fmt.delay) % n] += tap
    return np.fft.ifft(np.fft.fft(impulses) * np.fft.fft(pulse))


@pytest.mark.parametrize("shift", [0, 5, 63])
def test_frames_inside_the_preamble_are_shifts_of_the_reference(shift):
    # A fixed-frame detector with the one-period reference sees the full correlation wherever
    # a burst starts.
    fmt = BurstFormat(payload_len=16)
    n = fmt.period * fmt.sps
    frame = fmt.waveform()[fmt.delay + n + shift :][:n]
    assert np.allclose(frame, np.roll(one_period_reference(fmt), -shift), atol=1e-6)


def test_raised_cosine_bandwidth():
    # The whole raised-cosine spectrum spans (1 + rolloff) rs; half its power lies within the
    # flat part around DC for any rolloff.
    assert demo.raised_cosine_obw(1.0, 0.35, 1.0) == pytest.approx(1.35, rel=1e-6)
    assert demo.raised_cosine_obw(1.0, 0.5, 0.5) == pytest.approx(0.5, rel=1e-4)
    assert math.isfinite(demo.raised_cosine_obw(1.0, 0.0, 0.99))


def test_the_demo_runs_without_the_command(tmp_path):
    # python -m kvaro.demo measures through kvaro.measure and kvaro.io alone.
    code = (
        "import sys; from kvaro import demo; "
        f"rc = demo.main(['--no-figure', '--quiet', '--target-errors', '20', '--out', {str(tmp_path)!r}]); "
        "assert 'kvaro.cli' not in sys.modules, 'the demo imported the command'; sys.exit(rc)"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=OUTSIDE_CHECKOUT)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "report.json") as f:
        doc = json.load(f)
    assert doc["command"] == "demo" and doc["result"]["ser"]["errors"] >= 20
    assert doc["outputs"] == [str(tmp_path / n) for n in ("capture.sigmf-meta", "report.txt", "report.json")]
    assert os.path.exists(tmp_path / "report.txt")
    usage = subprocess.run(
        [sys.executable, "-m", "kvaro.demo", "--sps", "1"], capture_output=True, text=True, cwd=OUTSIDE_CHECKOUT
    )
    assert usage.returncode == 2 and "--sps must be at least 2" in usage.stderr
