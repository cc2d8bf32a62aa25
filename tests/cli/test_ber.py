"""kvaro ber as a BER tester: a PRBS found in either convention at any phase (also in GNU Radio's
own output), the run stopped exactly at its error target with the estimator named, sliced bits,
and the one-sided claim."""

import math
import shutil
import subprocess

import numpy as np
import pytest
from test_prbs import PATTERNS, shift_register

from .conftest import run, run_json


def register_bits(rng, name, count):
    """Bits of the pattern from an independent shift register at a random state."""
    stages, tap, inverted = PATTERNS[name]
    state = np.zeros(stages, int)
    while not state.any():
        state = rng.integers(0, 2, stages)
    return shift_register(stages, tap, inverted, count, state)


def qpsk_file(path, rng, bits, esn0_db, phase=1.1):
    """A raw cf32 recording of QPSK carrying the bits (two a symbol, as the Gray label)."""
    labels = bits.reshape(-1, 2) @ np.array([2, 1])
    sym = np.array([{0: 0, 1: 1, 3: 2, 2: 3}[v] for v in labels])
    sigma = math.sqrt(10 ** (-esn0_db / 10) / 2)
    noise = sigma * (rng.standard_normal(sym.size) + 1j * rng.standard_normal(sym.size))
    x = np.exp(1j * (np.pi / 2 * sym + np.pi / 4 + phase)) + noise
    x.astype(np.complex64).tofile(path)
    return x, sym


def raw(path):
    return [path, "--format", "cf32_le", "--rate", "1e6", "--mod", "qpsk"]


def test_the_reciprocal_form_is_found_and_the_other_named(rng, tmp_path):
    path = str(tmp_path / "r.cf32")
    qpsk_file(path, rng, register_bits(rng, "PRBS-15r", 2 * 30_000), 8.0)
    r = run_json(["ber", *raw(path), "--prbs", "15r"])["result"]
    assert r["aligned"] and r["pattern"] == "PRBS-15r" and r["stopped"] and r["ser"]["estimator"] == "(r-1)/(N-1)"
    assert run_json(["ber", *raw(path), "--prbs", "auto"])["result"]["pattern"] == "PRBS-15r"
    rc, _, err = run(["ber", *raw(path), "--prbs", "15"])
    assert rc == 1 and "no PRBS-15 at any phase" in err and "it holds PRBS-15r: pass --prbs 15r" in err


def test_a_run_stops_at_its_target_error_and_names_its_estimator(rng, tmp_path):
    path = str(tmp_path / "s.cf32")
    x, sym = qpsk_file(path, rng, register_bits(rng, "PRBS-23", 2 * 20_000), 6.0)
    rc, out, _ = run(["ber", *raw(path), "--prbs", "23", "--target-errors", "20"])
    assert rc == 0 and "(20 errors /" in out and "estimate (r-1)/(N-1))" in out
    r = run_json(["ber", *raw(path), "--prbs", "23", "--target-errors", "20"])["result"]
    decided = np.round((np.angle(x * np.exp(-1j * r["phase_rad"])) - np.pi / 4) * 2 / np.pi).astype(int) % 4
    wrong = np.flatnonzero(decided[r["unsynced"] :] != sym[r["unsynced"] :])
    assert r["stopped"] and (r["ser"]["errors"], r["ser"]["count"]) == (20, wrong[19] + 1)
    assert r["ser"]["p_hat"] == pytest.approx(19 / wrong[19])
    assert r["ber"]["estimator"] == "(r-1)/(N-1)*b/(k*r)"
    whole = run_json(["ber", *raw(path), "--prbs", "23", "--target-errors", "100000"])["result"]
    assert not whole["stopped"] and whole["ser"]["p_hat"] == whole["ser"]["errors"] / whole["ser"]["count"]
    assert whole["ser"]["estimator"] == "r/N" and whole["claim"] is None


@pytest.mark.parametrize("form", ["raw", "npy", "packed"])
def test_sliced_bits_are_scored_and_a_claim_is_judged(rng, tmp_path, form):
    bits = register_bits(rng, "PRBS-31", 200_000)
    bits[[5_000, 90_000]] ^= 1
    path = str(tmp_path / ("b.npy" if form == "npy" else "b.bin"))
    if form == "npy":
        np.save(path, bits.astype(np.int16))
    else:
        (np.packbits(bits) if form == "packed" else bits).tofile(path)
    argv = ["ber", "--bits", path, "--prbs", "auto", "--claim", "1e-4", "--claim-conf", "0.9"]
    argv += ["--packed"] if form == "packed" else []
    doc = run_json(argv)
    r = doc["result"]
    assert doc["recording"] is None and r["pattern"] == "PRBS-31" and r["m"] == 2
    assert (r["ber"]["errors"], r["ber"]["count"]) == (2, 200_000 - r["unsynced"]) and r["unsynced"] == 62
    assert r["esn0_db"] is None and r["ber"]["theory"] is None
    c = r["claim"]
    assert c["shown"] and c["upper"] <= 1e-4 and (c["limit"], c["conf"], c["errors"]) == (1e-4, 0.9, 2)
    strict = ["ber", "--bits", path, "--prbs", "auto", "--claim", "1e-5"] + argv[9:]
    rc, out, _ = run(strict)
    assert rc == 0 and "BER <= 1e-05 at 95 %: not shown" in out and "more symbols needed with no errors" in out


@pytest.mark.parametrize(
    "argv, message",
    [
        (["ber", "{raw}", "--mod", "qpsk", "--prbs", "15", "--marker", "0:64"], "a PRBS is found from its own bits"),
        (["ber", "{raw}", "--bits", "{raw}", "--prbs", "15"], "in place of a recording"),
        (["ber", "--bits", "{raw}", "--prbs", "15", "--mod", "qpsk"], "leave --mod qpsk out"),
        (["ber", "--bits", "{raw}", "--prbs", "15", "--checkpoint", "c"], "--checkpoint need a recording"),
        (["ber", "{raw}", "--mod", "qpsk", "--prbs", "15", "--packed"], "--packed describes --bits"),
        (["ber", "--prbs", "15"], "name the recording (FILE), or the sliced bits"),
        (["ber", "{raw}", "--prbs", "15"], "--mod is needed with a recording"),
        (["ber", "{raw}", "--mod", "qpsk", "--prbs", "16r"], "--prbs must be one of 7, 9, 11, 15, 20, 23, 31"),
        (["ber", "{raw}", "--mod", "qpsk", "--prbs", "15", "--claim", "2"], "--claim: 2 must lie in (0, 1)"),
    ],
)
def test_options_that_do_not_fit_a_ber_tester_run_say_what_to_pass(tmp_path, argv, message):
    path = str(tmp_path / "x.bin")
    np.zeros(10, np.uint8).tofile(path)
    rc, _, err = run([a.replace("{raw}", path) for a in argv])
    assert rc == 2 and message in err


def test_bits_that_are_not_bits_are_refused(tmp_path):
    path = str(tmp_path / "p.bin")
    np.array([0, 1, 255, 0], np.uint8).tofile(path)
    rc, _, err = run(["ber", "--bits", path, "--prbs", "7"])
    assert rc == 1 and "holds a byte of 255, not a bit" in err and "--packed" in err


GNU_RADIO = """
import sys
from gnuradio import blocks, digital, gr
tb = gr.top_block()
src = digital.glfsr_source_b(int(sys.argv[1]), True, 0, 1)
head = blocks.head(gr.sizeof_char, int(sys.argv[2]))
sink = blocks.file_sink(gr.sizeof_char, sys.argv[3])
tb.connect(src, head, sink)
tb.run()
"""


def _gnu_radio_python():
    python = shutil.which("python3", path="/usr/bin")
    if python is None:
        return None
    probe = subprocess.run([python, "-c", "from gnuradio import digital"], capture_output=True)
    return python if probe.returncode == 0 else None


@pytest.mark.parametrize("n, found", [(7, "PRBS-7r"), (15, "PRBS-15r"), (20, "PRBS-20"), (31, "PRBS-31r")])
def test_gnu_radios_prbs_is_found_in_its_own_bits(tmp_path, n, found):
    python = _gnu_radio_python()
    if python is None:
        pytest.skip("GNU Radio's Python bindings are not on this machine")
    path = str(tmp_path / f"glfsr{n}.bin")
    subprocess.run([python, "-c", GNU_RADIO, str(n), "50000", path], check=True, capture_output=True)
    r = run_json(["ber", "--bits", path, "--prbs", "auto"])["result"]
    assert r["pattern"] == found and r["ber"]["errors"] == 0 and r["symbols"] == 50_000 - r["unsynced"]
