"""Link theory, settling and lock helpers and the self-referenced EVM, against closed forms,
scipy and brute-force references."""

import math

import ber_native as nat
import numpy as np
import pytest
from scipy import integrate, stats

from kvaro import ber

ESN0 = [1e-3, 0.1, 0.5, 1.0, 3.0, 10.0, 31.6, 100.0]


@pytest.mark.parametrize("x", [-3.0, -0.5, 0.0, 0.7, 2.0, 5.0, 12.0, 30.0])
def test_qfunc_is_the_gaussian_tail(x):
    assert nat.ber_qfunc(x) == pytest.approx(stats.norm.sf(x), rel=1e-13)


@pytest.mark.parametrize("esn0", ESN0)
def test_theory_closed_forms(esn0):
    q = stats.norm.sf
    assert ber.ber_theory_ser(2, esn0) == pytest.approx(q(math.sqrt(2 * esn0)), rel=1e-12)
    assert ber.ber_theory_ser(4, esn0) == pytest.approx(2 * q(math.sqrt(esn0)), rel=1e-12)
    ser8 = 2 * q(math.sqrt(2 * esn0) * math.sin(math.pi / 8))
    assert ber.ber_theory_ser(8, esn0) == pytest.approx(ser8, rel=1e-12)
    # Gray QPSK is BPSK per bit at Eb = Es/2; 8PSK spreads one symbol error over 3 bits.
    assert ber.ber_theory_ber(2, esn0) == ber.ber_theory_ser(2, esn0)
    assert ber.ber_theory_ber(4, esn0) == pytest.approx(q(math.sqrt(esn0)), rel=1e-12)
    assert ber.ber_theory_ber(8, esn0) == pytest.approx(ser8 / 3, rel=1e-12)


def test_theory_edges():
    assert ber.ber_theory_ser(2, 0) == 0.5
    assert ber.ber_theory_ser(4, 0) == 0.75
    assert ber.ber_theory_ser(8, 0) == 0.875
    assert ber.ber_theory_ser(4, -3) == 0.75
    assert ber.ber_theory_ser(4, 0.1) == pytest.approx(0.75183, abs=1e-5)  # the bound is not clamped
    assert ber.ber_theory_ber(4, 10) == pytest.approx(7.827e-4, rel=1e-4)
    assert ber.ber_theory_ber(8, 10) == pytest.approx(0.0290017, rel=1e-6)
    assert ber.ber_theory_ber(8, 0) == pytest.approx(0.875 / 3, rel=1e-15)
    assert math.isnan(ber.ber_theory_ber(4, -1))
    # Orders outside the table count one bit per symbol; up to 4 they take the BPSK form.
    assert ber.ber_theory_ber(3, 2.0) == ber.ber_theory_ber(2, 2.0)
    assert ber.ber_theory_ber(16, 2.0) == ber.ber_theory_ser(16, 2.0)


@pytest.mark.parametrize("m,target,expected", [(4, 1e-3, 10.3453), (2, 1e-3, 6.7895), (8, 1e-3, 15.6782)])
def test_esn0_for_ser_inverts_the_theory(m, target, expected):
    db = ber.ber_esn0_db_for_ser(m, target)
    assert db == pytest.approx(expected, abs=1e-4)
    assert ber.ber_theory_ser(m, 10 ** (db / 10)) == pytest.approx(target, rel=1e-13)


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("target", [0.3, 0.05, 1e-6, 1e-12])
def test_esn0_for_ser_round_trip(m, target):
    db = ber.ber_esn0_db_for_ser(m, target)
    assert -10 < db < 40
    assert ber.ber_theory_ser(m, 10 ** (db / 10)) == pytest.approx(target, rel=1e-11)


@pytest.mark.parametrize(
    "m,ser,expected",
    [
        (4, 0.0, -10.0),
        (4, -1.0, -10.0),
        (4, math.nan, -10.0),
        (4, 0.8, -10.0),
    ],
)
def test_esn0_for_ser_limits(m, ser, expected):
    assert ber.ber_esn0_db_for_ser(m, ser) == expected


@pytest.mark.parametrize("m", [2, 4, 8, 16])
def test_evm_floor_is_the_mean_error_over_a_sector(m):
    half = math.pi / m
    mean, _ = integrate.quad(lambda t: 2 - 2 * math.cos(t), -half, half)
    assert ber.ber_evm_scatter_floor_db(m) == pytest.approx(10 * math.log10(mean / (2 * half)), abs=1e-12)


def test_evm_floor_values():
    assert ber.ber_evm_scatter_floor_db(2) == pytest.approx(-1.3861, abs=1e-4)
    assert ber.ber_evm_scatter_floor_db(4) == pytest.approx(-7.0035, abs=1e-4)
    assert ber.ber_evm_scatter_floor_db(8) == pytest.approx(-12.9235, abs=1e-4)
    assert ber.ber_evm_scatter_floor_db(1) == ber.ber_evm_scatter_floor_db(0) == ber.ber_evm_scatter_floor_db(2)


@pytest.mark.parametrize(
    "args,expected",
    [
        ((0.01, 0.02), 1500),
        ((0.005, 0.0), 2000),
        ((0.0, 0.0), 0),
        ((-1.0, math.nan), 0),
        ((0.3, 0.3), 66),
    ],
)
def test_settle_syms(args, expected):
    assert ber.ber_settle_syms(*args) == expected


@pytest.mark.parametrize("bn", [1e-300, 5e-324])
def test_settle_syms_saturates_instead_of_overflowing(bn):
    assert ber.ber_settle_syms(bn, 0.01) == 2**64 - 1


@pytest.mark.parametrize(
    "args,expected",
    [
        ((2000, -1, -1), 2000),
        ((2000, 2525, 415), 2525),
        ((0, -1, 300), 300),
        ((2000,), 2000),
        ((10, 0, 0), 10),
        ((5, 7, 9), 9),
    ],
)
def test_settle_from(args, expected):
    assert ber.ber_settle_from(*args) == expected


def lock_reference(flags, sustain=200, min_frac=0.9):
    """First start with a high run of `sustain` and the rest at least min_frac high."""
    flags = np.asarray(flags, bool)
    n = len(flags)
    if n == 0 or not flags.any():
        return -1
    for i in range(n):
        if n - i < sustain:
            return -1
        run = 0
        while i + run < n and flags[i + run]:
            run += 1
        if run >= sustain and flags[i:].sum() / (n - i) >= min_frac:
            return i
    return -1


def test_lock_symbol_stated_cases():
    assert ber.ber_lock_symbol(np.zeros(1000, np.uint8)) == -1
    assert ber.ber_lock_symbol(np.zeros(0, np.uint8)) == -1
    assert ber.ber_lock_symbol(np.ones(150, np.uint8)) == -1  # every tail shorter than sustain
    assert ber.ber_lock_symbol(np.r_[np.zeros(10), np.ones(1000)].astype(np.uint8), 200, 0.9) == 10
    rng = np.random.default_rng(5)
    flags = np.zeros(3000, np.uint8)
    flags[100:400] = 1
    flags[400:] = rng.random(2600) < 0.97
    flags[2500:2510] = 0  # a late dip splits the final run
    assert ber.ber_lock_symbol(flags) == 100


@pytest.mark.parametrize("seed", range(6))
def test_lock_symbol_matches_reference(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(50, 900))
    flags = np.zeros(n, np.uint8)
    start = int(rng.integers(0, n))
    p_high = rng.uniform(0.8, 1.0)
    flags[start:] = rng.random(n - start) < p_high
    flags[rng.integers(0, n, 3)] = 7  # any non-zero byte is high
    sustain = int(rng.integers(1, 60))
    min_frac = float(rng.uniform(0.5, 0.99))
    assert ber.ber_lock_symbol(flags, sustain, min_frac) == lock_reference(flags != 0, sustain, min_frac)


def test_lock_symbol_defaults():
    flags = np.r_[np.zeros(30), np.ones(250)].astype(np.uint8)
    assert ber.ber_lock_symbol(flags, 0, 0.0) == ber.ber_lock_symbol(flags, 200, 0.9) == 30
    assert ber.ber_lock_symbol(flags.astype(bool)) == 30  # booleans convert safely


def qpsk(indices, m=4):
    theta0 = math.pi / 4 if m == 4 else 0.0
    return np.exp(1j * (2 * np.pi * np.asarray(indices) / m + theta0)).astype(np.complex64)


def evm_reference(rx, m):
    z = rx.astype(np.complex128)
    rms = math.sqrt(np.mean(np.abs(z) ** 2))
    phi = np.angle(np.sum(z**m)) / m
    w = z * np.exp(-1j * phi) / rms
    k = np.round(m * np.angle(w) / (2 * np.pi))
    return 10 * math.log10(np.mean(np.abs(w - np.exp(2j * np.pi * k / m)) ** 2))


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("esn0_db", [15.0, 20.0, 30.0])
def test_evm_matches_reference_and_reads_minus_esn0(m, esn0_db):
    rng = np.random.default_rng(int(esn0_db) + m)
    n = 4000
    sigma = math.sqrt(10 ** (-esn0_db / 10) / 2)
    rx = qpsk(rng.integers(0, m, n), m) * np.exp(1j * 0.3)
    rx = (rx + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    got = ber.ber_evm_db(rx, 0, n, m)
    assert got == pytest.approx(evm_reference(rx, m), abs=1e-9)
    assert got == pytest.approx(-esn0_db, abs=0.6)


def test_evm_window_rules():
    rx = qpsk(np.arange(100) % 4)
    noisy = rx + np.complex64(0.05)
    assert ber.ber_evm_db(rx) == 0.0  # default hi = 0 measures nothing
    assert ber.ber_evm_db(noisy, 50, 50) == 0.0
    assert ber.ber_evm_db(noisy, 60, 40) == 0.0
    assert ber.ber_evm_db(noisy, 0, 19) == 0.0
    assert ber.ber_evm_db(noisy, 0, 20) != 0.0
    assert ber.ber_evm_db(noisy, 80, 10**6) == ber.ber_evm_db(noisy, 80, 100)  # hi clamps to n
    assert ber.ber_evm_db(np.zeros(64, np.complex64), 0, 64) == 0.0
    assert ber.ber_evm_db(noisy[:30], 0, 30, m=1) == ber.ber_evm_db(noisy[:30], 0, 30, m=2)


def test_evm_of_a_clean_stream_is_the_rounding_floor():
    got = ber.ber_evm_db(qpsk(np.arange(400) % 4), 0, 400)
    assert got == -120.0 or got < -100.0


def test_evm_refuses_an_unsafe_cast():
    with pytest.raises(TypeError):
        ber.ber_evm_db(np.zeros(40, np.complex128), 0, 40)
