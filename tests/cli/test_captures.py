"""The kvaro command on a recording of several captures: info lists them, psd, spectrogram and
detect measure each capture at its own centre, and --capture K picks one."""

import re

import numpy as np
import pytest
from captures_file import CENTERS, COUNTS, DATETIMES, OFFSETS, RATE, write_captures

from .conftest import run, run_json

pytest.importorskip("sigmf")


@pytest.fixture
def captures(tmp_path, rng):
    base, _ = write_captures(tmp_path, rng=rng)
    return base


def test_info_lists_every_capture_in_the_report_and_the_json(captures):
    result = run_json(["info", captures])["result"]
    assert [(s["capture"], s["sample_count"], s["center_hz"], s["datetime"]) for s in result["segments"]] == list(
        zip(range(3), COUNTS, CENTERS, DATETIMES, strict=True)
    )
    assert [s["start_s"] for s in result["segments"]] == [0.0, COUNTS[0] / RATE, (COUNTS[0] + COUNTS[1]) / RATE]
    assert len(result["captures"]) == 3  # the SigMF dicts, as before
    rc, out, _ = run(["info", captures])
    assert rc == 0
    rows = [line.split() for line in out.splitlines() if line.startswith("       ")][1:]  # after the heading
    assert rows == [
        ["0", "0", "12,288", "0", "ms", "433.92", "MHz", "2026-05-01T10:00:00Z"],
        ["1", "12,288", "8,192", "12.288", "ms", "434.5", "MHz", "2026-05-01T10:00:00.012288Z"],
        ["2", "20,480", "16,384", "20.48", "ms", "868.3", "MHz", "-"],
    ]


def test_psd_measures_each_capture_at_its_own_centre(captures):
    result = run_json(["psd", captures, "--nfft", 1024, "--peaks", 1])["result"]
    got = [(c["capture"], c["sample_start"], c["sample_count"], c["center_hz"]) for c in result["captures"]]
    assert got == [(k, sum(COUNTS[:k]), COUNTS[k], CENTERS[k]) for k in range(3)]
    for k, c in enumerate(result["captures"]):
        assert c["peaks"][0]["freq_hz"] == pytest.approx(CENTERS[k] + OFFSETS[k], abs=1.0)
        assert min(c["freq_hz"]) == CENTERS[k] - RATE / 2
    rc, out, _ = run(["psd", captures, "--nfft", 1024, "--peaks", 1])
    assert rc == 0 and [line.split(",")[0] for line in out.splitlines() if line.startswith("capture")] == [
        "capture 0 at 433.92 MHz",
        "capture 1 at 434.5 MHz",
        "capture 2 at 868.3 MHz",
    ]


@pytest.mark.parametrize(
    "command, options", [("psd", ["--nfft", "256"]), ("spectrogram", ["--nfft", "256"]), ("detect", ["--ref", "REF"])]
)
def test_capture_k_measures_that_capture_only(captures, tmp_path, command, options, rng):
    np.save(tmp_path / "ref.npy", np.exp(2j * np.pi * rng.random(256)).astype(np.complex64))
    argv = [command, captures] + [str(tmp_path / "ref.npy") if o == "REF" else o for o in options]
    one = run_json([*argv, "--capture", 2])["result"]
    assert (one["capture"], one["sample_start"], one["sample_count"], one["center_hz"]) == (
        2,
        COUNTS[0] + COUNTS[1],
        COUNTS[2],
        CENTERS[2],
    )
    assert "captures" not in one
    rc, out, err = run([*argv, "--capture", 3])
    assert rc != 0 and out == ""
    assert err.strip().splitlines()[-1].endswith("there is no capture 3: the recording has 3 captures (0 to 2)")
    assert len(err.strip().splitlines()) == 1


def test_a_recording_at_one_centre_keeps_its_single_result(tmp_path, rng):
    starts = [0, COUNTS[0], COUNTS[0] + COUNTS[1]]
    same = [{"core:sample_start": s, "core:frequency": CENTERS[0]} for s in starts]
    same[1]["core:header_bytes"] = same[2]["core:header_bytes"] = 16
    base, _ = write_captures(tmp_path, rng=rng, captures=same)
    result = run_json(["psd", base, "--nfft", 1024])["result"]
    assert "captures" not in result and result["center_hz"] == CENTERS[0]
    assert result["samples_used"] + result["samples_unused"] == sum(COUNTS)


def test_detections_annotated_per_capture_lie_at_their_samples_in_the_recording(captures, tmp_path, rng):
    sigmf = pytest.importorskip("sigmf")
    ref = np.exp(2j * np.pi * rng.random(256)).astype(np.complex64)
    np.save(tmp_path / "ref.npy", ref)
    data = np.fromfile(captures + ".sigmf-data", np.uint8)
    byte = COUNTS[0] * 8 + 16 + 1000 * 8  # capture 1's sample 1000, after its header
    data[byte : byte + ref.size * 8] = np.frombuffer(ref.astype("<c8").tobytes(), np.uint8)
    data.tofile(captures + ".sigmf-data")
    out = tmp_path / "marked"
    result = run_json(["detect", captures, "--ref", tmp_path / "ref.npy", "--annotate", "--out", out])["result"]
    assert [[d["sample"] for d in c["detections"]] for c in result["captures"]] == [[], [COUNTS[0] + 1000], []]
    back = sigmf.fromfile(str(out) + ".sigmf-meta")
    assert [a["core:sample_start"] for a in back.get_annotations()] == [COUNTS[0] + 1000]


@pytest.mark.parametrize("command", ["psd", "spectrogram"])
def test_a_capture_shorter_than_a_frame_is_named(captures, command):
    rc, _, err = run([command, captures, "--nfft", 16384])
    assert rc != 0
    assert "capture 0 at 433.92 MHz, samples 0 to 12,288 (from 0 ms): 12288 samples are fewer than one frame" in err


def test_a_range_is_measured_per_capture_it_covers(captures):
    b1, b2 = COUNTS[0], COUNTS[0] + COUNTS[1]
    inside = run_json(["psd", captures, "--nfft", 1024, "--peaks", 1, "--first", b2 + 100, "--count", 4096])["result"]
    assert "captures" not in inside and inside["center_hz"] == CENTERS[2]  # one capture's centre, not the first's
    assert inside["peaks"][0]["freq_hz"] == pytest.approx(CENTERS[2] + OFFSETS[2], abs=1.0)
    across = run_json(["psd", captures, "--nfft", 1024, "--first", b1 + 3000, "--count", 8192])["result"]
    got = [(c["capture"], c["sample_start"], c["sample_count"], c["center_hz"]) for c in across["captures"]]
    assert got == [(1, b1 + 3000, COUNTS[1] - 3000, CENTERS[1]), (2, b2, 3000, CENTERS[2])]
    rc, _, err = run(["psd", captures, "--first", b2, "--capture", 0])
    assert rc != 0 and "capture 0 (samples 0 to 12,288) lies outside the range measured" in err


@pytest.mark.parametrize(
    "argv, how",
    [
        (["level"], r"pass --capture K \(0 to 2; kvaro info lists them\)"),
        (["bursts"], "measure its captures one by one with kvaro psd, spectrogram or detect"),
        (["psd", "--every", "5ms"], r"pass --capture K \(0 to 2; kvaro info lists them\)"),
        (["psd", "--scheduler", "tcp://127.0.0.1:9"], "leave out --scheduler"),
    ],
)
def test_what_cannot_be_measured_per_capture_refuses_a_recording_of_several_centres(captures, argv, how):
    rc, out, err = run([argv[0], captures, *argv[1:]])
    assert rc != 0 and out == ""
    assert re.search(how, err.strip().splitlines()[-1])  # after the usage, for a usage error


def test_psd_every_monitors_the_capture_asked_for(captures):
    rc, out, _ = run(["psd", captures, "--every", "5ms", "--nfft", 1024, "--capture", 2])
    assert rc == 0
    peaks = re.findall(r"peak -6\.0 dBFS at ([\d.]+) MHz", out)
    assert len(peaks) == 4 and {float(p) * 1e6 for p in peaks} == {CENTERS[2] + OFFSETS[2]}


def test_level_of_one_capture_is_at_its_centre_and_times(captures):
    result = run_json(["level", captures, "--every", "5ms", "--capture", 2])["result"]
    assert result["center_hz"] == CENTERS[2]
    assert result["intervals"][0]["time_s"] == (COUNTS[0] + COUNTS[1]) / RATE
