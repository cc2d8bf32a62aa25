"""BER meter: alignment detection, scoring, snapshots and the Python type, end to end on
synthetic M-PSK captures against an independent hard-decision and Gray-code count."""

import ctypes
import math
import struct
import threading
import time

import ber_native as nat
import numpy as np
import pytest

from kvaro.ber import BerMeter

U64_MAX = 2**64 - 1


def reference_points(indices, m):
    theta0 = math.pi / 4 if m == 4 else 0.0
    return np.exp(1j * (2 * np.pi * np.asarray(indices, np.float64) / m + theta0))


def make_capture(m, truth_len, lag=0, rotation=0.0, esn0_db=None, rx_len=None, seed=0):
    """Truth indices and a capture with rx[i] = ref(truth[i + lag]) * e^(i rotation) + noise."""
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, m, truth_len).astype(np.uint8)
    rx_len = truth_len if rx_len is None else rx_len
    j = np.arange(rx_len) + lag
    inside = (j >= 0) & (j < truth_len)
    idx = np.where(inside, j, 0)
    sym = np.where(inside, truth[idx], rng.integers(0, m, rx_len))
    rx = reference_points(sym, m) * np.exp(1j * rotation)
    if esn0_db is not None:
        sigma = math.sqrt(10 ** (-esn0_db / 10) / 2)
        rx = rx + sigma * (rng.standard_normal(rx_len) + 1j * rng.standard_normal(rx_len))
    return truth, rx.astype(np.complex64)


POPCOUNT = np.array([bin(v).count("1") for v in range(256)])


def score_reference(rx, truth, m, lag, phase, t0, n_marker, period, occurrences, lo, hi):
    """(scored, errors, bit_errors, skipped) by the meter's rules, written independently."""
    theta0 = math.pi / 4 if m == 4 else 0.0
    end = min(hi, len(rx))
    if end <= lo:
        return 0, 0, 0, 0
    i = np.arange(lo, end, dtype=np.int64)
    j = i + lag
    valid = (j >= 0) & (j < len(truth))
    u = j - t0
    if period == 0:
        marker = (u >= 0) & (u < n_marker)
    else:
        uu = np.where(u >= 0, u, 0)
        marker = (u >= 0) & (uu // period < occurrences) & (uu % period < n_marker)
    scored = valid & ~marker
    x = (np.angle(rx[i[scored]].astype(np.complex128)) - (theta0 + phase)) * m / (2 * np.pi)
    k = (np.sign(x) * np.floor(np.abs(x) + 0.5)).astype(np.int64)
    d = k % m
    t = truth[j[scored]].astype(np.int64)

    def gray(v):
        return v ^ (v >> 1)

    bit_errors = int(POPCOUNT[gray(d) ^ gray(t)].sum())
    return int(scored.sum()), int((d != t).sum()), bit_errors, int(len(i) - scored.sum())


def score_reference_exact(rx, truth, m, lag, phase, t0, n_marker, period, occurrences, lo, hi):
    """The same rules in Python integers, for geometries beyond 64-bit signed arithmetic."""
    theta0 = math.pi / 4 if m == 4 else 0.0
    scored = errors = bit_errors = skipped = 0
    for i in range(lo, min(hi, len(rx))):
        j = i + lag
        u = j - t0
        in_marker = u >= 0 and (u < n_marker if period == 0 else (u // period < occurrences and u % period < n_marker))
        if j < 0 or j >= len(truth) or in_marker:
            skipped += 1
            continue
        z = complex(rx[i])
        x = (math.atan2(z.imag, z.real) - (theta0 + phase)) * m / (2 * math.pi)
        d = int(math.copysign(math.floor(abs(x) + 0.5), x)) % m
        t = int(truth[j])
        scored += 1
        errors += d != t
        bit_errors += bin((d ^ (d >> 1)) ^ (t ^ (t >> 1))).count("1")
    return scored, errors, bit_errors, skipped


def snapshot_counters(met):
    return struct.unpack("<6Q", met.get_state()[16:])


# ---------------------------------------------------------------------------------------
# Construction and the Python frame


def test_create_defaults_and_refusals():
    met = BerMeter(m=4, target_errors=0, conf=0)
    assert (met.m, met.target_errors, met.conf) == (4, 200, 0.99)
    assert BerMeter().m == 4 and BerMeter().target_errors == 200
    for kwargs in ({"m": 3}, {"conf": 1.0}, {"conf": -0.5}, {"conf": math.nan}, {"m": 16}):
        with pytest.raises(ValueError, match=r"^m must be 2, 4 or 8 and conf must lie in \(0, 1\)$"):
            BerMeter(**kwargs)


def test_lifecycle_and_destroyed_rule():
    met = BerMeter()
    assert met.destroy() is None and met.destroy() is None
    for action in (
        lambda: met.errors,
        lambda: met.align_ok,
        lambda: met.reset(),
        lambda: met.ser(),
        lambda: met.score(np.zeros(4, np.complex64)),
        lambda: met.set_state(b""),
    ):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            action()
    assert met.__exit__(None, None, None) is None and met.__enter__() is met
    with BerMeter(m=2) as inner:
        assert inner.m == 2
    with pytest.raises(RuntimeError, match="destroyed"):
        inner.m
    bare = BerMeter.__new__(BerMeter)
    with pytest.raises(RuntimeError, match="destroyed"):
        bare.symbols
    bare.__init__(m=8)
    assert bare.m == 8
    bare.__init__(m=2)  # a second __init__ replaces the handle
    assert bare.m == 2
    with pytest.raises(TypeError):

        class Sub(BerMeter):  # noqa: F841 - the type is final
            pass


def test_flags_are_ints():
    met = BerMeter()
    assert type(met.enough) is int and type(met.align_ok) is int and type(met.align_saturated) is int


def test_set_truth():
    met = BerMeter(m=4)
    assert met.set_truth(np.array([0, 3, 1, 2, 2, 0], np.uint8)) is None
    with pytest.raises(ValueError, match=r"^set_truth failed \(rc=-4\)$"):
        met.set_truth(np.array([9], np.uint8))
    with pytest.raises(ValueError, match=r"rc=-4"):
        met.set_truth(np.array([0, 1, 4], np.uint8))  # equal to m
    with pytest.raises(ValueError, match=r"rc=-4"):
        met.set_truth(np.zeros(0, np.uint8))
    with pytest.raises(TypeError):
        met.set_truth(np.array([1, 2], np.int64))  # unsafe cast refused by NumPy
    # The refused calls kept the first truth: never aligned, 6 symbols all inside the default marker.
    rx = reference_points([0, 3, 1, 2, 2, 0], 4).astype(np.complex64)
    assert met.score(rx, 0, 6) == 0 and met.skipped == 6
    met.set_truth([0, 1, 2, 3])  # a list converts


def test_score_with_hi_zero_scores_nothing():
    met = BerMeter()
    truth = (np.arange(64) % 2).astype(np.uint8)
    met.set_truth(truth)
    assert met.score((1 - 2 * truth.astype(np.float32)).astype(np.complex64)) == 0
    assert met.skipped == 0 and met.symbols == 0


# ---------------------------------------------------------------------------------------
# Alignment


def test_align_clean_capture():
    truth, rx = make_capture(4, 600, seed=1)
    met = BerMeter(m=4)
    met.set_truth(truth)
    assert met.align(rx, n_marker=64) == 1
    assert (met.lag, met.align_ok, met.align_occurrences, met.align_slips, met.align_saturated) == (0, 1, 1, 0, 0)
    assert abs(met.phase) < 1e-6
    assert met.align_margin_db > 0 and met.align_runner_db > 3
    assert met.align_stat > 0


def test_align_delay_and_rotation():
    truth, rx = make_capture(4, 600, lag=5, seed=2)
    met = BerMeter(m=4)
    met.set_truth(truth)
    assert met.align(rx, t0=100, n_marker=64) == 1 and met.lag == 5
    truth, rx = make_capture(4, 600, rotation=math.pi / 2, seed=3)
    met.set_truth(truth)
    assert met.align(rx, n_marker=64) == 1
    assert met.phase == pytest.approx(math.pi / 2, abs=1e-5)  # absolute rotation, not folded


@pytest.mark.parametrize("n_marker", [1, 5, 7])
def test_marker_shorter_than_eight_is_refused(n_marker):
    truth, rx = make_capture(4, 600, seed=4)
    met = BerMeter()
    met.set_truth(truth)
    assert met.align(rx, n_marker=n_marker) == 0
    assert met.align_margin_db == -math.inf and met.align_occurrences == 0 and met.align_ok == 0


def test_failure_record_through_native_detect():
    truth, rx = make_capture(4, 600, seed=4)
    for t0, n_marker in ((580, 64), (0, 601), (U64_MAX, 64), (0, U64_MAX), (U64_MAX, U64_MAX)):
        r = nat.ber_align_detect(nat.ptr(rx), len(rx), nat.ptr(truth), len(truth), 4, t0, n_marker, 0, 0.0, 0)
        assert (r.ok, r.lag, r.occurrences, r.threshold, r.margin_db) == (0, 0, 0, math.inf, -math.inf)
    zeros = np.zeros(600, np.complex64)
    r = nat.ber_align_detect(nat.ptr(zeros), 600, nat.ptr(truth), 600, 4, 0, 64, 0, 0.0, 0)
    assert r.ok == 0 and r.threshold == math.inf  # zero noise
    r = nat.ber_align_detect(None, 600, nat.ptr(truth), 600, 4, 0, 64, 0, 0.0, 0)
    assert r.threshold == math.inf


@pytest.mark.parametrize(
    "lag_span,true_lag,saturated,ok",
    [
        (50, 50, 1, 0),
        (50, 49, 0, 1),
        (50, -50, 1, 0),
        (0, 200, 1, 0),
        (0, 199, 0, 1),
        (5000, 1023, 1, 0),
        (2**31 - 1, 1022, 0, 1),
        (-7, -200, 1, 0),
    ],
)
def test_lag_search_edges(lag_span, true_lag, saturated, ok):
    truth, rx = make_capture(2, 4000, lag=true_lag, seed=6)
    met = BerMeter(m=2)
    met.set_truth(truth)
    assert met.align(rx, t0=1500, n_marker=256, lag_span=lag_span) == ok
    assert (met.lag, met.align_saturated, met.align_ok) == (true_lag, saturated, ok)
    assert met.align_margin_db > 0


def test_true_lag_outside_the_span_is_not_found():
    truth, rx = make_capture(4, 2000, lag=80, seed=7)
    met = BerMeter()
    met.set_truth(truth)
    assert met.align(rx, t0=500, n_marker=64, lag_span=40) == 0
    assert met.align_margin_db < 0


def test_periodic_marker_occurrences_and_slips():
    m, period, nm = 4, 300, 64
    truth, rx = make_capture(m, 3000, seed=8)
    met = BerMeter(m=m)
    met.set_truth(truth)
    assert met.align(rx, n_marker=nm, period=period, lag_span=20) == 1
    # (rx_len - lag_span - t0 - n_marker) // period + 1 occurrences; all usable at lag 0.
    assert met.align_occurrences == (3000 - 20 - 64) // 300 + 1 and met.align_slips == 0
    slipped = rx.copy()
    slipped[3 * period : 3 * period + nm] *= np.complex64(1j)  # one repeat rotated by pi/2
    assert met.align(slipped, n_marker=nm, period=period, lag_span=20) == 1
    assert met.align_slips == 1
    # A period shorter than the marker combines a single occurrence.
    met.align(rx, n_marker=nm, period=nm - 1, lag_span=20)
    assert met.align_occurrences == 1


def test_bpsk_slip_by_pi():
    truth, rx = make_capture(2, 2000, seed=9)
    rx[400:464] *= -1
    met = BerMeter(m=2)
    met.set_truth(truth)
    met.align(rx, n_marker=64, period=200, lag_span=10)
    assert met.align_slips == 1 and met.align_occurrences == 10


@pytest.mark.parametrize("pfa", [0.0, 1.0, math.nan, -3.0])
def test_pfa_outside_unit_interval_is_the_default(pfa):
    truth, rx = make_capture(4, 800, seed=10, esn0_db=3.0)
    ref = nat.ber_align_detect(nat.ptr(rx), 800, nat.ptr(truth), 800, 4, 0, 64, 0, 1e-6, 0)
    got = nat.ber_align_detect(nat.ptr(rx), 800, nat.ptr(truth), 800, 4, 0, 64, 0, pfa, 0)
    assert (got.threshold, got.stat, got.lag) == (ref.threshold, ref.stat, ref.lag)
    # The gate divides the whole-search pfa over the 401 lags searched.
    assert ref.threshold == nat.det_threshold_noncoherent(ref.occurrences, 1e-6 / 401)


def test_failed_alignment_replaces_the_stored_one():
    truth, rx = make_capture(4, 800, seed=11)
    met = BerMeter()
    met.set_truth(truth)
    assert met.align(rx, t0=100, n_marker=64) == 1
    assert met.align(rx, n_marker=4) == 0
    assert (met.align_ok, met.lag, met.phase, met.align_occurrences) == (0, 0, 0.0, 0)
    assert met.align_margin_db == -math.inf


@pytest.mark.parametrize(
    "t0,n_marker,period",
    [
        (U64_MAX, 0, 0),
        (0, U64_MAX, 0),
        (0, 64, U64_MAX),
        (2**63, 64, 2**63),
        (U64_MAX - 10, 64, 1),
        (100, 64, 64),
        (0, 2**32 + 64, 2**32 + 64),
    ],
)
def test_huge_geometry_is_safe(t0, n_marker, period):
    # Overflow-prone bounds: the result is the failure record or a detection, never a read
    # outside rx or the truth (the sanitizer run checks the latter).
    truth, rx = make_capture(4, 1000, seed=12)
    met = BerMeter()
    met.set_truth(truth)
    ok = met.align(rx, t0=t0, n_marker=n_marker, period=period, lag_span=1023)
    assert ok in (0, 1)
    met.score(rx, 0, 2**64 - 1)
    assert met.symbols + met.skipped == 1000


@pytest.mark.parametrize(
    "lag,t0,period,occ",
    [
        (-(2**31), 0, 0, 0),
        (2**31 - 1, 0, 0, 0),
        (-30, U64_MAX, 7, U64_MAX),
        (5, 2**63, 2**63, 3),
        (-999, 10, 1, U64_MAX),
        (3, 0, U64_MAX, 2),
    ],
)
def test_installed_alignment_with_extreme_values_scores_safely(lag, t0, period, occ):
    truth, rx = make_capture(8, 1000, seed=13)
    met = nat.ber_meter_create(8, 0, 0.0)
    try:
        assert nat.ber_meter_set_truth(met, nat.ptr(truth), len(truth)) == 0
        rec = nat.BerAlign(lag=lag, phase=0.0, occurrences=occ)
        nat.ber_meter_set_align(met, rec, t0, 16, period)
        got = nat.ber_meter_score(met, nat.ptr(rx), len(rx), 0, len(rx))
        ref = score_reference_exact(rx, truth, 8, lag, 0.0, t0, 16, period, occ, 0, len(rx))
        assert (
            got,
            nat.ber_meter_get_errors(met),
            nat.ber_meter_get_bit_errors(met),
            nat.ber_meter_get_skipped(met),
        ) == ref
    finally:
        nat.ber_meter_destroy(met)


def test_detect_leaves_the_meter_unchanged():
    truth, rx = make_capture(4, 800, lag=3, seed=14)
    met = nat.ber_meter_create(4, 0, 0.0)
    try:
        assert nat.ber_meter_detect(met, nat.ptr(rx), 800, 100, 64, 0, 0, 0.0).threshold == math.inf  # no truth
        nat.ber_meter_set_truth(met, nat.ptr(truth), 800)
        r = nat.ber_meter_detect(met, nat.ptr(rx), 800, 100, 64, 0, 0, 0.0)
        assert (r.ok, r.lag) == (1, 3)
        # Still never aligned: lag 0 and the default 256-symbol marker at 0.
        assert nat.ber_meter_score(met, nat.ptr(rx), 800, 0, 800) == 800 - 256
    finally:
        nat.ber_meter_destroy(met)


# ---------------------------------------------------------------------------------------
# Scoring


def test_score_clean_and_with_flipped_symbols():
    truth, rx = make_capture(4, 800, seed=15)
    met = BerMeter(m=4)
    met.set_truth(truth)
    assert met.align(rx, n_marker=64) == 1
    assert met.score(rx, 0, 800) == 736
    assert (met.errors, met.skipped, met.symbols, met.bits) == (0, 64, 736, 1472)
    met.reset()
    flipped = rx.copy()
    flipped[200:256:5] *= -1  # 12 symbols rotated by pi: 2 bit errors each under Gray QPSK
    assert met.score(flipped, hi=800) == 736
    assert (met.errors, met.symbols, met.bit_errors, met.bits) == (12, 736, 24, 1472)
    assert met.ser().lo == pytest.approx(0.0067, abs=5e-5)
    assert met.ber().lo == pytest.approx(0.0090, abs=5e-5)
    rec = met.ser()
    assert (rec.errors, rec.symbols) == (12, 736)
    assert len(tuple(rec)) == 7 and rec[0] == rec.p_hat


def test_reset_keeps_alignment_and_truth():
    truth, rx = make_capture(4, 400, lag=2, seed=16, rotation=0.2)
    met = BerMeter()
    met.set_truth(truth)
    met.align(rx, t0=100, n_marker=64)
    assert met.score(rx, 0, 400) == 400 - 64 - 2
    lag, phase = met.lag, met.phase
    met.reset()
    assert (met.errors, met.symbols, met.skipped) == (0, 0, 0)
    assert (met.lag, met.phase) == (lag, phase)
    assert met.score(rx, 0, 400) == 400 - 64 - 2


def test_score_of_a_fresh_meter_skips_the_default_marker():
    truth, rx = make_capture(4, 400, seed=17)
    met = BerMeter()
    met.set_truth(truth)
    assert met.score(rx, 0, 400) == 144 and met.skipped == 256 and met.errors == 0
    assert BerMeter().score(rx, 0, 400) == 0  # no truth: nothing counted


def test_symbols_outside_the_truth_are_skipped():
    truth, rx = make_capture(2, 500, lag=-20, rx_len=700, seed=18)
    met = BerMeter(m=2)
    met.set_truth(truth)
    assert met.align(rx, t0=100, n_marker=64) == 1 and met.lag == -20
    met.score(rx, 0, 700)
    # i + lag < 0 for i < 20, beyond the truth for i >= 520, marker for 120 <= i < 184.
    assert (met.skipped, met.symbols) == (20 + 180 + 64, 700 - 264)
    assert met.errors == 0


def test_occurrences_excluded_are_those_combined():
    truth, rx = make_capture(4, 1300, seed=19)
    met = BerMeter()
    met.set_truth(truth)
    # 900 received symbols hold (900 - 10 - 32) // 300 + 1 = 3 occurrences of period 300 with
    # lag_span 10; the truth has a 4th and 5th.
    assert met.align(rx[:900], n_marker=32, period=300, lag_span=10) == 1
    assert met.align_occurrences == 3
    met.score(rx, 0, 1300)
    assert met.skipped == 3 * 32 and met.symbols == 1300 - 96


def test_bursts_scored_counts_calls_that_scored():
    truth, rx = make_capture(4, 600, seed=20)
    met = BerMeter()
    met.set_truth(truth)
    met.align(rx, n_marker=64)
    met.score(rx, 0, 64)  # all marker: not a burst
    met.score(rx, 0, 600)
    met.score(rx, 100, 200)
    assert snapshot_counters(met)[5] == 2 + 0


@pytest.mark.parametrize(
    "decision,truth_index,bits", [(2, 0, 2), (4, 0, 2), (7, 0, 1), (1, 0, 1), (5, 0, 3), (6, 1, 1)]
)
def test_8psk_gray_bit_costs(decision, truth_index, bits):
    truth = np.full(300, truth_index, np.uint8)
    rx = np.full(300, reference_points([decision], 8)[0], np.complex64)
    met = BerMeter(m=8)
    met.set_truth(truth)
    assert met.score(rx, 0, 300) == 44
    assert (met.errors, met.bit_errors, met.bits) == (44, 44 * bits, 3 * 44)


def test_bpsk_bits_equal_symbols():
    truth, rx = make_capture(2, 500, seed=21, esn0_db=2.0)
    met = BerMeter(m=2)
    met.set_truth(truth)
    met.score(rx, 0, 500)
    assert met.bits == met.symbols and met.bit_errors == met.errors > 0


def test_enough_counts_symbol_errors():
    truth = np.zeros(600, np.uint8)
    rx = np.full(600, reference_points([1], 4)[0], np.complex64)  # every symbol one sector off
    met = BerMeter(m=4, target_errors=10)
    met.set_truth(truth)
    met.score(rx, 256, 265)
    assert (met.errors, met.enough) == (9, 0)
    met.score(rx, 265, 266)
    assert (met.errors, met.enough) == (10, 1)


def test_snapshot_round_trip_and_rejections():
    truth, rx = make_capture(4, 900, seed=22, esn0_db=4.0)
    a = BerMeter()
    a.set_truth(truth)
    a.align(rx, n_marker=64)
    a.score(rx, 0, 900)
    blob = a.get_state()
    assert a.state_bytes() == len(blob) == 64 and blob[:4] == b"BERM" and blob == a.get_state()
    b = BerMeter()
    assert b.set_state(blob) is None
    assert (b.errors, b.symbols, b.bit_errors, b.bits, b.skipped) == (
        a.errors,
        a.symbols,
        a.bit_errors,
        a.bits,
        a.skipped,
    )
    assert snapshot_counters(b) == snapshot_counters(a)
    bad = bytearray(blob)
    bad[4] = 2
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(bytes(bad))
    loose = bytearray(blob)
    loose[7] = 0xAA
    loose[12:16] = b"\x01\x02\x03\x04"
    c = BerMeter()
    c.set_state(bytes(loose))  # pad and reserved are not examined
    assert c.errors == a.errors
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        b.set_state("abc")
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        b.set_state(b"")
    frame_blob = b"FRMM" + blob[4:]
    with pytest.raises(ValueError, match="rejected"):
        b.set_state(frame_blob)


# ---------------------------------------------------------------------------------------
# End to end on noisy captures


@pytest.mark.parametrize(
    "m,esn0_db,lag,rotation",
    [
        (2, 4.0, 17, 2.5),
        (4, 7.0, -33, -1.1),
        (8, 12.0, 61, 0.4),
        (4, 9.0, 0, math.pi),
    ],
)
def test_end_to_end_against_reference(m, esn0_db, lag, rotation):
    n, period, nm, t0 = 6000, 1000, 128, 200
    truth, rx = make_capture(m, n + 200, lag=lag, rotation=rotation, esn0_db=esn0_db, rx_len=n, seed=m + abs(lag))
    met = BerMeter(m=m, target_errors=50)
    met.set_truth(truth)
    assert met.align(rx, t0=t0, n_marker=nm, period=period, lag_span=100) == 1
    assert met.lag == lag and met.align_slips == 0
    wrapped = (met.phase - rotation + math.pi) % (2 * math.pi) - math.pi
    assert abs(wrapped) < 0.1
    scored = met.score(rx, 0, n)
    ref = score_reference(rx, truth, m, met.lag, met.phase, t0, nm, period, met.align_occurrences, 0, n)
    assert (scored, met.errors, met.bit_errors, met.skipped) == ref
    assert met.errors > 0 and met.enough == (met.errors >= 50)
    assert met.bits == scored * int(math.log2(m))


def test_end_to_end_cycle_slip_rotates_the_rest():
    m, n, period, nm = 4, 5000, 500, 64
    truth, rx = make_capture(m, n, esn0_db=14.0, seed=30)
    rx[2 * period :] *= np.complex64(1j)  # a slip of one sector from the third repeat on
    met = BerMeter(m=m)
    met.set_truth(truth)
    assert met.align(rx, n_marker=nm, period=period, lag_span=50) == 1
    assert met.align_slips >= 1
    met.score(rx, 0, n)
    ref = score_reference(rx, truth, m, met.lag, met.phase, 0, nm, period, met.align_occurrences, 0, n)
    assert (met.symbols, met.errors, met.bit_errors, met.skipped) == ref
    assert met.errors > 0.5 * met.symbols * 0.5  # the slipped stretch is all wrong


def test_bpsk_rate_interval_covers_theory():
    esn0_db = 3.0
    truth, rx = make_capture(2, 200_000, esn0_db=esn0_db, seed=31)
    met = BerMeter(m=2, target_errors=2000)
    met.set_truth(truth)
    met.align(rx, n_marker=256)
    pos = 0
    while not met.enough and pos < len(rx):
        met.score(rx, pos, pos + 5000)
        pos += 5000
    rec = met.ser()
    theory = stats_q(math.sqrt(2 * 10 ** (esn0_db / 10)))
    assert rec.lo < theory < rec.hi
    assert rec.rel == pytest.approx(1 / math.sqrt(met.errors))


def stats_q(x):
    return 0.5 * math.erfc(x / math.sqrt(2))


def detect_reference(rx, truth, m, t0, n_marker, period, pfa, lag_span):
    """The lag scan of the alignment detector written out in numpy, for comparison."""
    from scipy import stats

    theta0 = math.pi / 4 if m == 4 else 0.0
    rx = rx.astype(np.complex128)
    span = min(lag_span if lag_span > 0 else 200, 1023)
    n_occ = 1
    if period and period >= n_marker and span < len(rx) and t0 + n_marker < len(rx) - span:
        n_occ = (len(rx) - span - t0 - n_marker) // period + 1
    lags = np.arange(-span, span + 1)
    energy = np.zeros(len(lags))
    count = np.zeros(len(lags), int)
    best = np.zeros(len(lags), complex)
    for k in range(n_occ):
        ts = t0 + k * period
        if ts + n_marker > len(truth):
            continue
        ref = np.exp(-1j * (truth[ts : ts + n_marker] * (2 * np.pi / m) + theta0))
        for li, lag in enumerate(lags):
            s = ts - lag
            if s < 0 or s + n_marker > len(rx):
                continue
            c = np.sum(rx[s : s + n_marker] * ref)
            if count[li] == 0 or abs(c) ** 2 > abs(best[li]) ** 2:
                best[li] = c
            energy[li] += abs(c) ** 2
            count[li] += 1
    usable = np.flatnonzero(count > 0)
    peak = usable[np.argmax(energy[usable])]
    off = usable[np.abs(usable - peak) > 3]
    noise = np.mean(energy[off] / count[off])
    n = count[peak]
    stat = math.sqrt(2 * energy[peak] / noise)
    threshold = math.sqrt(stats.chi2.isf(pfa / len(lags), 2 * n))
    return dict(
        lag=int(lags[peak]),
        stat=stat,
        threshold=threshold,
        occurrences=int(n),
        runner_db=10 * math.log10(energy[peak] / energy[off].max()),
        phase=float(np.angle(best[peak])),
    )


@pytest.mark.parametrize(
    "m,truth_len,rx_len,lag,t0,n_marker,period,lag_span,esn0_db",
    [
        (4, 600, 600, 0, 0, 64, 0, 0, None),  # windows of positive lags start before rx[0]
        (4, 400, 300, 3, 100, 64, 0, 200, 6.0),  # rx shorter than the search: windows past its end
        (2, 3000, 2500, -12, 40, 48, 400, 30, 0.0),  # periodic, noisy, negative lag
        (8, 1300, 2000, 25, 100, 100, 250, 60, 10.0),  # repeats beyond the truth's end
        (4, 5000, 5000, 7, 0, 32, 32, 15, -3.0),  # back-to-back repeats at low SNR
    ],
)
def test_detect_matches_a_brute_force_lag_scan(m, truth_len, rx_len, lag, t0, n_marker, period, lag_span, esn0_db):
    truth, rx = make_capture(
        m, truth_len, lag=lag, rotation=0.7, esn0_db=esn0_db, rx_len=rx_len, seed=truth_len + rx_len
    )
    got = nat.ber_align_detect(nat.ptr(rx), rx_len, nat.ptr(truth), truth_len, m, t0, n_marker, period, 1e-6, lag_span)
    ref = detect_reference(rx, truth, m, t0, n_marker, period, 1e-6, lag_span)
    assert (got.lag, got.occurrences) == (ref["lag"], ref["occurrences"])
    assert got.stat == pytest.approx(ref["stat"], rel=1e-9)
    assert got.threshold == pytest.approx(ref["threshold"], rel=1e-9)
    assert got.runner_db == pytest.approx(ref["runner_db"], rel=1e-9, abs=1e-9)
    assert got.phase == pytest.approx(ref["phase"], abs=1e-9)
    assert got.margin_db == pytest.approx(20 * math.log10(ref["stat"] / ref["threshold"]), abs=1e-9)


def decide_like_atan2(z, m, rotation):
    """The decision rule exactly as specified: atan2, the same operation order, halves away."""
    x = (math.atan2(float(z.imag), float(z.real)) - rotation) * m * 0.15915494309189535
    if not math.isfinite(x):
        return None  # unspecified integer; such samples are only checked for safety
    k = math.trunc(x)
    frac = x - k
    if abs(frac) >= 0.5:
        k += 1 if x > 0 else -1
    return k % m


def edge_samples(m, rotation, rng):
    """float32 samples on, next to and around the sector edges, plus zero, NaN and inf."""
    theta0 = math.pi / 4 if m == 4 else 0.0
    edges = theta0 + rotation + (np.arange(m) + 0.5) * 2 * np.pi / m
    offsets = np.r_[0.0, np.ravel([[d, -d] for d in (1e-12, 1e-9, 3e-8, 1e-7, 1e-6, 1e-3)])]
    ang = (edges[:, None] + offsets[None, :]).ravel()
    amp = rng.uniform(0.01, 100.0, ang.size)
    z = (amp * np.exp(1j * ang)).astype(np.complex64)
    # Nudge some by one float32 step in each component to land on both sides of the ray.
    nudged = z.view(np.float32).copy()
    nudged[::3] = np.nextafter(nudged[::3], np.float32(np.inf))
    special = np.array(
        [
            0,
            complex(-0.0, 0.0),
            complex(0.0, -0.0),
            1,
            -1,
            1j,
            -1j,
            1 + 1j,
            -1 - 1j,
            complex(math.inf, 0),
            complex(math.nan, 1),
            complex(1, math.nan),
            complex(-math.inf, math.inf),
            complex(3e38, 3e38),
            complex(1e-45, -1e-45),
        ],
        np.complex64,
    )
    random = (rng.standard_normal(2000) + 1j * rng.standard_normal(2000)).astype(np.complex64)
    return np.concatenate([z, nudged.view(np.complex64), special, random])


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("phase", [0.0, 0.123456789, -math.pi, math.pi / 8, 3.0, -15.9, 40.0, 1e300])
def test_decisions_equal_the_atan2_rule_everywhere(m, phase):
    rng = np.random.default_rng(m)
    samples = edge_samples(m, phase, rng)
    rotation = (math.pi / 4 if m == 4 else 0.0) + phase
    decided = [decide_like_atan2(z, m, rotation) for z in samples]
    defined = np.array([d is not None for d in decided])
    met = nat.ber_meter_create(m, 0, 0.0)
    try:
        for t in range(m):
            # Eight leading symbols are taken by the (never aligned) marker geometry installed here.
            for subset, check in ((samples[defined], True), (samples[~defined], False)):
                rx = np.concatenate([np.zeros(8, np.complex64), subset])
                truth = np.full(len(rx), t, np.uint8)
                nat.ber_meter_set_truth(met, nat.ptr(truth), len(truth))
                nat.ber_meter_set_align(met, nat.BerAlign(phase=phase), 0, 8, 0)
                before = nat.ber_meter_get_errors(met)
                assert nat.ber_meter_score(met, nat.ptr(rx), len(rx), 0, len(rx)) == len(subset)
                if check:
                    expected = sum(d != t for d in np.array(decided, dtype=object)[defined])
                    assert nat.ber_meter_get_errors(met) - before == expected
    finally:
        nat.ber_meter_destroy(met)


# ---------------------------------------------------------------------------------------
# Copy accessors and merging


def test_copy_accessors_read_back_what_was_installed():
    met = nat.ber_meter_create(8, 0, 0.0)
    try:
        geometry = [ctypes.c_size_t(7) for _ in range(3)]
        nat.ber_meter_get_geometry(met, *(ctypes.byref(g) for g in geometry))
        assert [g.value for g in geometry] == [0, 0, 0]  # never aligned: n_marker 0, not 256
        assert nat.ber_meter_get_truth(met, None, 0) == 0
        truth = (np.arange(10) * 3 % 8).astype(np.uint8)
        nat.ber_meter_set_truth(met, nat.ptr(truth), 10)
        out = np.full(6, 99, np.uint8)
        assert nat.ber_meter_get_truth(met, nat.ptr(out), 4) == 10
        assert list(out) == list(truth[:4]) + [99, 99]  # no byte past the capacity
        rec = nat.BerAlign(
            lag=-7,
            phase=0.5,
            stat=3.0,
            threshold=2.5,
            margin_db=1.6,
            runner_db=4.0,
            occurrences=3,
            slips=1,
            saturated=1,
            ok=0,
        )
        for install, n_marker in ((nat.ber_meter_set_align, 256), (nat.ber_meter_restore_align, 0)):
            install(met, rec, 3, 0, 9)
            nat.ber_meter_get_geometry(met, *(ctypes.byref(g) for g in geometry))
            assert [g.value for g in geometry] == [3, n_marker, 9]
            got = nat.ber_meter_get_align(met)
            assert [getattr(got, f) for f, _ in nat.BerAlign._fields_] == [getattr(rec, f) for f, _ in rec._fields_]
    finally:
        nat.ber_meter_destroy(met)


def _scored(m, truth, rx, lo, hi, conf=0.99, t0=100):
    met = BerMeter(m, 200, conf)
    met.set_truth(truth)
    met.align(rx, t0=t0, n_marker=64)
    met.score(rx, lo, hi)
    return met


def _counts(met):
    return met.errors, met.symbols, met.bit_errors, met.bits, met.skipped


@pytest.mark.parametrize("m,split", [(2, 1), (4, 640), (8, 1999)])
def test_merged_parts_count_as_one_meter(m, split):
    truth, rx = make_capture(m, 2000, lag=9, rotation=0.2, esn0_db=6.0, seed=31)
    whole = _scored(m, truth, rx, 0, 2000)
    a, b = _scored(m, truth, rx, 0, split), _scored(m, truth, rx, split, 2000)
    assert a.merge(b) is None
    ref = [
        sum(v)
        for v in zip(
            *(
                score_reference(rx, truth, m, whole.lag, whole.phase, 100, 64, 0, 1, lo, hi)
                for lo, hi in ((0, split), (split, 2000))
            ),
            strict=False,
        )
    ]
    assert (a.symbols, a.errors, a.bit_errors, a.skipped) == tuple(ref)
    assert _counts(a) == _counts(whole) and a.bits == a.symbols * int(math.log2(m))
    assert tuple(a.ser()) == tuple(whole.ser()) and tuple(a.ber()) == tuple(whole.ber())
    assert snapshot_counters(a)[5] == 1 + snapshot_counters(b)[5]  # the bursts add too


def test_parts_at_different_alignments_still_add_counts():
    truth, rx = make_capture(4, 1500, lag=4, rotation=0.1, esn0_db=5.0, seed=32)
    a = _scored(4, truth, rx, 0, 1500)
    b = _scored(4, truth, rx * np.complex64(1j), 0, 1500, t0=300)  # another rotation and marker
    expect = tuple(x + y for x, y in zip(_counts(a), _counts(b), strict=False))
    lag, phase = a.lag, a.phase
    a.merge(b)
    assert _counts(a) == expect and (a.lag, a.phase) == (lag, phase)  # the alignment stays a's own


def test_merge_refusals_change_nothing():
    truth, rx = make_capture(4, 900, seed=33, esn0_db=4.0)
    a = _scored(4, truth, rx, 0, 900)
    before = a.get_state()
    other_m = BerMeter(2)
    cases = [
        (a, ValueError, "^cannot merge a meter into itself"),
        (other_m, ValueError, r"^cannot merge meters of m = 4 and m = 2$"),
        (BerMeter(4, 100), ValueError, "target_errors 200 and 100"),
        (BerMeter(4, 200, 0.95), ValueError, "conf 0.99 and 0.95"),
        (42, TypeError, "^merge expects a ber.BerMeter, got int$"),
    ]
    for other, exc, message in cases:
        with pytest.raises(exc, match=message):
            a.merge(other)
    full = BerMeter()
    most = 2**63 - 3  # symbols whose bits (two each) and bit errors nearly fill 64 bits
    full.set_state(before[:16] + struct.pack("<6Q", most, most, 2 * most, 2 * most, U64_MAX - 5, 1))
    with pytest.raises(OverflowError, match="would pass 2\\*\\*64 - 1"):
        a.merge(full)
    gone = BerMeter()
    gone.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        a.merge(gone)
    assert a.get_state() == before
    # The core refuses the same, null included.
    h = nat.ber_meter_create(4, 0, 0.0)
    try:
        assert nat.ber_meter_merge(h, h) == -4 and nat.ber_meter_merge(h, None) == -4
    finally:
        nat.ber_meter_destroy(h)


@pytest.mark.threads
def test_cross_merges_on_two_threads_do_not_deadlock():
    """b is busy in a long align() (interpreter lock released) while a.merge(b) and b.merge(a)
    wait on two threads. Whichever merge gets b first, the other must still finish: the two
    locks are taken in one order for every pair, never self first."""
    truth, rx = make_capture(4, 24_000, seed=34)
    a, b = BerMeter(), BerMeter()
    b.set_truth(truth)
    for trial in range(8):
        busy = threading.Thread(target=b.align, args=(rx,), kwargs={"n_marker": 20_000, "lag_span": 1023})
        busy.start()
        time.sleep(0.005)
        merges = [threading.Thread(target=a.merge, args=(b,)), threading.Thread(target=b.merge, args=(a,))]
        for t in merges[:: 1 if trial % 2 else -1]:  # either merge first in the queue for b
            t.daemon = True
            t.start()
            time.sleep(0.002)
        for t in [busy] + merges:
            t.join(10)
        assert not any(t.is_alive() for t in [busy] + merges)
    assert a.get_state() == b.get_state() == BerMeter().get_state()
