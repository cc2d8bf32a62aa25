"""Detection-theory calculators (native only) through ctypes, against scipy.stats oracles and
brute-force searches, plus termination for out-of-range input."""

import math

import ber_native as nat
import numpy as np
import pytest
from conftest import load_data
from scipy import stats

REFERENCES = load_data("reference_values.json")

INT_MAX = 2**31 - 1


def q1(a, b):
    """Marcum Q_1 by the non-central chi-square with 2 degrees of freedom."""
    return stats.ncx2.sf(b * b, 2, a * a) if a > 0 else math.exp(-b * b / 2)


@pytest.mark.parametrize("n", [1, 4, 25])
@pytest.mark.parametrize("snr", [0.05, 0.3, 1.0, 2.0])
@pytest.mark.parametrize("pfa", [1e-8, 1e-4, 0.01])
def test_pd_forms_against_noncentral_chi2(n, snr, pfa):
    t = nat.det_threshold(pfa)
    ref = q1(math.sqrt(2 * n) * snr, t)
    if ref > 1e-60:
        assert nat.det_pd(n, snr, t) == pytest.approx(ref, rel=1e-9)
    # Power and amplitude forms agree.
    assert nat.det_pd_power(n, snr * snr, nat.det_threshold_power(pfa)) == pytest.approx(
        nat.det_pd(n, snr, t), rel=1e-12, abs=1e-300
    )


@pytest.mark.parametrize("looks", [2, 5, 16])
@pytest.mark.parametrize("snr", [0.2, 0.7])
def test_noncoherent_pd_against_noncentral_chi2(looks, snr):
    n, pfa = 3, 1e-5
    t = nat.det_threshold_noncoherent(looks, pfa)
    assert t * t == pytest.approx(stats.chi2.isf(pfa, 2 * looks), rel=1e-10)
    ref = stats.ncx2.sf(t * t, 2 * looks, 2 * n * looks * snr * snr)
    assert nat.det_pd_noncoherent(n, looks, snr, t) == pytest.approx(ref, rel=1e-9)


def smallest(predicate, upper):
    return next((k for k in range(1, upper + 1) if predicate(k)), -1)


@pytest.mark.parametrize(
    "max_n,snr,pd,pfa",
    [
        (100, 1.0, 0.9, 1e-6),
        (100, 0.5, 0.99, 1e-4),
        (50, 0.2, 0.5, 1e-3),
        (30, 0.1, 0.9, 1e-6),
        (0, 1.0, 0.9, 1e-6),
    ],
)
def test_dwell_is_the_smallest_sufficient_count(max_n, snr, pd, pfa):
    t = math.sqrt(-2 * math.log(pfa))
    expected = smallest(lambda n: q1(math.sqrt(2 * n) * snr, t) >= pd, max_n)
    assert nat.det_dwell(max_n, snr, pd, pfa) == expected
    assert nat.det_dwell_power(max_n, snr * snr, pd, pfa) == expected


def test_dwell_stated_values():
    assert nat.det_dwell(100, 1.0, 0.9, 1e-6) == 21
    assert nat.det_dwell(0, 1.0, 0.9, 1e-6) == -1
    assert nat.det_dwell(-3, 1.0, 0.9, 1e-6) == -1
    assert nat.det_dwell(100, 0.05, 0.9, 1e-6) == -1


@pytest.mark.parametrize("n,pd,pfa", [(1, 0.9, 1e-6), (4, 0.5, 1e-3), (16, 0.99, 1e-9), (1, 0.999999, 1e-6)])
def test_snr_inverts_pd(n, pd, pfa):
    s = nat.det_snr(n, pd, pfa)
    assert q1(math.sqrt(2 * n) * s, nat.det_threshold(pfa)) == pytest.approx(pd, rel=1e-9)
    assert nat.det_snr_power(n, pd, pfa) == s * s


def test_snr_stated_values():
    assert nat.det_snr(1, 0.9, 1e-6) == pytest.approx(4.5622, abs=1e-4)
    assert 10 * math.log10(nat.det_snr(1, 0.9, 1e-6) ** 2) == pytest.approx(13.18, abs=0.01)
    p = nat.det_snr_power(1, 0.9, 1e-6)
    assert p == pytest.approx(20.8137, abs=1e-4)
    assert nat.det_pd_power(1, p, nat.det_threshold_power(1e-6)) == pytest.approx(0.9, abs=1e-14)


@pytest.mark.parametrize("pd", [1.0 + 1e-12, 1.5, math.inf])
def test_snr_for_an_unreachable_pd_is_infinite(pd):
    assert nat.det_snr(1, pd, 1e-6) == math.inf
    assert nat.det_snr_power(3, pd, 1e-6) == math.inf


def test_n_noncoh():
    assert nat.det_n_noncoh(1, 64, 1.0, 0.9, 1e-6) == 63
    assert nat.det_n_noncoh(1, 10, 1.0, 0.9, 1e-6) == -1
    assert nat.det_n_noncoh(1, 1, 5.0, 0.9, 1e-6) == 1


@pytest.mark.parametrize("n,snr,pd,pfa", [(1, 1.0, 0.9, 1e-6), (2, 0.4, 0.8, 1e-4), (8, 0.15, 0.5, 1e-3)])
def test_n_noncoh_is_the_smallest_look_count(n, snr, pd, pfa):
    def pd_of(looks):
        t2 = stats.chi2.isf(pfa, 2 * looks)
        return stats.ncx2.sf(t2, 2 * looks, 2 * n * looks * snr * snr)

    max_looks = 80
    expected = smallest(lambda L: pd_of(L) >= pd, max_looks)
    assert nat.det_n_noncoh(n, max_looks, snr, pd, pfa) == expected


@pytest.mark.parametrize("p", np.r_[np.logspace(-16, -1, 16), np.linspace(0.1, 0.9, 9), 1 - np.logspace(-1, -6, 6)])
def test_q_inv_against_norm_isf(p):
    assert nat.det_q_inv(p) == pytest.approx(stats.norm.isf(p), rel=1e-9, abs=1e-15)


def test_q_inv_values_and_domain():
    assert nat.det_q_inv(0.5) == 0.0
    assert nat.det_q_inv(1e-3) == pytest.approx(3.0902323, abs=1e-7)
    assert nat.det_q_inv(0.975) == pytest.approx(-1.9599640, abs=1e-7)
    for p in (0.0, 1.0, -0.2, 1.2, math.nan, math.inf):
        assert nat.det_q_inv(p) == 0.0


@pytest.mark.parametrize("p,ref", REFERENCES["q_inv"])
def test_q_inv_against_high_precision_references(p, ref):
    # The deep tail down to the smallest subnormal p, both sides of 1/2, and p within 1e-16 of 1.
    assert nat.det_q_inv(p) == pytest.approx(float(ref), rel=1e-9, abs=0)


def test_gaussian_pair():
    qf, qd = stats.norm.isf(1e-3), stats.norm.isf(0.9)
    assert nat.det_threshold_gauss(1, 0.9, 1e-3) == pytest.approx(qf / (qf - qd), rel=1e-10)
    assert nat.det_threshold_gauss(1, 0.9, 1e-3) == pytest.approx(0.7068584, abs=1e-7)
    assert nat.det_dwell_gauss(0.1, 1, 0.9, 1e-3) == 1912 == math.ceil(((qf - qd) / 0.1) ** 2)
    assert nat.det_dwell_gauss(1e6, 1, 0.9, 1e-3) == 1
    assert nat.det_dwell_gauss(1e-9, 1e9, 0.9, 1e-6) == INT_MAX
    for args in ((1, 0.1, 0.2), (0, 0.9, 1e-3), (-1, 0.9, 1e-3), (1, 1.0, 1e-3), (1, 0.9, 0.0), (1, math.nan, 1e-3)):
        assert nat.det_threshold_gauss(*args) == 0.0
    for args in (
        (0.1, 1, 0.2, 0.3),
        (0.1, 0, 0.9, 1e-3),
        (0, 1, 0.9, 1e-3),
        (0.1, 1, 0.9, 1.0),
        (0.1, math.nan, 0.9, 1e-3),
    ):
        assert nat.det_dwell_gauss(*args) == -1


@pytest.mark.parametrize("dof", [1, 2, 3, 5, 10, 30, 100, 1000])
@pytest.mark.parametrize("pfa", [1e-6, 1e-3, 0.05, 0.1, 0.5, 0.9])
def test_threshold_f_against_f_isf(dof, pfa):
    assert nat.det_threshold_f(dof, pfa) == pytest.approx(stats.f.isf(pfa, dof, dof), rel=1e-9)


@pytest.mark.parametrize("dof,pfa,ref", REFERENCES["f_threshold"])
def test_threshold_f_against_high_precision_references(dof, pfa, ref):
    # Thresholds up to 1e100 and down to 1e-6, where halving (0, 1) alone cannot resolve them,
    # and dof in the millions and up, where the fraction needs thousands of steps near f = 1/2.
    assert nat.det_threshold_f(dof, pfa) == pytest.approx(float(ref), rel=1e-9, abs=0)


def test_threshold_f_values_and_domain():
    assert nat.det_threshold_f(10, 0.05) == pytest.approx(2.97824, abs=1e-5)
    assert nat.det_threshold_f(2, 0.1) == pytest.approx(9.0, rel=1e-15)
    assert nat.det_threshold_f(2, 0.5) == 1.0
    for args in ((0, 0.05), (-4, 0.05), (10, 0.0), (10, 1.0), (10, math.nan)):
        assert nat.det_threshold_f(*args) == 0.0
    assert nat.det_threshold_f(2, 1e-100) == pytest.approx(1e100, rel=1e-12)  # P(F(2, 2) > t) = 1/(1 + t)


@pytest.mark.parametrize("snr_db,target_db", [(0, 10), (10, 0), (-5, 3), (3, 3), (-20, 20)])
def test_ema_alpha(snr_db, target_db):
    s, g = 10 ** (snr_db / 10), 10 ** (target_db / 10)
    alpha = nat.det_ema_alpha(snr_db, target_db)
    if s >= g:
        assert alpha == 1.0
    else:
        assert alpha == pytest.approx(2 * s / (s + g), rel=1e-14)
        assert alpha / (2 - alpha) == pytest.approx(s / g, rel=1e-12)  # noise reduction meets the target
    assert nat.det_ema_alpha(0, 10) == pytest.approx(2 / 11, rel=1e-14)


@pytest.mark.parametrize("p,target", [(0.1, 1e-6), (0.01, 1e-6), (0.5, 0.6), (0.3, 1e-9), (0.9, 0.01), (0.7, 0.69)])
def test_verify_count_is_the_smallest_run(p, target):
    expected = next(k for k in range(1, 10000) if p**k <= target * (1 + 1e-12))
    assert nat.det_verify_count(p, target) == expected


def test_verify_count_edges():
    assert nat.det_verify_count(0.1, 1e-6) == 6
    assert nat.det_verify_count(0.01, 1e-6) == 3  # an exact ratio does not round up to 4
    assert nat.det_verify_count(0.5, 0.6) == 1
    assert nat.det_verify_count(1, 1e-6) == INT_MAX
    assert nat.det_verify_count(0.0, 1e-6) == 1 and nat.det_verify_count(math.nan, 1e-6) == 1
    # A target no finite run can meet saturates; a NaN target has no answer and gives 1.
    assert nat.det_verify_count(0.5, 0.0) == INT_MAX
    assert nat.det_verify_count(0.5, -1.0) == INT_MAX
    assert nat.det_verify_count(0.5, math.nan) == 1
    assert nat.det_verify_count(0.999999, 1e-300) == math.ceil(math.log(1e-300) / math.log(0.999999) - 1e-9)
    assert nat.det_verify_count(1 - 1e-12, 1e-300) == INT_MAX  # the run would not fit an int


def expected_delay(n, p):
    """E[looks until n successes in a row]: E_k = (E_(k-1) + 1) / p."""
    e = 0.0
    for _ in range(n):
        e = (e + 1) / p
    return e


@pytest.mark.parametrize("n,p", [(1, 0.5), (2, 0.5), (3, 0.9), (10, 0.7), (5, 0.01)])
def test_verify_delay(n, p):
    assert nat.det_verify_delay(n, p) == pytest.approx(expected_delay(n, p), rel=1e-12)


def test_verify_delay_edges():
    assert nat.det_verify_delay(2, 0.5) == 6
    assert nat.det_verify_delay(1, 0.5) == 2
    assert nat.det_verify_delay(3, 1) == 3
    assert nat.det_verify_delay(3, 0) == math.inf
    assert nat.det_verify_delay(0, 0.5) == nat.det_verify_delay(1, 0.5)
    assert nat.det_verify_delay(-7, 2.0) == 1


TERMINATION = [
    ("det_snr", (1, math.nan, 1e-6)),
    ("det_snr", (1, 0.9, math.nan)),
    ("det_snr", (1, 0.9, 0.0)),
    ("det_snr", (1, 0.9, 2.0)),
    ("det_snr", (0, 0.9, 1e-6)),
    ("det_snr", (-5, 0.9, 1e-6)),
    ("det_snr", (1, 1.0, 1e-6)),
    ("det_snr", (1, -1.0, 1e-6)),
    ("det_snr", (INT_MAX, 0.9, 1e-6)),
    ("det_snr_power", (2, math.nan, math.inf)),
    ("det_snr_power", (1, 0.9, -1.0)),
    ("det_dwell", (50, math.nan, 0.9, 1e-6)),
    ("det_dwell", (50, math.inf, 0.9, 1e-6)),
    ("det_dwell", (50, 1.0, 0.9, math.nan)),
    ("det_dwell_power", (50, -1.0, 0.9, 0.0)),
    ("det_n_noncoh", (1, 64, math.nan, 0.9, 1e-6)),
    ("det_n_noncoh", (1, 0, 1.0, 0.9, 1e-6)),
    ("det_n_noncoh", (1, -5, 1.0, 0.9, 1e-6)),
    ("det_n_noncoh", (1, 64, 1.0, 2.0, 1e-6)),
    ("det_n_noncoh", (1, 64, math.inf, 0.9, 1e-6)),
    ("det_n_noncoh", (1, 64, 1.0, 0.9, math.nan)),
    ("det_n_noncoh", (-3, 16, 1.0, 0.9, 1e-6)),
    ("det_pd", (1, math.nan, 3.0)),
    ("det_pd", (-2, 1.0, 3.0)),
    ("det_pd", (1, math.inf, math.inf)),
    ("det_pd_noncoherent", (1, 0, 1.0, 3.0)),
    ("det_pd_noncoherent", (1, -4, 1.0, 3.0)),
    ("det_pd_noncoherent", (INT_MAX, INT_MAX, 1.0, 3.0)),
    ("det_threshold_noncoherent", (INT_MAX, 1e-6)),
    ("det_threshold_noncoherent", (8, math.inf)),
    ("det_threshold_f", (INT_MAX, 0.05)),
    ("det_threshold_f", (1, 1e-300)),
    ("det_verify_delay", (INT_MAX, 0.5)),
    ("det_verify_delay", (3, math.nan)),
    ("marcum_q", (0, 1.0, 2.0)),
    ("marcum_q", (-3, 1.0, 2.0)),
    ("marcum_q", (INT_MAX, 2.0, 3.0)),
    ("marcum_q", (3, 60000.0, 60001.0)),
    ("marcum_q", (1, 1.0, math.inf)),
    ("marcum_q", (1, -5.0, 2.0)),
    ("marcum_q", (1, 10.0, 1e100)),
    ("marcum_q", (2, 60000.0, 60050.0)),
]


@pytest.mark.parametrize("name,args", TERMINATION, ids=[f"{n}{a}" for n, a in TERMINATION])
def test_every_calculator_terminates(name, args):
    getattr(nat, name)(*args)


def test_unreachable_snr_results():
    assert nat.det_snr(1, 2.0, 1e-6) == math.inf
    assert nat.det_n_noncoh(1, 64, 1.0, 2.0, 1e-6) == -1
    assert nat.det_dwell(50, math.nan, 0.9, 1e-6) == -1
