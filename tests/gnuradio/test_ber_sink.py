"""kvaro.gnuradio.ber_sink in a flowgraph: counts exactly those of kvaro.measure.ber, and of a
numpy count of the decisions."""

import math

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import numpy as np
import pytest
from flowgraph import complex_noise, run_flowgraph

import kvaro.gnuradio as kg
from kvaro import measure, prbs
from kvaro.gnuradio.ber_sink import bits_to_points

THETA0 = {2: 0.0, 4: math.pi / 4, 8: 0.0}


def points(symbols, m):
    return np.exp(1j * (2 * np.pi / m * symbols + THETA0[m])).astype(np.complex64)


def numpy_counts(rx, truth, m, lag, phase, skip):
    """Symbol and Gray-coded bit errors of nearest-point decisions, rx symbol i against truth
    symbol i + lag, the symbols at rx indices in ``skip`` left out."""
    angle = np.angle(rx * np.exp(-1j * phase)) - THETA0[m]
    dec = np.round(angle / (2 * np.pi / m)).astype(np.int64) % m
    idx = np.arange(rx.size)
    keep = (idx + lag >= 0) & (idx + lag < truth.size) & ~np.isin(idx, skip)
    d, t = dec[keep], truth[idx[keep] + lag].astype(np.int64)
    gray = lambda v: v ^ (v >> 1)  # noqa: E731
    bit_errors = sum(bin(int(v)).count("1") for v in gray(d) ^ gray(t))
    return int(np.sum(d != t)), int(bit_errors), int(keep.sum())


def report_keys(msg):
    return {k: v for k, v in msg.items() if k not in ("event", "label", "estimator")}


@pytest.mark.parametrize("modulation, m, sigma", [("bpsk", 2, 0.5), ("qpsk", 4, 0.35), ("8psk", 8, 0.15)])
def test_reports_equal_measure_and_the_decisions(rng, modulation, m, sigma):
    n = 60_000
    truth = prbs.symbols("PRBS-15", m, n)
    rx = points(truth, m) * np.complex64(np.exp(0.3j)) + complex_noise(rng, n, sigma)
    blk = kg.ber_sink("PRBS-15", modulation, report_every=10_000, label="link")
    run = run_flowgraph(blk, [rx], port="ber")
    assert [msg["event"] for msg in run.published()] == ["interval"] * 6
    for k, msg in enumerate(run.published(), 1):
        assert report_keys(msg) == measure.ber(rx[: k * 10_000], "PRBS-15", modulation).to_dict()
        assert msg["label"] == "link" and "Gamma" in msg["estimator"]
    res = blk.result()
    assert res == measure.ber(rx, "PRBS-15", modulation)
    # A PRBS is found from its own bits: the symbols before its sync are not scored.
    errors, bit_errors, count = numpy_counts(rx, truth, m, res.lag, res.phase, np.arange(res.unsynced))
    assert res.ser.errors > 0
    assert (res.ser.errors, res.ser.count, res.ber.errors) == (errors, count, bit_errors)
    assert res.ser.lo < res.ser.p_hat < res.ser.hi


def test_bits_with_flips_count_each_flip(rng):
    bits = prbs.bits("PRBS-9", 40_000).astype(np.uint8)
    flips = np.sort(rng.choice(np.arange(1_000, 40_000), 37, replace=False))
    rx = bits.copy()
    rx[flips] ^= 1
    blk = kg.ber_sink("PRBS-9", "bpsk", items="bits", report_every=0)
    run = run_flowgraph(blk, [rx], port="ber")
    assert run.published() == []  # reports come only when the block stops
    res = blk.result()
    assert (res.ber.errors, res.ser.errors, res.lag) == (37, 37, 0)
    assert res == measure.ber(bits_to_points(rx), "PRBS-9", "bpsk")


def test_truth_array_and_late_start(rng):
    m, n = 4, 30_000
    truth = rng.integers(0, m, n)
    rx = points(truth[7:], m) + complex_noise(rng, n - 7, 0.3)  # the capture starts 7 symbols late
    blk = kg.ber_sink(truth, "qpsk", report_every=0, n_marker=128)
    run_flowgraph(blk, [rx])
    res = blk.result()
    assert res.aligned and res.lag == 7
    assert res == measure.ber(rx, truth, "qpsk", n_marker=128)


def test_state_survives_stop_and_start(rng):
    n, cut = 50_000, 23_457
    truth = prbs.symbols("PRBS-15", 4, n)
    rx = points(truth, 4) + complex_noise(rng, n, 0.35)
    blk = kg.ber_sink("PRBS-15", "qpsk", report_every=10_000)
    run = run_flowgraph(blk, [rx[:cut], rx[cut:]], port="ber")
    events = [msg["event"] for msg in run.messages]
    assert events[:6] == ["interval", "interval", "stop", "interval", "interval", "interval"]
    assert events[6:] in ([], ["stop"])
    stop = run.messages[2]  # published as the first run stopped, delivered as the second ran
    assert report_keys(stop) == measure.ber(rx[:cut], "PRBS-15", "qpsk").to_dict()
    intervals = [m for m in run.messages if m["event"] == "interval"]
    for k, msg in enumerate(intervals, 1):
        assert report_keys(msg) == measure.ber(rx[: k * 10_000], "PRBS-15", "qpsk").to_dict()
    assert blk.result() == measure.ber(rx, "PRBS-15", "qpsk")


def test_stop_at_target_errors(rng):
    n = 80_000
    rx = points(prbs.symbols("PRBS-15", 4, n), 4) + complex_noise(rng, n, 0.4)
    blk = kg.ber_sink("PRBS-15", "qpsk", target_errors=50, stop=True, report_every=0)
    run_flowgraph(blk, [rx])
    res = blk.result()
    assert res.stopped and res.enough and res.symbols < n - 1_000
    assert res == measure.ber(rx, "PRBS-15", "qpsk", target_errors=50, stop=True)


def test_a_byte_that_is_no_bit_ends_the_flowgraph_saying_why():
    rx = np.zeros(20_000, np.uint8)
    rx[12_345] = 7
    blk = kg.ber_sink("PRBS-9", "bpsk", items="bits", report_every=1_000)
    run = run_flowgraph(blk, [rx], port="ber")
    assert "value 7" in blk.error and "packed_to_unpacked" in blk.error
    assert [m for m in run.messages if m["event"] == "error"] == [{"event": "error", "label": "", "error": blk.error}]


@pytest.mark.parametrize(
    "kwargs, words",
    [
        (dict(items="soft"), "items"),
        (dict(items="bits", modulation="qpsk"), "BPSK"),
        (dict(report_every=-1), "report_every"),
        (dict(truth="PRBS-8"), "PRBS"),
        (dict(modulation="16qam"), "modulation"),
    ],
)
def test_refused_arguments(kwargs, words):
    with pytest.raises(ValueError, match=words):
        kg.ber_sink(**kwargs)
