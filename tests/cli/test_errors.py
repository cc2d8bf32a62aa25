"""What the command says when something is wrong, and with which exit status: one line (1) for
input kvaro cannot use, the usage line (2) for options that do not parse or fit, a traceback (70)
for a fault in kvaro, which must never pass for a user error."""

import os
import signal
import subprocess
import sys

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT

from kvaro import cli
from kvaro.cli import _options
from kvaro.errors import CheckpointError, RecordingError

from .conftest import run, run_json, synth_args


def write_garbage_meta(tmp_path):
    bad = tmp_path / "bad.sigmf-meta"
    bad.write_text("{ not json")
    (tmp_path / "bad.sigmf-data").write_bytes(b"\0" * 64)
    return str(bad)


@pytest.fixture
def names(tmp_path):
    """Files for the error paths: a short recording, references and truths of every wrong kind."""
    short = str(tmp_path / "short")
    run_json(synth_args(short, duration="0.0008", no_bursts=True))  # 800 samples
    np.save(tmp_path / "long.npy", np.ones(900, np.complex64))
    np.save(tmp_path / "bad.npy", np.ones(9, np.float32))
    np.save(tmp_path / "big.npy", np.arange(4, dtype=np.uint8))
    np.save(tmp_path / "short_truth.npy", np.zeros(100, np.uint8))
    (tmp_path / "torn.npy").write_bytes(open(tmp_path / "big.npy", "rb").read()[:60])
    np.zeros(64, np.complex64).tofile(tmp_path / "raw.cf32")
    return dict(
        tmp=tmp_path,
        garbage=write_garbage_meta(tmp_path),
        meta=short + ".sigmf-meta",
        long_ref=tmp_path / "long.npy",
        bad_truth=tmp_path / "bad.npy",
        big_truth=tmp_path / "big.npy",
        short_truth=tmp_path / "short_truth.npy",
        torn=tmp_path / "torn.npy",
        raw=tmp_path / "raw.cf32",
    )


def check_error(names, argv, status, message):
    argv = [a.format(**names) for a in argv]
    rc, _, err = run(argv)
    assert rc == status, err
    assert message in err
    assert "Traceback" not in err
    if status == 1:
        assert len(err.strip().splitlines()) == 1
    return err


@pytest.mark.parametrize(
    "argv, status, message",
    [
        ([], 2, "usage: kvaro"),
        (["bogus"], 2, "invalid choice"),
        (["info"], 2, "usage: kvaro info"),
        (["info", "{tmp}/x", "--fft"], 2, "not both"),
        (["tune", "--sizes", "12y"], 2, "a shape like 256x256"),
        (["tune", "--sizes", "64", "--time-limit", "0"], 1, "--time-limit must be a positive"),
        (["tune", "--sizes", "64", "--time-limit", "inf"], 1, "--time-limit must be a positive"),
        (["tune", "--sizes", "64", "--path", "{tmp}"], 1, "is a folder; name a file in it"),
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
def test_error_paths(names, argv, status, message):
    check_error(names, argv, status, message)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["ber", "{meta}", "--mod", "qpsk", "--prbs", "7", "--marker", "5"], "'5': give the marker as T0:N"),
        (["ber", "{meta}", "--mod", "qpsk", "--prbs", "7", "--marker", "a:b"], "give the marker as T0:N"),
        (["ber", "{meta}", "--mod", "qpsk", "--prbs", "7", "--marker=-1:8"], "give the marker as T0:N"),
        (["ber", "{meta}", "--mod", "qpsk", "--prbs", "7", "--conf", "1.5"], "--conf: 1.5 must lie in (0, 1)"),
        (["ber", "{meta}", "--mod", "qpsk", "--prbs", "7", "--esn0", "nan"], "'nan' is not a finite number"),
        (["ber", "{meta}", "--mod", "qpsk", "--truth", "{big_truth}", "--sps", "1"], "1 must be at least 2"),
        (["ber", "{meta}", "--mod", "qpsk", "--truth", "{big_truth}", "--rolloff", "2"], "must lie in [0, 1]"),
        (["psd", "{meta}", "--average", "hold"], "'hold': give mean, max or min"),
        (["psd", "{meta}", "--min-snr", "nan"], "'nan' is not a finite number"),
        (["psd", "{meta}", "--checkpoint-every", "-1"], "-1 must be >= 0"),
        (["psd", "{meta}", "--chunk", "0"], "0 must be at least 1"),
        (["psd", "{meta}", "--overlap", "1"], "1 must lie in [0, 1)"),
        (["detect", "{meta}", "--ref", "{long_ref}", "--threshold", "-1"], "-1 must be > 0"),
        (["agc", "{meta}", "--out", "{tmp}/o", "--loop-bw", "0"], "0 must lie in (0, 0.25]"),
        (["agc", "{meta}", "--out", "{tmp}/o", "--alpha", "2"], "2 must lie in (0, 1]"),
        (["agc", "{meta}", "--out", "{tmp}/o", "--target", "inf"], "'inf' is not a finite number"),
        (["campaign", "detect", "{meta}", "--threshold", "0"], "0 must be > 0"),
        (["campaign", "detect", "{meta}"], "detect needs --ref"),
        # Numbers synth and the demo cannot make a recording of: nothing is written.
        (["synth", "{tmp}/s", "--duration", "inf"], "--duration: 'inf' is not a finite number"),
        (["synth", "{tmp}/s", "--esn0", "nan"], "--esn0: 'nan' is not a finite number"),
        (["synth", "{tmp}/s", "--rate", "nan"], "--rate: 'nan' is not a finite number"),
        (["synth", "{tmp}/s", "--step-at", "nan"], "--step-at: 'nan' is not a finite number"),
        (["synth", "{tmp}/s", "--tone", "nan:-20"], "'nan:-20': give a tone as HZ:DBFS of two finite numbers"),
        (["synth", "{tmp}/s", "--tone", "1e3:inf"], "'1e3:inf': give a tone as HZ:DBFS of two finite numbers"),
        (["synth", "{tmp}/s", "--noise", "400"], "--noise 400 dB lies outside +-300 dB"),
        (
            ["synth", "{tmp}/s", "--noise", "200", "--esn0", "150"],
            "reach 360 dBFS, past 300 dBFS",
        ),  # with the 10 dB step
        (["synth", "{tmp}/s", "--duration", "1e6"], "asks for more than 1073741824 samples"),
        (["synth", "{tmp}/s/"], "s/: name a recording in the folder (such as"),
        (["demo", "--out", "{tmp}/d", "--esn0-db", "nan"], "--esn0-db must be a finite number, got nan"),
        (["demo", "--out", "{tmp}/d", "--esn0-db", "inf"], "--esn0-db must be a finite number, got inf"),
        (["demo", "--out", "{tmp}/d", "--esn0-db=-inf"], "--esn0-db must be a finite number, got -inf"),
        (["demo", "--out", "{tmp}/d", "--fs", "inf"], "--fs must be a finite number, got inf"),
        (["demo", "--out", "{tmp}/d", "--noise-dbfs", "nan"], "--noise-dbfs must be a finite number"),
        (["demo", "--out", "{tmp}/d", "--esn0-db", "1000"], "--esn0-db must lie within +-300 dB"),
        (["demo", "--out", "{tmp}/d", "--threshold", "nan"], "--threshold must be a finite number"),
        (["demo", "--out", "{tmp}/d", "--max-bursts", "10000000", "--target-errors", "10000000000"], "longer than"),
        (["agc", "{meta}", "--out", "{tmp}/"], "/: name a recording in the folder (such as"),
    ],
)
def test_option_syntax_is_refused_saying_what_to_write(names, argv, message):
    before = sorted(os.listdir(names["tmp"]))
    err = check_error(names, argv, 2, message)
    assert err.startswith(f"usage: kvaro {argv[0]}")
    assert sorted(os.listdir(names["tmp"])) == before


@pytest.mark.parametrize(
    "argv, status, message",
    [
        # The marker against the truth: checked where kvaro.measure refuses it, named as an option.
        (["ber", "{meta}", "--mod", "qpsk", "--prbs", "7", "--marker", "0:5"], 2, "--marker T0:N"),
        (["ber", "{meta}", "--mod", "qpsk", "--truth", "{short_truth}"], 2, "does not fit in 100 truth symbols"),
        (["ber", "{meta}", "--mod", "qpsk", "--truth", "{big_truth}", "--marker", "2:8"], 2, "inside the 4 truth"),
        (["ber", "{meta}", "--mod", "qpsk", "--truth", "{torn}"], 1, "torn.npy: not a readable .npy file"),
        (["detect", "{meta}", "--ref", "{torn}"], 1, "torn.npy: not a readable .npy file"),
        (["info", "{tmp}"], 1, "no such recording"),
        (["psd", "{meta}", "--json", "{tmp}/none/x.json", "--nfft", "256"], 1, "folder"),
    ],
)
def test_values_kvaro_refuses_are_user_errors(names, argv, status, message):
    err = check_error(names, argv, status, message)
    assert err.startswith(f"usage: kvaro {argv[0]}") == (status == 2)


def boom(error):
    def run(args, ctx):
        raise error

    return run


@pytest.mark.parametrize(
    "error, status",
    [
        (RecordingError("x.sigmf-meta: damaged"), 1),
        (CheckpointError("run.ckpt: not yours"), 1),
        (PermissionError(13, "Permission denied", "x.json"), 1),
        (ValueError("not enough values to unpack (expected 2, got 1)"), 70),  # a bug, not the input
        (TypeError("unsupported operand"), 70),
        (KeyError("phases"), 70),
    ],
)
def test_exit_status_tells_a_bug_from_a_user_error(monkeypatch, error, status):
    monkeypatch.setattr(cli.command_module("tune"), "run", boom(error))
    rc, _, err = run(["tune"])
    assert rc == status
    if status == 1:
        assert len(err.strip().splitlines()) == 1 and "Traceback" not in err
    else:
        assert "Traceback (most recent call last)" in err and type(error).__name__ in err
        assert err.strip().splitlines()[-1].startswith("kvaro: internal error")


@pytest.mark.parametrize(
    "text, argument, said",
    [
        (
            "r.cf32: a raw cf32_le file holds no sample rate: pass rate= (in Hz)",
            "rate",
            "r.cf32: a raw cf32_le file holds no sample rate: pass --rate HZ",
        ),
        (
            "r.sigmf-meta: format='ci8' disagrees with core:datatype 'cf32_le'; leave format= out",
            "format",
            "r.sigmf-meta: --format ci8 disagrees with core:datatype 'cf32_le'; leave --format out",
        ),
        (
            "r.sigmf-meta: rate=2e+06 disagrees with core:sample_rate = 1e+06 in the metadata; leave rate= out",
            "rate",
            "r.sigmf-meta: --rate 2e+06 disagrees with core:sample_rate = 1e+06 in the metadata; leave --rate out",
        ),
        ("r.cf32: center=nan is not a usable frequency", "center", "r.cf32: --center nan is not a usable frequency"),
        # only the argument the error names: another keyword stays as it is
        ("r.cf32: rate=5 and format='ci8'", "format", "r.cf32: rate=5 and --format ci8"),
    ],
)
def test_recording_errors_name_the_option(text, argument, said):
    assert _options.respell(text, argument) == said
    assert cli.user_message(RecordingError(text, argument)) == said
    assert cli.user_message(RecordingError(text)) == text  # about no argument: as kvaro.io says it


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


@pytest.mark.parametrize("datatype, level", [("cf32_le", None), ("ci8", 10.0), ("ci16_le", 3.0)])
def test_synth_levels_past_full_scale_or_float32_are_input_errors(datatype, level):
    from kvaro import synth
    from kvaro.errors import KvaroError

    x = np.full(8, 10 ** (level / 20) if level is not None else 1.0, np.complex64)
    if level is None:
        x[3] = np.complex64(complex(np.inf, 0))  # past what complex64 holds
    with pytest.raises(KvaroError, match="overflow complex64" if level is None else f"would clip in {datatype}"):
        synth.quantize(x, datatype)
    assert synth.quantize(np.full(8, 0.5, np.complex64), datatype) is not None


@pytest.mark.parametrize("after", ["kvaro.errors", "numpy._core.multiarray", "kvaro.measure", "sigmf"])
def test_ctrl_c_while_the_command_starts_exits_130_without_a_traceback(long_recording, after):
    # A real Ctrl-C (SIGINT) once the child has loaded the module named (-X importtime says when).
    proc = subprocess.Popen(
        [sys.executable, "-X", "importtime", "-m", "kvaro", "psd", long_recording + ".sigmf-meta", "--quiet"],
        stderr=subprocess.PIPE,
        text=True,
        cwd=OUTSIDE_CHECKOUT,
    )
    seen = []
    for line in proc.stderr:
        seen.append(line)
        if line.split("|")[-1].strip() == after:
            break
    assert proc.poll() is None, f"{after} was not loaded"
    proc.send_signal(signal.SIGINT)
    rest = proc.stderr.read()
    proc.wait()
    err = "".join(seen) + rest
    assert proc.returncode == 130, err[-2000:]
    assert "Traceback" not in err and "Error" not in err
    assert err.rstrip().endswith("kvaro: interrupted")
