"""Exact error probabilities of coherent M-PSK on an additive white Gaussian noise channel, and the
Es/N0 a symbol error rate needs: the theory every error-rate result and figure is drawn against.

The received phase lies beyond an angle psi on one side of the point sent with probability
(Craig's form of the phase distribution)

    F(psi) = 1/(2 pi) * integral over theta in [0, pi - psi] of exp(-Es/N0 sin^2 psi / sin^2 theta)

so the symbol error rate is 2 F(pi / M), and the point lands j sectors away with probability
F((2j - 1) pi/M) - F((2j + 1) pi/M) (2 F((M - 1) pi/M) for the opposite one). The bit error rate
weighs each sector by the bits its Gray label differs in, averaged over the points sent. These
are exact: QPSK gives 2Q - Q^2 and Q(sqrt(Es/N0)), BPSK Q(sqrt(2 Es/N0)). The native core's
``ber_theory_ser`` is the nearest-neighbour bound 2 Q(sqrt(2 Es/N0) sin(pi/M)) (and its
``ber_theory_ber`` SER / log2 M for 8-PSK), which lies above these at low Es/N0: 0.3173 against
0.2921 for QPSK at 0 dB.

With u = pi/2 - theta the integrand is exp(-a / cos^2 u), a = Es/N0 sin^2 psi, largest at the
lower end of u and falling off it within about 1/sqrt(a): the integral is taken with Gauss-Legendre
rules on panels halving towards that end, that factor taken out, so that tiny probabilities keep
their relative precision (about 1e-13).
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

from ..modulation import bits_per_symbol

__all__ = ["ber", "esn0_db_for_ber", "esn0_db_for_ser", "ser", "sector_probabilities"]

_PANELS = 30  # halvings towards the peak: the first panel is 2**-30 of the range


@functools.lru_cache(maxsize=1)
def _rule() -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Nodes and weights on [0, 1] of the panels (20-point Gauss-Legendre each)."""
    x, w = np.polynomial.legendre.leggauss(20)
    x, w = (x + 1) / 2, w / 2
    edges = np.concatenate([[0.0], 2.0 ** -np.arange(_PANELS, -1, -1)])
    lo, width = edges[:-1, None], np.diff(edges)[:, None]
    return (lo + width * x).ravel(), (width * w).ravel()


def _craig(a: float, u0: float, u1: float) -> float:
    """1/(2 pi) * integral over u in [u0, u1] of exp(-a / cos^2 u), 0 <= u0 <= u1 <= pi/2."""
    if u1 <= u0:
        return 0.0
    x, w = _rule()
    u = u0 + (u1 - u0) * x
    c0 = math.cos(u0) ** 2
    with np.errstate(divide="ignore", over="ignore"):
        # exp(-a / cos^2 u) = exp(-a / cos^2 u0) * exp(-a (1/cos^2 u - 1/cos^2 u0))
        excess = a * (1.0 / np.cos(u) ** 2 - 1.0 / c0)
        inner = float(np.sum(w * np.exp(-np.where(np.isfinite(excess), excess, np.inf))))
    return math.exp(-a / c0) * inner * (u1 - u0) / (2 * math.pi)


def _beyond(esn0: float, psi: float) -> float:
    """F(psi): the received phase lies more than psi (0 < psi < pi) to one side of the point sent."""
    a = esn0 * math.sin(psi) ** 2
    if psi <= math.pi / 2:
        # Both sides of u = 0: the half towards pi/2 in closed form, Q(sqrt(2a)) / 2.
        return 0.25 * math.erfc(math.sqrt(a)) + _craig(a, 0.0, math.pi / 2 - psi)
    return _craig(a, psi - math.pi / 2, math.pi / 2)


def _check(m: int, esn0: float) -> float:
    bits_per_symbol(m)
    value = float(esn0)
    if not value >= 0.0:  # NaN included
        raise ValueError(f"Es/N0 must be a linear ratio >= 0, got {esn0}")
    return value


def sector_probabilities(m: int, esn0: float) -> NDArray[np.float64]:
    """Probabilities that a symbol is decided j points away, j = 0 .. m - 1 (either way round).

    Parameters
    ----------
    m : int
        The order: 2, 4 or 8.
    esn0 : float
        Es/N0 as a linear ratio, >= 0.

    Returns
    -------
    ndarray of float64, shape (m,)
        Entry 0 is the probability of a right decision; they add up to 1.

    Raises
    ------
    ValueError
        For another m, or a negative or NaN Es/N0.
    """
    g = _check(m, esn0)
    edges = [_beyond(g, (2 * j + 1) * math.pi / m) for j in range(m // 2)]  # F at the sector edges
    p = np.zeros(m)
    for j in range(1, m // 2):
        p[j] = p[m - j] = edges[j - 1] - edges[j]
    p[m // 2] = 2 * edges[-1]
    p[0] = 1.0 - 2 * edges[0]
    return p


@functools.cache
def _distances(m: int) -> NDArray[np.float64]:
    """Bits that differ between the Gray labels of points j apart, averaged over the points."""
    t = np.arange(m)
    labels = t ^ (t >> 1)
    out = np.zeros(m)
    for j in range(m):
        other = (t + j) % m
        diff = labels ^ (other ^ (other >> 1))
        out[j] = np.mean([bin(int(v)).count("1") for v in diff])
    return out


def ser(m: int, esn0: float) -> float:
    """The symbol error rate of coherent M-PSK: 2 F(pi / M).

    Parameters
    ----------
    m : int
        The order: 2, 4 or 8.
    esn0 : float
        Es/N0 as a linear ratio, >= 0.

    Returns
    -------
    float

    Raises
    ------
    ValueError
        For another m, or a negative or NaN Es/N0.
    """
    g = _check(m, esn0)
    if m == 2:
        return 0.5 * math.erfc(math.sqrt(g))
    if m == 4:
        q = 0.5 * math.erfc(math.sqrt(g / 2))
        return 2 * q - q * q
    return 2 * _beyond(g, math.pi / m)


def ber(m: int, esn0: float) -> float:
    """The bit error rate of coherent M-PSK with the Gray labels of :mod:`kvaro.modulation`.

    Parameters
    ----------
    m : int
        The order: 2, 4 or 8.
    esn0 : float
        Es/N0 (per symbol) as a linear ratio, >= 0.

    Returns
    -------
    float

    Raises
    ------
    ValueError
        For another m, or a negative or NaN Es/N0.
    """
    g = _check(m, esn0)
    if m == 2:
        return 0.5 * math.erfc(math.sqrt(g))
    if m == 4:
        return 0.5 * math.erfc(math.sqrt(g / 2))
    p = sector_probabilities(m, g)
    return float(np.sum(p[1:] * _distances(m)[1:])) / bits_per_symbol(m)


def esn0_db_for_ser(m: int, rate: float) -> float:
    """The Es/N0 at which coherent M-PSK has a given symbol error rate.

    Parameters
    ----------
    m : int
        The order: 2, 4 or 8.
    rate : float
        The symbol error rate.

    Returns
    -------
    float
        Es/N0 in dB, to 1e-9 dB; NaN for a rate that no Es/N0 from -40 to 60 dB gives (0, or
        at least what pure noise gives, 1 - 1/M).

    Raises
    ------
    ValueError
        For another m.
    """
    return _inverse(ser, m, rate)


def esn0_db_for_ber(m: int, rate: float) -> float:
    """The Es/N0 at which coherent M-PSK has a given bit error rate (Gray labels).

    Parameters
    ----------
    m : int
        The order: 2, 4 or 8.
    rate : float
        The bit error rate.

    Returns
    -------
    float
        Es/N0 in dB, to 1e-9 dB; NaN for a rate that no Es/N0 from -40 to 60 dB gives (0, or
        at least what pure noise gives, 1/2).

    Raises
    ------
    ValueError
        For another m.
    """
    return _inverse(ber, m, rate)


def _inverse(curve: Callable[[int, float], float], m: int, rate: float) -> float:
    """Es/N0 (dB) where the falling ``curve`` reaches ``rate``, by bisection over -40 ... 60 dB."""
    bits_per_symbol(m)
    lo, hi = -40.0, 60.0
    if not curve(m, 10 ** (hi / 10)) < rate < curve(m, 10 ** (lo / 10)):
        return math.nan
    while hi - lo > 1e-9:
        mid = (lo + hi) / 2
        if curve(m, 10 ** (mid / 10)) > rate:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2
