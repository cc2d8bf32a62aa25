"""Exact error rates of coherent M-PSK on the Gaussian channel, formed with scipy another way than
kvaro forms them: the phase density of a point in noise integrated over the decision sectors
(scipy.integrate), and for the SER Owen's T function (scipy.special)."""

import math

import numpy as np
from scipy import integrate, special, stats


def sector_probabilities(m, esn0):
    """P(decided j points away), j = 0 .. m - 1, from the density of the received phase."""
    a = math.sqrt(2 * esn0)  # amplitude over a noise of unit variance per dimension

    def density(phi):
        c = math.cos(phi)
        tail = math.sqrt(2 * math.pi) * a * c * math.exp(a * a * c * c / 2) * stats.norm.cdf(a * c)
        return math.exp(-a * a / 2) / (2 * math.pi) * (1 + tail)

    edges = [(2 * j - 1) * math.pi / m for j in range(m + 1)]
    sectors = zip(edges[:-1], edges[1:], strict=True)
    return np.array([integrate.quad(density, lo, hi, epsabs=0, epsrel=1e-12, limit=200)[0] for lo, hi in sectors])


def ser(m, esn0):
    """2 F(pi/M), with F the probability of the phase beyond psi on one side: Q(h)/2 + T(h, cot psi)."""
    if m == 2:
        return float(stats.norm.sf(math.sqrt(2 * esn0)))
    h = math.sqrt(2 * esn0) * math.sin(math.pi / m)
    return float(stats.norm.sf(h) + 2 * special.owens_t(h, 1 / math.tan(math.pi / m)))


def ber(m, esn0):
    """Each sector weighted by the bits its Gray label differs in, averaged over the points sent."""
    p = sector_probabilities(m, esn0)
    t = np.arange(m)
    gray = t ^ (t >> 1)
    bits = int(math.log2(m))
    total = 0.0
    for sent in range(m):
        for j in range(m):
            got = (sent + j) % m
            total += p[j] * bin(int(gray[sent] ^ gray[got])).count("1")
    return total / m / bits
