"""The kvaro command end to end on small `kvaro synth` recordings.

Each measuring command's JSON is held against what was synthesised (tone frequencies and levels,
burst positions, the error rate link theory gives); the checkpoint tests kill real processes.
"""

import contextlib
import io
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT

from kvaro import checkpoint as ck
from kvaro import cli

RATE, CENTER = 1.0e6, 433.92e6
TONES = [(-250e3, -20.0), (310e3, -35.0)]


def run(argv):
    """main(argv) in this process: (exit status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            rc = cli.main([str(a) for a in argv])
        except SystemExit as stop:  # argparse: usage errors and --help
            rc = stop.code
    return rc, out.getvalue(), err.getvalue()


def run_json(argv):
    rc, out, err = run(list(argv) + ["--json", "-"])
    assert rc == 0, err
    return json.loads(out)


def synth_args(base, **options):
    argv = ["synth", base, "--rate", RATE, "--center", CENTER, "--quiet"]
    for f, level in TONES:
        argv += [f"--tone={f:g}:{level:g}"]  # '=': the value may start with '-'
    for key, value in options.items():
        argv += [f"--{key.replace('_', '-')}"] + ([] if value is True else [value])
    return argv


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A 0.1 s recording: two tones, QPSK bursts at Es/N0 8 dB, a level step, its synth JSON."""
    base = str(tmp_path_factory.mktemp("rec") / "capture")
    made = run_json(synth_args(base, duration="0.1", esn0="8", step_at="0.03"))
    return base + ".sigmf-meta", made


def test_info_describes_what_synth_wrote(recording):
    meta, made = recording
    info = run_json(["info", meta])["result"]
    assert info["rate_hz"] == RATE and info["center_hz"] == CENTER
    assert info["num_samples"] == made["result"]["num_samples"] == round(0.1 * RATE)
    assert info["duration_s"] == pytest.approx(0.1)
    assert info["format"] == "cf32_le"
    bursts = [(a["core:sample_start"], a["core:sample_count"]) for a in info["annotations"]]
    assert bursts == [(b["sample"], b["sample_count"]) for b in made["result"]["bursts"]]
    assert len(bursts) >= 10
    rc, text, _ = run(["info", meta])
    assert rc == 0 and "433.92 MHz" in text and f"{len(bursts)} x burst" in text


def test_synth_levels_and_positions(tmp_path):
    # The samples themselves: noise power, burst spacing and the level step where they belong.
    from kvaro.synth import SynthSettings, synthesize

    s = SynthSettings(duration_s=0.05, tones=[], noise_dbfs=-30.0, bursts=False, step_s=0.025, step_db=6.0)
    x = synthesize(s).samples
    half = x.size // 2
    assert 10 * np.log10(np.mean(np.abs(x[:half]) ** 2)) == pytest.approx(-30.0, abs=0.1)
    assert 10 * np.log10(np.mean(np.abs(x[half:]) ** 2)) == pytest.approx(-24.0, abs=0.1)
    syn = synthesize(SynthSettings(duration_s=0.05, gap=500))
    starts = np.array(syn.burst_starts)
    assert starts[0] == 500 and set(np.diff(starts)) == {500 + syn.burst_len}


@pytest.mark.parametrize("datatype", ["ci16_le", "ci8"])
def test_synth_integer_datatypes(tmp_path, datatype):
    base = str(tmp_path / "int")
    run_json(synth_args(base, duration="0.01", datatype=datatype))
    assert run_json(["info", base + ".sigmf-meta"])["result"]["format"] == datatype
    rc, _, err = run(synth_args(str(tmp_path / "loud"), duration="0.01", datatype=datatype, noise="3"))
    assert rc == 1 and "would clip" in err


# ---------------------------------------------------------------------------------------------
# Errors a user can act on


def write_garbage_meta(tmp_path):
    bad = tmp_path / "bad.sigmf-meta"
    bad.write_text("{ not json")
    (tmp_path / "bad.sigmf-data").write_bytes(b"\0" * 64)
    return str(bad)


@pytest.mark.parametrize(
    "argv, status, message",
    [
        ([], 2, "usage: kvaro"),
        (["bogus"], 2, "invalid choice"),
        (["info"], 2, "usage: kvaro info"),
        (["info", "{tmp}/x", "--fft"], 2, "not both"),
        (["tune", "--sizes", "12y"], 2, "a shape like 256x256"),
        (["tune", "--sizes", "64", "--time-limit", "0"], 1, "--time-limit must be a positive"),
        (["synth", "{tmp}/x", "--sps", "1"], 2, "--sps must be at least 2"),
        (["synth", "{tmp}/x", "--tone", "7"], 2, "HZ:DBFS"),
        (["info", "{tmp}/missing.sigmf-meta"], 1, "missing"),
        (["info", "{garbage}"], 1, "bad.sigmf-meta"),
        (["synth", "{tmp}/no/such/folder/x", "--json", "{tmp}/none/x.json"], 1, "none"),
        (["detect", "{meta}", "--ref", "{long_ref}"], 1, "long.npy: the reference (900 samples) is longer"),
        (["detect", "{meta}", "--ref", "{meta}", "--out", "{tmp}/y"], 2, "--out goes with --annotate"),
        (["detect", "{meta}"], 2, "--ref"),
        (["psd", "{meta}", "--nfft", "1000"], 2, "not a power of two"),
        (["psd", "{meta}", "--obw", "1.5"], 2, "must lie in (0, 1]"),
        (["psd", "{meta}", "--nfft", "1024"], 1, "fewer than one frame"),
        (["psd", "{raw}"], 1, "raw.cf32: a raw cf32_le file holds no sample rate: pass --rate HZ"),
        (
            ["psd", "{meta}", "--format", "ci8"],
            1,
            "--format ci8 disagrees with core:datatype 'cf32_le'; leave --format out",
        ),
        (["ber", "{meta}", "--mod", "qpsk", "--truth", "{bad_truth}"], 1, "symbol indices"),
        (["ber", "{meta}", "--mod", "bpsk", "--truth", "{big_truth}"], 1, "more than bpsk has"),
        (["ber", "{meta}", "--mod", "qpsk"], 2, "--truth"),
        (["ber", "{meta}", "--mod", "qpsk", "--prbs", "8"], 2, "--prbs must be one of"),
        (
            ["ber", "{meta}", "--mod", "qpsk", "--truth", "{big_truth}", "--bursts", "none"],
            1,
            "no annotation labelled 'none'",
        ),
        (["agc", "{meta}", "--out", "{meta}"], 1, "overwrite the input"),
    ],
)
def test_error_paths(tmp_path, argv, status, message):
    short = str(tmp_path / "short")
    run_json(synth_args(short, duration="0.0008", no_bursts=True))  # 800 samples
    np.save(tmp_path / "long.npy", np.ones(900, np.complex64))
    np.save(tmp_path / "bad.npy", np.ones(9, np.float32))
    np.save(tmp_path / "big.npy", np.arange(4, dtype=np.uint8))
    np.zeros(64, np.complex64).tofile(tmp_path / "raw.cf32")
    names = dict(
        tmp=tmp_path,
        garbage=write_garbage_meta(tmp_path),
        meta=short + ".sigmf-meta",
        long_ref=tmp_path / "long.npy",
        bad_truth=tmp_path / "bad.npy",
        big_truth=tmp_path / "big.npy",
        raw=tmp_path / "raw.cf32",
    )
    argv = [a.format(**names) for a in argv]
    rc, _, err = run(argv)
    assert rc == status, err
    assert message in err
    assert "Traceback" not in err
    if status == 1:
        assert len(err.strip().splitlines()) == 1


def test_console_entry_point_and_version():
    done = subprocess.run(
        [sys.executable, "-m", "kvaro", "--version"], capture_output=True, text=True, cwd=OUTSIDE_CHECKOUT
    )
    assert done.returncode == 0 and done.stdout.startswith("kvaro ")
    done = subprocess.run(
        [sys.executable, "-m", "kvaro", "info", "/nonexistent/x.sigmf-meta"],
        capture_output=True,
        text=True,
        cwd=OUTSIDE_CHECKOUT,
    )
    assert done.returncode == 1 and "Traceback" not in done.stderr


# ---------------------------------------------------------------------------------------------
# Checkpoint files


def sample_checkpoint(**changes):
    fields = dict(
        command="psd",
        settings={"nfft": 1024, "window": "hann"},
        recording={"path": "/r.sigmf-meta", "size": 10, "mtime_ns": 5},
        position=4096,
        states={"psd": b"\x01\x02\x03", "other": b""},
        extra={"n": [1, 2]},
    )
    fields.update(changes)
    return ck.Checkpoint(**fields)


def test_checkpoint_round_trip_and_damage(tmp_path):
    path = str(tmp_path / "run.ckpt")
    ck.save(path, sample_checkpoint())
    assert ck.load(path) == sample_checkpoint()
    assert os.listdir(tmp_path) == ["run.ckpt"]  # no temporary left behind
    blob = open(path, "rb").read()
    for damaged in (blob[:-1], blob[:20], b"x" + blob[1:], blob[:30] + bytes([blob[30] ^ 1]) + blob[31:]):
        open(path, "wb").write(damaged)
        with pytest.raises(ck.CheckpointError, match="not a usable checkpoint"):
            ck.load(path)


@pytest.mark.parametrize(
    "command, settings, recording, message",
    [
        (
            "detect",
            {"nfft": 1024, "window": "hann"},
            {"path": "/r.sigmf-meta", "size": 10, "mtime_ns": 5},
            "not of 'kvaro detect'",
        ),
        (
            "psd",
            {"nfft": 2048, "window": "hann"},
            {"path": "/r.sigmf-meta", "size": 10, "mtime_ns": 5},
            "other settings (nfft)",
        ),
        ("psd", {"nfft": 1024, "window": "hann"}, {"path": "/r.sigmf-meta", "size": 11, "mtime_ns": 5}, "size differs"),
    ],
)
def test_checkpoint_of_another_run_is_refused(command, settings, recording, message):
    with pytest.raises(ck.CheckpointError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ck.check_belongs(sample_checkpoint(), "run.ckpt", command, settings, recording)


# ---------------------------------------------------------------------------------------------
# Measuring commands against what was synthesised


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """Bursts at a high Es/N0 (every detection exact), no level step; its synth JSON."""
    base = str(tmp_path_factory.mktemp("clean") / "clean")
    made = run_json(synth_args(base, duration="0.05", esn0="16", step_at="-1", seed="3"))
    return base + ".sigmf-meta", made


@pytest.fixture(scope="module")
def tones_only(tmp_path_factory):
    base = str(tmp_path_factory.mktemp("tones") / "tones")
    run_json(synth_args(base, duration="0.2", no_bursts=True, step_at="-1", noise="-50"))
    return base + ".sigmf-meta"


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


@pytest.fixture
def no_dask(monkeypatch):
    """Dask and kvaro.parallel cannot be imported, as without kvaro[dask]."""
    import kvaro

    for name in ("dask", "distributed", "kvaro.parallel"):
        monkeypatch.setitem(sys.modules, name, None)  # import now raises ImportError
    monkeypatch.delattr(kvaro, "parallel", raising=False)


@pytest.mark.parametrize("average", ["mean", "maxhold"])
def test_psd_on_threads_is_the_one_pass_without_dask(tones_only, no_dask, average):
    argv = ["psd", tones_only, "--nfft", "1024", "--average", average]
    one = run_json(argv)["result"]
    threads = run_json(argv + ["--workers", "4"])["result"]
    assert threads["frames"] == one["frames"] > 100
    np.testing.assert_allclose(threads["level_dbfs"], one["level_dbfs"], rtol=0, atol=1e-4)
    assert [p["freq_hz"] for p in threads["peaks"]] == [p["freq_hz"] for p in one["peaks"]]
    rc, _, err = run(argv + ["--workers", "4", "--checkpoint", "ck"])
    assert rc == 1 and "--checkpoint does not go with --workers" in err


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
    from kvaro.ber import ber_theory_ser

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
    assert ser["lo"] <= ber_theory_ser(4, 10**0.8) <= ser["hi"]
    assert ser["theory"] == pytest.approx(ber_theory_ser(4, 10**0.8))
    assert r["ber"]["count"] == 2 * ser["count"]
    assert np.degrees(r["phase_rad"]) == pytest.approx(40.0, abs=2.0)
    assert all(iv["hi"] <= 1.0 for iv in (r["ser"], r["ber"], r["fer"]))


# ---------------------------------------------------------------------------------------------
# Checkpoint and resume in real processes


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    base = str(tmp_path_factory.mktemp("long") / "long")
    run_json(synth_args(base, duration="1.0", esn0="14"))
    return base


def kvaro_process(argv):
    return subprocess.Popen(
        [sys.executable, "-m", "kvaro", *[str(a) for a in argv]],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=OUTSIDE_CHECKOUT,
    )


def resumable(command, base, ckpt, out):
    """A slow-stepping run: small chunks, a checkpoint after every one."""
    argv = {
        "psd": ["psd", base + ".sigmf-meta", "--nfft", "1024"],
        "detect": ["detect", base + ".sigmf-meta", "--ref", base + ".ref.npy"],
        "ber": [
            "ber",
            base + ".sigmf-meta",
            "--mod",
            "qpsk",
            "--truth",
            base + ".truth.npy",
            "--bursts",
            "burst",
            "--target-errors",
            "100000",
        ],
        "agc": ["agc", base + ".sigmf-meta", "--out", out[: -len(".json")]],
    }[command]
    return argv + ["--chunk", "2048", "--checkpoint", ckpt, "--checkpoint-every", "0", "--json", out, "--quiet"]


def result_of(path):
    with open(path) as f:
        result = json.load(f)["result"]
    if "out" in result:  # agc: the output recording's samples, wherever it went
        with open(result.pop("out")[: -len(".sigmf-meta")] + ".sigmf-data", "rb") as f:
            result["samples"] = f.read()
    return result


@pytest.mark.parametrize("command", ["psd", "detect", "ber", "agc"])
def test_killed_run_resumes_to_the_uninterrupted_result(long_recording, tmp_path, command):
    rng = np.random.default_rng()
    whole = str(tmp_path / "whole.json")
    assert run(resumable(command, long_recording, str(tmp_path / "w.ckpt"), whole))[0] == 0
    ckpt, out = str(tmp_path / "run.ckpt"), str(tmp_path / "resumed.json")
    proc = kvaro_process(resumable(command, long_recording, ckpt, out))
    deadline = time.monotonic() + 30
    while not os.path.exists(ckpt) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(rng.uniform(0.0, 0.3))  # somewhere in the run, possibly mid-write
    proc.send_signal(signal.SIGKILL)
    proc.communicate()
    if os.path.exists(ckpt):
        assert ck.load(ckpt).position > 0  # never a torn file
    leftovers = [n for n in os.listdir(tmp_path) if n.startswith(".kvaro-ckpt-")]
    for n in leftovers:  # a temporary the kill left behind is never the checkpoint itself
        os.unlink(tmp_path / n)
    rc, _, err = run(resumable(command, long_recording, ckpt, out))
    assert rc == 0, err
    assert result_of(out) == result_of(whole)
    assert not os.path.exists(ckpt)


def test_ctrl_c_saves_and_exits_130(long_recording, tmp_path):
    ckpt, out = str(tmp_path / "run.ckpt"), str(tmp_path / "resumed.json")
    proc = kvaro_process(resumable("psd", long_recording, ckpt, out))
    deadline = time.monotonic() + 30
    while not os.path.exists(ckpt) and time.monotonic() < deadline:
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate()
    assert proc.returncode == 130, err
    assert "checkpoint saved" in err and "Traceback" not in err
    saved = ck.load(ckpt)
    assert saved.command == "psd" and saved.position > 0
    # Resuming with other settings is refused and keeps the checkpoint.
    other = resumable("psd", long_recording, ckpt, out)
    other[other.index("--nfft") + 1] = "2048"
    rc, _, err = run(other)
    assert rc == 1 and "other settings (nfft)" in err and os.path.exists(ckpt)
    assert run(resumable("psd", long_recording, ckpt, out))[0] == 0
    assert result_of(out) == result_of_fresh(long_recording, tmp_path)


def result_of_fresh(base, tmp_path):
    path = str(tmp_path / "fresh.json")
    assert run(["psd", base + ".sigmf-meta", "--nfft", "1024", "--json", path, "--quiet"])[0] == 0
    return result_of(path)


# ---------------------------------------------------------------------------------------------
# Figures


@pytest.fixture
def no_matplotlib(monkeypatch):
    for name in ("matplotlib", "matplotlib.pyplot"):
        monkeypatch.setitem(sys.modules, name, None)  # import now raises ImportError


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

    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    section = readme[readme.index("## From the command line") :]
    block = re.search(r"```sh\n(.*?)```", section, re.DOTALL).group(1)
    monkeypatch.chdir(tmp_path)
    lines = [shlex.split(line, comments=True) for line in block.splitlines()]
    assert lines and all(argv[0] == "kvaro" for argv in lines)
    for argv in lines:
        argv = [a for a in argv[1:] if not (a == "--plot" or a.endswith(".png"))] + ["--quiet"]
        rc, _, err = run(argv)
        assert rc == 0, f"{argv}: {err}"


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


def test_checkpoint_of_a_changed_recording_is_refused(tmp_path):
    base = str(tmp_path / "rec")
    run_json(synth_args(base, duration="0.05"))
    ckpt = str(tmp_path / "run.ckpt")
    argv = ["psd", base + ".sigmf-meta", "--chunk", "4096", "--checkpoint", ckpt]
    meta = run_json(["info", base + ".sigmf-meta"])["recording"]
    ck.save(
        ckpt,
        ck.Checkpoint(
            command="psd",
            settings=cli.vars_of(cli.PsdSettings()),
            position=4096,
            recording=cli._identity(cli.Run("psd", {}, type("R", (), meta)(), {})),
        ),
    )
    with open(base + ".sigmf-data", "r+b") as f:  # the samples change, the metadata does not
        f.write(b"\1" * 8)
    os.utime(base + ".sigmf-data", ns=(1, 1))
    rc, _, err = run(argv)
    assert rc == 1 and "data_mtime_ns differs" in err
