"""Marcum Q, the incomplete-gamma kernel, the thresholds and the exact error-rate interval,
against scipy.stats / scipy.special."""

import math

import ber_native as nat
import pytest
from conftest import load_data
from scipy import special, stats

from kvaro.ber import BerMeter

REFERENCES = load_data("reference_values.json")
UNCHANGED = load_data("unchanged_values.json")

ORDERS = [1, 2, 3, 5, 10, 20, 50]
NONCENTRALITIES = [1e-3, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 40.0]
THRESHOLDS = [0.05, 0.5, 1.0, 2.0, 3.0, 5.0, 8.0, 10.0, 15.0, 20.0, 30.0, 45.0]


@pytest.mark.parametrize("M", ORDERS)
def test_marcum_q_matches_noncentral_chi2(M):
    # Q_M(a, b) = P(chi'^2 with 2M dof and non-centrality a^2 > b^2); scipy's own tail loses
    # digits below 1e-60, where the stored references take over.
    checked = 0
    for a in NONCENTRALITIES:
        for b in THRESHOLDS:
            ref = stats.ncx2.sf(b * b, 2 * M, a * a)
            if not 1e-60 < ref < 1.0:
                continue
            assert nat.marcum_q(M, a, b) == pytest.approx(ref, rel=1e-9, abs=0), (M, a, b)
            checked += 1
    assert checked >= 20  # the grid must not filter itself away


@pytest.mark.parametrize("M", ORDERS)
@pytest.mark.parametrize("x", [1e-3, 0.3, 1.0, 4.0, 12.5, 40.0, 120.0])
def test_zero_signal_is_the_upper_incomplete_gamma(M, x):
    ref = special.gammaincc(M, x)
    got = nat.marcum_q(M, 0.0, math.sqrt(2 * x))
    if ref > 1e-200:
        assert got == pytest.approx(ref, rel=1e-12)


@pytest.mark.parametrize("x", [0.1, 1.0, 3.0, 10.0, 50.0])
def test_gamma_kernel_closed_forms(x):
    b = math.sqrt(2 * x)
    assert nat.marcum_q(1, 0.0, b) == pytest.approx(math.exp(-x), rel=1e-15)
    assert nat.marcum_q(2, 0.0, b) == pytest.approx((1 + x) * math.exp(-x), rel=1e-15)


@pytest.mark.parametrize("M,a,b,ref", REFERENCES["marcum_q"])
def test_marcum_q_against_high_precision_references(M, a, b, ref):
    # Deep tails far above the non-centrality, large non-centralities and orders.
    assert nat.marcum_q(M, a, b) == pytest.approx(float(ref), rel=1e-9, abs=0)


@pytest.mark.parametrize("M,b,ref", REFERENCES["upper_gamma"])
def test_large_order_incomplete_gamma_against_references(M, b, ref):
    # Orders from 1500 to 2^31 - 1, across the transition x = M and into both tails.
    assert nat.marcum_q(M, 0.0, b) == pytest.approx(float(ref), rel=1e-9, abs=0)


def test_marcum_q_stated_values_and_exits():
    assert nat.marcum_q(1, 1, 1) == pytest.approx(0.7328798, abs=1e-7)
    assert nat.marcum_q(1, 0, 2) == pytest.approx(math.exp(-2), rel=1e-15)
    assert nat.marcum_q(2, 2, 3) == pytest.approx(0.352698, abs=1e-6)
    assert nat.marcum_q(1, 40, 30) == 1.0  # far below the non-centrality: early exit
    for M in (1, 4, 9):
        assert nat.marcum_q(M, 3.0, 0.0) == 1.0
        assert nat.marcum_q(M, 3.0, -1.0) == 1.0


@pytest.mark.parametrize(
    "args",
    [
        (1, math.nan, 2.0),
        (1, 2.0, math.nan),
        (3, math.inf, math.inf),
        (1, 1e6, 1e6),
        (1, 1e300, 1e300),
    ],
)
def test_marcum_q_outside_its_domain_is_nan(args):
    # NaN arguments and non-centralities beyond the series' integer range have no value here;
    # the answer must come back (no hang, no undefined conversion).
    assert math.isnan(nat.marcum_q(*args))


def test_marcum_q_infinite_noncentrality_below_threshold_is_one():
    assert nat.marcum_q(2, math.inf, 5.0) == 1.0


def test_lgamma():
    for x in (0.5, 1.0, 3.7, 20.0, 170.5, -2.5):
        assert nat.kv_lgamma(x) == pytest.approx(special.gammaln(x) if x > 0 else math.lgamma(x), rel=1e-14)


def test_thresholds():
    assert nat.det_threshold(1e-6) == pytest.approx(5.2565218, abs=1e-7)
    assert nat.det_threshold(1.0) == 0.0
    assert math.isinf(nat.det_threshold(0.0))
    assert nat.det_threshold_noncoherent(4, 1e-6) == pytest.approx(6.5345936, abs=1e-7)
    for p in (1e-9, 1e-3, 0.3, 0.999):
        # One look: the closed form, bit for bit.
        assert nat.det_threshold_noncoherent(1, p) == nat.det_threshold(p)


@pytest.mark.parametrize("n", [2, 3, 8, 40, 300])
@pytest.mark.parametrize("pfa", [1e-9, 1e-6, 1e-3, 0.05, 0.5, 0.995])
def test_noncoherent_threshold_is_a_chi2_quantile(n, pfa):
    t = nat.det_threshold_noncoherent(n, pfa)
    assert t * t == pytest.approx(stats.chi2.isf(pfa, 2 * n), rel=1e-10)


@pytest.mark.parametrize("pfa", [math.nan, -0.5, 0.0, 1.0, 2.0])
def test_noncoherent_threshold_terminates_for_any_probability(pfa):
    nat.det_threshold_noncoherent(5, pfa)


CASES = [
    (1, 1000),
    (2, 7),
    (8, 20000),
    (12, 736),
    (24, 1472),
    (4, 20),
    (5, 50),
    (100, 10000),
    (1000, 10**7),
    (3, 1),
    (50, 40),
]


@pytest.mark.parametrize("r,n", CASES)
@pytest.mark.parametrize("conf", [0.9, 0.95, 0.99, 0.999])
def test_interval_limits_are_gamma_quantiles(r, n, conf):
    iv = nat.ber_confidence(r, n, conf)
    alpha = 1 - conf
    assert iv.lo == pytest.approx(min(stats.gamma.ppf(alpha / 2, r) / n, 1.0), rel=1e-10, abs=0)
    assert iv.hi == pytest.approx(min(stats.gamma.isf(alpha / 2, r) / n, 1.0), rel=1e-10, abs=0)
    assert iv.rel == pytest.approx(1 / math.sqrt(r), rel=1e-15)
    assert iv.conf == conf
    assert (iv.errors, iv.symbols) == (r, n)
    expected_p = r / n if r == 1 or n == 1 else (r - 1) / (n - 1)
    assert iv.p_hat == pytest.approx(expected_p, rel=1e-15)


@pytest.mark.parametrize("r,conf,lower,upper", REFERENCES["gamma_interval"])
def test_interval_limits_for_any_error_count(r, conf, lower, upper):
    # Error counts up to 2^31 - 1 and confidence levels up to 1 - 1e-9, against the Gamma
    # quantiles at (1 - conf)/2 (the lower one of the lower tail).
    n = 10**12
    iv = nat.ber_confidence(r, n, conf)
    assert iv.lo == pytest.approx(float(lower) / n, rel=1e-10, abs=0)
    assert iv.hi == pytest.approx(float(upper) / n, rel=1e-10, abs=0)
    if r > 1:
        assert iv.lo < iv.p_hat < iv.hi


@pytest.mark.parametrize(
    "r,n,lo",
    [
        (95, 117, stats.gamma.ppf(0.005, 95) / 117),
        (117, 117, stats.gamma.ppf(0.005, 117) / 117),
        (3, 4, stats.gamma.ppf(0.005, 3) / 4),
        (0, 1, 0.0),
        (0, 4, 0.0),
        (7, 0, 0.0),
        (300, 2, 1.0),
    ],
)
def test_interval_lies_within_zero_and_one(r, n, lo):
    # A rate cannot exceed 1: the upper limit stops there, and with more errors than trials
    # (not a valid count) the lower limit does too.
    iv = nat.ber_confidence(r, n, 0.99)
    assert iv.hi == 1.0
    assert iv.lo == pytest.approx(lo, rel=1e-10, abs=0)
    with BerMeter() as met:
        assert tuple(met.interval(r, n))[1:3] == (iv.lo, iv.hi)


def test_interval_stated_values():
    iv = nat.ber_confidence(8, 20000, 0.99)
    assert (iv.p_hat, iv.lo, iv.hi) == pytest.approx((7 / 19999, 0.000128555, 0.000856680), rel=1e-5)
    assert nat.ber_confidence(12, 736, 0.99).lo == pytest.approx(0.0067162, rel=1e-4)
    assert nat.ber_confidence(12, 736, 0.99).hi == pytest.approx(0.030950, rel=1e-4)
    assert nat.ber_confidence(24, 1472, 0.99).lo == pytest.approx(0.0090050, rel=1e-4)
    iv = nat.ber_confidence(4, 20, 0.99)
    assert iv.lo == pytest.approx(0.03361, rel=1e-3) and iv.hi == pytest.approx(0.54887, rel=1e-4)
    assert nat.ber_confidence(5, 50, 0.99).hi == pytest.approx(0.25188, rel=1e-4)
    iv = nat.ber_confidence(100, 10000, 0.9)
    assert (iv.lo, iv.hi) == pytest.approx((0.0084139, 0.0116997), rel=1e-4)
    iv = nat.ber_confidence(1, 1000, 0.99)
    assert iv.p_hat == 0.001
    assert iv.lo == pytest.approx(-math.log(0.995) / 1000, rel=1e-12)
    assert iv.hi == pytest.approx(-math.log(0.005) / 1000, rel=1e-12)
    assert iv.rel == 1.0
    assert nat.ber_confidence(1, 1, 0.99).p_hat == 1.0
    assert nat.ber_confidence(3, 1, 0.99).p_hat == 3.0


def test_interval_without_errors_is_one_sided():
    iv = nat.ber_confidence(0, 1000, 0.99)
    assert (iv.p_hat, iv.lo) == (0.0, 0.0)
    assert iv.hi == pytest.approx(-math.log(0.010000000000000009) / 1000, rel=1e-14)
    assert math.isinf(iv.rel)


@pytest.mark.parametrize("r", [0, 1, 17])
def test_interval_without_trials(r):
    # Nothing measured: the rate may be anything in [0, 1].
    iv = nat.ber_confidence(r, 0, 0.95)
    assert math.isnan(iv.p_hat) and (iv.lo, iv.hi) == (0.0, 1.0)
    assert math.isinf(iv.rel)


@pytest.mark.parametrize("conf", [0.0, 1.0, 1.5, -0.2, math.nan])
def test_interval_confidence_outside_unit_interval_is_99_percent(conf):
    got = nat.ber_confidence(30, 5000, conf)
    ref = nat.ber_confidence(30, 5000, 0.99)
    assert got.conf == 0.99
    assert (got.lo, got.hi, got.p_hat) == (ref.lo, ref.hi, ref.p_hat)


def test_interval_with_a_huge_error_count_stays_finite():
    iv = nat.ber_confidence(2**40, 2**50, 0.99)
    assert 0 < iv.lo < iv.p_hat * 1.01 and iv.hi > 0
    assert iv.rel == pytest.approx(2.0**-20)


def test_python_interval_is_the_core_interval():
    with BerMeter(conf=0.95) as met:
        rec = met.interval(errors=12, symbols=736)
        ref = nat.ber_confidence(12, 736, 0.95)
        assert tuple(rec) == (ref.p_hat, ref.lo, ref.hi, ref.rel, ref.conf, 12, 736)
        assert met.interval(8, 20000).hi == pytest.approx(stats.gamma.isf(0.025, 8) / 20000, rel=1e-10)


def bits(value):
    return value.hex()


@pytest.mark.parametrize("name", sorted({row[0] for row in UNCHANGED}))
def test_accurate_results_are_unchanged(name):
    # Where the original algorithms were already accurate they still run, bit for bit.
    for _, args, expected in (row for row in UNCHANGED if row[0] == name):
        got = getattr(nat, name)(*args)
        if name == "ber_confidence":
            assert [bits(got.p_hat), bits(got.lo), bits(got.hi)] == expected, args
        else:
            assert bits(got) == expected, args
