"""Generator (not run by the test suite): high-precision reference values for the special
functions of kvaro.ber, written to reference_values.json beside this file.

Needs mpmath, which is not a dependency of the project or of its tests: run it once, in any
environment that has mpmath, with `python3 tests/data/make_reference_values.py`, and commit the
JSON. Every value is computed at 50 significant digits and stored with 25.
"""

import json
import os

import mpmath as mp

mp.mp.dps = 50
TINY = mp.mpf("2.2250738585072014e-308")  # smallest normal double


def upper_gamma(a, x):
    return mp.gammainc(a, x, mp.inf, regularized=True)


def marcum_q(m, a, b):
    """Q_M(a, b) as the Poisson mixture sum_k e^-lambda lambda^k/k! Q(M + k, b^2/2), summed
    term by term in 50-digit arithmetic over every index that matters (Q(M + k, x) by its
    upward recurrence, which only adds)."""
    a, b = mp.mpf(a), mp.mpf(b)
    lam, x = a * a / 2, b * b / 2
    if lam == 0:
        return upper_gamma(m, x)
    peak = min(lam, mp.sqrt(lam * x))
    spread = mp.sqrt(max(lam, mp.sqrt(lam * x)) + 1)
    k = max(0, int(peak - 60 * spread - 60))
    q = upper_gamma(m + k, x)
    log_w = k * mp.log(lam) - lam - mp.loggamma(k + 1)
    step = mp.exp((m + k) * mp.log(x) - x - mp.loggamma(m + k + 1))
    total = mp.mpf(0)
    while True:
        term = mp.exp(log_w) * q
        total += term
        if k > lam and m + k > x and term < total * mp.mpf(10) ** -45:
            return total
        q += step
        step *= x / (m + k + 1)
        log_w += mp.log(lam) - mp.log(k + 1)
        k += 1


def gamma_quantile(r, p, upper):
    """x with Q(r, x) = p (upper tail) or P(r, x) = p (lower tail), by Newton's method."""
    r, p = mp.mpf(r), mp.mpf(p)
    # 50 digits leave the lower tail 1 - Q at least 30 (every p here is above 1e-17).
    tail = (lambda x: upper_gamma(r, x)) if upper else (lambda x: 1 - upper_gamma(r, x))
    sign = 1 if upper else -1
    guess = (
        r + sign * mp.sqrt(2 * r) * mp.erfinv(1 - 2 * p)
        if r > 30
        else (-mp.log(p) + r - 1 if upper else (p * mp.gamma(r + 1)) ** (1 / r))
    )
    x = max(guess, r / 100) if upper or r > 30 else guess
    for _ in range(200):  # the tail's slope is x^(r-1) e^-x / Gamma(r)
        step = sign * (tail(x) - p) / mp.exp((r - 1) * mp.log(x) - x - mp.loggamma(r))
        x = max(x + step, x / 2)
        if abs(step) < x * mp.mpf(10) ** -45:
            break
    assert abs(tail(x) / p - 1) < mp.mpf(10) ** -30
    return x


def f_threshold(dof, pfa):
    """t with P(F(dof, dof) > t) = pfa, from I_(1/(1+t))(dof/2, dof/2) = pfa."""
    pfa = mp.mpf(pfa)
    if pfa > mp.mpf(1) / 2:
        return 1 / f_threshold(dof, 1 - pfa)
    m = mp.mpf(dof) / 2
    start = min((mp.log(pfa) + mp.log(m * mp.beta(m, m))) / m, mp.mpf(-0.7))
    u = mp.findroot(lambda u: mp.log(mp.betainc(m, m, 0, mp.exp(u), regularized=True)) - mp.log(pfa), start)
    f = mp.exp(u)
    return (1 - f) / f


def f_threshold_large(dof, pfa):
    """As f_threshold, for dof where betainc(m, m) is too slow: with x = 1/(1 + t) and
    u = (t - 1)/(t + 1), I_x(m, m) = (1 - I_(u^2)(1/2, m))/2 for t >= 1, solved for u by bisection
    at enough digits that 1 - I keeps 50 of them."""
    pfa = mp.mpf(pfa)
    if pfa > mp.mpf(1) / 2:
        return 1 / f_threshold_large(dof, 1 - pfa)
    m, h = mp.mpf(dof) / 2, mp.mpf(1) / 2
    with mp.workdps(50 + int(-mp.log10(pfa))):
        # The tail is below e^(-m u^2), so the root lies under this bound, which also keeps
        # m u^2 small enough for the series of I_(u^2)(1/2, m) to be quick.
        lo, hi = mp.mpf(0), min(mp.mpf(1), mp.sqrt((2 * -mp.log(pfa) + 100) / m))
        assert 1 - mp.betainc(h, m, 0, hi * hi, regularized=True) < 2 * pfa
        for _ in range(260):
            u = (lo + hi) / 2
            if 1 - mp.betainc(h, m, 0, u * u, regularized=True) > 2 * pfa:
                lo = u
            else:
                hi = u
        u = (lo + hi) / 2
        t = (1 + u) / (1 - u)
    return +t


def q_inv(p):
    """x with Q(x) = erfc(x/sqrt 2)/2 = p, solved on the logarithm so that tiny p keep their digits."""
    p = mp.mpf(p)
    if p > mp.mpf(1) / 2:
        return -q_inv(1 - p)
    if p == mp.mpf(1) / 2:
        return mp.mpf(0)
    start = mp.sqrt(-2 * mp.log(p)) if p < mp.mpf("0.1") else mp.mpf("0.5") - p
    return mp.findroot(lambda z: mp.log(mp.erfc(z / mp.sqrt(2)) / 2) - mp.log(p), start)


def text(v):
    return mp.nstr(v, 25, min_fixed=1, max_fixed=0)


INT_MAX = 2**31 - 1
GAMMA_ORDERS = [1, 2, 10, 1000, 1400, 3000, 10**4, 10**5, 10**6, 10**7, 10**8, 10**9, INT_MAX]
# Confidence levels of the interval: each limit is a quantile at h = (1 - conf)/2 as the
# doubles give it, the lower one of the lower tail.
CONFIDENCE = [0.99, 0.9, 0.5, 0.999999, 1 - 1e-9]
# (M, z): Q(M, M + z sqrt(M)) around the transition and in both tails, orders from 1500 up.
UPPER_GAMMA = [
    (m, z) for m in (1500, 3000, 2 * 10**4, 49000, 10**5, 10**7, INT_MAX) for z in (-8, -2.5, -0.3, 0, 0.3, 2.5, 8, 30)
]
MARCUM = [
    (1, 10, 30),
    (1, 10, 40),
    (1, 10, 44),
    (1, 5, 35),
    (1, 1, 34),
    (2, 20, 45),
    (5, 40, 54),
    (20, 100, 130),
    (1, 300, 330),
    (100, 300, 320),
    (3, 0.5, 38),
    (1, 1e-3, 30),
    (1, 300, 300),
    (1, 300, 297),
    (2, 300, 301),
    (1, 100, 99),
    (5, 300, 290),
    (20, 40, 34),
    (1, 1, 1),
    (2, 2, 3),
    (3, 5, 2),
    (8, 315.992898, 323.071886),
    (3000, 172.143028, 185.415555),
    (40000, 1319.644408, 1322.409517),
    (40000, 420.593262, 457.292589),
    (1, 955.617789, 957.140323),
    # Near underflow, Q from 1e-290 down to the smallest normal double: the terms at the Poisson
    # mode lie in or near the subnormal range.
    (16, 3, 40.65),
    (16, 3, 40.49),
    (32, 3, 42.13),
    (64, 3, 44.33),
    (64, 3, 44.47),
    (100, 3, 46.4),
    (1, 1, 38.56),
    (2, 1, 38.66),
    (4, 1, 38.85),
    (1, 0.5, 38.5),
    (8, 10, 46.3),
    (8, 100, 136.48),
    (4, 100, 137.54),
    (1, 0.01, 38.6),
]
F_DOFS = [1, 2, 3, 10, 100, 1000]
F_LARGE_DOFS = [3 * 10**6, 10**7, 10**8, 10**9, INT_MAX]
F_LARGE_PFAS = ["1e-300", "1e-10", "0.05", "0.4", "0.4999999", "0.5000001", "0.9", "0.999999999999"]
F_PFAS = ["1e-300", "1e-100", "1e-60", "1e-40", "1e-10", "0.05", "0.5", "0.9", "0.9999999", "0.999999999999"]
Q_INV = [
    "4.9406564584124654e-324",
    "1e-310",
    "1e-300",
    "1e-200",
    "1e-150",
    "1e-100",
    "1e-80",
    "1e-50",
    "1e-17",
    "0.001",
    "0.3",
    "0.4999",
    "0.4999999",
    "0.4999999999",
    "0.5000001",
    "0.51",
    "0.9",
    "0.999999",
    "0.99999999",
    "0.999999999999",
    "0.99999999999999989",
]


def main():
    doc = {
        "gamma_interval": [
            [r, c, text(gamma_quantile(r, (1 - c) / 2, False)), text(gamma_quantile(r, (1 - c) / 2, True))]
            for r in GAMMA_ORDERS
            for c in CONFIDENCE
        ],
        "upper_gamma": [],
        "marcum_q": [],
        "f_threshold": [],
        "q_inv": [],
    }
    for m, z in UPPER_GAMMA:
        b = float(mp.sqrt(2 * (m + z * mp.sqrt(m))))
        value = upper_gamma(m, mp.mpf(b) ** 2 / 2)
        if value > TINY:
            doc["upper_gamma"].append([m, b, text(value)])
    for m, a, b in MARCUM:
        value = marcum_q(m, a, b)
        if value > TINY:
            doc["marcum_q"].append([m, a, b, text(value)])
    for dof in F_DOFS:
        for pfa in F_PFAS:
            t = f_threshold(dof, mp.mpf(float(pfa)))
            if TINY < t < mp.mpf("1.7976931348623157e308"):
                doc["f_threshold"].append([dof, float(pfa), text(t)])
    doc["f_threshold"] += [
        [dof, float(pfa), text(f_threshold_large(dof, mp.mpf(float(pfa))))]
        for dof in F_LARGE_DOFS
        for pfa in F_LARGE_PFAS
    ]
    doc["q_inv"] = [[float(p), text(q_inv(mp.mpf(float(p))))] for p in Q_INV]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference_values.json")
    with open(path, "w") as out:
        json.dump(doc, out, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
