"""Simulated sweeps: theory reproduced within the intervals, the stop rules, and the same table
on any number of threads and after an interrupted run."""

import csv
import json
import math

import numpy as np
import pytest
from cli.conftest import run
from scipy.optimize import brentq
from scipy.special import erfc

from kvaro import campaign
from kvaro.errors import CheckpointError

ESN0 = list(range(0, 13))


def qpsk_ber(esn0_db):
    # Exact coherent QPSK with Gray labels: Q(sqrt(Es/N0)).
    return 0.5 * erfc(math.sqrt(10 ** (esn0_db / 10) / 2))


@pytest.fixture(scope="module")
def waterfall():
    rules = campaign.StopRules(target_errors=200, max_symbols=400_000)
    return campaign.sweep(ESN0, rules=rules, conf=0.99, at_ber=1e-3, claim=1e-6, workers=4)


def test_theory_lies_in_every_interval_and_the_loss_is_nil(waterfall):
    for p, es in zip(waterfall.points, ESN0, strict=True):
        assert p.measured and p.pattern == "PRBS-15"
        assert p.ber.lo <= qpsk_ber(es) <= p.ber.hi, (es, p.ber)
        assert p.esn0_db == pytest.approx(es, abs=0.5)
    loss = waterfall.loss
    assert abs(loss.loss_db) < 0.1
    assert loss.loss_lo_db < loss.loss_db < loss.loss_hi_db
    assert loss.theory_esn0_db == pytest.approx(brentq(lambda x: qpsk_ber(x) - 1e-3, 0.0, 20.0), abs=1e-6)


def test_each_point_stops_by_its_rule():
    def one(es, **rules):
        return campaign.sweep([es], rules=campaign.StopRules(**rules)).points[0]

    p = one(4.0, target_errors=50, max_symbols=10**6)
    assert (p.stop, p.ser.errors, p.ser.estimator) == ("target_errors", 50, "(r-1)/(N-1)")
    assert p.ser.p_hat == pytest.approx(49 / (p.symbols - 1))
    p = one(11.0, target_errors=10**6, max_symbols=30_000)
    assert p.stop == "max_symbols" and p.symbols <= 30_000 and p.ser.estimator == "r/N"
    assert p.ser.p_hat == p.ser.errors / p.symbols
    p = one(2.0, target_errors=20, max_symbols=10**6, min_symbols=50_000)
    assert p.stop == "min_symbols" and 45_000 < p.symbols <= 50_000 and p.ser.estimator == "r/N"
    p = one(12.0, target_errors=10**6, max_symbols=None, max_seconds=0.05)
    assert p.stop == "max_seconds" and p.ser.estimator == "r/N"


def test_the_floor_skips_the_rest():
    rules = campaign.StopRules(target_errors=100, max_symbols=200_000, floor=2e-3)
    w = campaign.sweep([6, 9, 10, 11, 12], rules=rules)
    stops = [p.stop for p in w.points]
    first = next(i for i, p in enumerate(w.points) if p.measured and p.ber.hi < 2e-3)
    assert stops[first + 1 :] == ["floor"] * (len(stops) - first - 1) and first < 4
    assert all(p.symbols == 0 and p.ber is None for p in w.points[first + 1 :])


def test_same_table_on_threads_and_after_an_interruption(tmp_path):
    values, rules = [3, 6, 9, 11], campaign.StopRules(target_errors=80, max_symbols=100_000)
    one = campaign.sweep(values, rules=rules, workers=1)
    many = campaign.sweep(values, rules=rules, workers=4)
    ckpt = str(tmp_path / "sweep.ckpt")

    def killed(i, point):
        if i == 1:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        campaign.sweep(values, rules=rules, checkpoint=ckpt, progress=killed)
    held = json.load(open(ckpt))["points"]
    assert sorted(held) == ["0", "1"]
    resumed = campaign.sweep(values, rules=rules, checkpoint=ckpt)
    strip = [{k: v for k, v in r.items() if k != "elapsed_s"} for r in one.rows()]
    for w in (many, resumed):
        assert [{k: v for k, v in r.items() if k != "elapsed_s"} for r in w.rows()] == strip
    with pytest.raises(KeyboardInterrupt):
        campaign.sweep(values, rules=rules, checkpoint=ckpt, progress=killed)
    with pytest.raises(CheckpointError, match="other settings"):
        campaign.sweep(values, rules=rules, seed=2, checkpoint=ckpt)


def test_a_receiver_model_of_the_users():
    # A front end with a 2 dB noise figure, modelled in the signal, and a receiver that undoes
    # a 30-degree rotation: the loss read at 1e-3 is that noise figure.
    from kvaro.synth import psk_in_noise

    def make_signal(value, truth, rng):
        return psk_in_noise(4, truth, value - 2.0, -20.0, 30.0, rng)

    def receive(x, value):
        return x * np.complex64(np.exp(-1j * np.pi / 6))

    w = campaign.sweep(
        [8, 9, 10, 11, 12, 13],
        rules=campaign.StopRules(target_errors=400, max_symbols=2 * 10**6),
        make_signal=make_signal,
        receive=receive,
        at_ber=1e-3,
    )
    assert all(abs(p.esn0_db - (p.value - 2.0)) < 0.3 for p in w.points)
    # Measured against the measured Es/N0 the chain is ideal; against the variable it is 2 dB off.
    assert abs(w.loss.loss_db) < 0.15
    assert all(p.ber.lo <= qpsk_ber(p.value - 2.0) <= p.ber.hi for p in w.points)


def test_command_writes_the_same_numbers_in_json_and_csv(tmp_path):
    out, table, fig = tmp_path / "w.json", tmp_path / "w.csv", tmp_path / "w.png"
    argv = ["sweep", "--esn0", "2:10:4", "--target-errors", 60, "--at-ber", 1e-2, "--claim", 1e-3]
    rc, text, err = run(argv + ["--json", out, "--csv", table, "--plot", fig])
    assert rc == 0, err
    doc = json.loads(out.read_text())
    rows = list(csv.DictReader(table.open()))
    assert [float(r["esn0_db"]) for r in rows] == [2.0, 6.0, 10.0]
    for r, p in zip(rows, doc["result"]["points"], strict=True):
        assert float(r["ber"]) == p["ber"]["p_hat"] and int(r["ser_errors"]) == p["ser"]["errors"] == 60
        assert r["stop"] == p["stop"] == "target_errors" and r["ber_estimator"] == p["ber"]["estimator"]
    assert doc["result"]["loss"]["at_ber"] == 0.01 and str(fig) in doc["figures"] and fig.stat().st_size > 0
    assert "implementation loss at BER 0.01" in text


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--esn0", "0:12"], "START:STOP:STEP"),
        (["--esn0", "0:12:1", "--prbs", "auto"], "name the PRBS to send"),
        (["--esn0", "0:12:1", "--min-symbols", "5", "--max-symbols", "4"], "min_symbols (5) exceeds"),
    ],
)
def test_command_refuses(argv, message):
    rc, _, err = run(["sweep", *argv])
    assert rc == 2 and message in err


def test_a_killed_sweep_resumes_to_the_same_table(tmp_path):
    import os
    import signal
    import subprocess
    import sys
    import time

    from conftest import OUTSIDE_CHECKOUT

    argv = ["sweep", "--esn0", "0:12:1", "--target-errors", "100000", "--max-symbols", "400000", "--quiet"]
    whole = tmp_path / "whole.csv"
    assert run(argv + ["--csv", whole])[0] == 0
    ckpt, out = tmp_path / "s.ckpt", tmp_path / "resumed.csv"
    cmd = [sys.executable, "-m", "kvaro", *argv, "--checkpoint", str(ckpt), "--csv", str(out)]
    proc = subprocess.Popen(cmd, cwd=OUTSIDE_CHECKOUT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if ckpt.exists() and len(json.loads(ckpt.read_text() or "{}").get("points", {})) >= 3:
            break
        time.sleep(0.01)
    assert proc.poll() is None, "the sweep ended before it could be killed"
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    held = len(json.loads(ckpt.read_text())["points"])
    assert 3 <= held < 13 and not out.exists()
    done = subprocess.run(cmd, cwd=OUTSIDE_CHECKOUT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    drop = {"elapsed_s"}
    a = [{k: v for k, v in r.items() if k not in drop} for r in csv.DictReader(whole.open())]
    b = [{k: v for k, v in r.items() if k not in drop} for r in csv.DictReader(out.open())]
    assert a == b and not ckpt.exists()
