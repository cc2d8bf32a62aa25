"""Pseudo-random binary sequences of the ITU-T O.150 test patterns, and their mapping to symbols.

======== ===================== ========= ==============
name     feedback polynomial   period    output
======== ===================== ========= ==============
PRBS-7   x^7 + x^6 + 1         127       as generated
PRBS-9   x^9 + x^5 + 1         511       as generated
PRBS-15  x^15 + x^14 + 1       32767     inverted
PRBS-23  x^23 + x^18 + 1       8388607   inverted
PRBS-31  x^31 + x^28 + 1       2**31 - 1 inverted
======== ===================== ========= ==============

For the polynomial x^n + x^k + 1 the register's stages k and n are added modulo two and fed back
to the first stage, which gives the bit recurrence ``a[i] = a[i - k] XOR a[i - n]``; the register
starts all ones, so the first n bits are ones. The inverted patterns output ``1 - a[i]``.
:func:`bits` is vectorised: a bit depends only on bits at least k behind, so k bits come from one
XOR of two earlier slices; and since squaring a polynomial over GF(2) squares each term, the
sequence also obeys ``a[i] = a[i - 2^j k] XOR a[i - 2^j n]``, which lets the blocks double in
length once enough of the sequence exists.

:func:`symbols` groups the bits into symbols of ``log2(m)`` bits, first bit most significant,
and maps each group through the Gray code of :class:`kvaro.ber.BerMeter`: the group is the
symbol's Gray label ``g(d) = d ^ (d >> 1)``, so the symbol index is its inverse.
"""
from __future__ import annotations

from typing import Dict, Tuple

import numpy as np
from numpy.typing import NDArray

__all__ = ["POLYNOMIALS", "bits", "symbols", "bits_per_symbol", "gray_decode"]

#: name -> (n, k, inverted) for the feedback polynomial x^n + x^k + 1.
POLYNOMIALS: Dict[str, Tuple[int, int, bool]] = {
    "prbs7": (7, 6, False),
    "prbs9": (9, 5, False),
    "prbs15": (15, 14, True),
    "prbs23": (23, 18, True),
    "prbs31": (31, 28, True),
}


def _lookup(name: str) -> Tuple[int, int, bool]:
    key = name.lower().replace("-", "").replace("_", "")
    if key not in POLYNOMIALS:
        raise ValueError(f"unknown PRBS {name!r}: use one of PRBS-7, PRBS-9, PRBS-15, PRBS-23, PRBS-31")
    return POLYNOMIALS[key]


def bits(name: str, count: int, start: int = 0) -> NDArray[np.uint8]:
    """``count`` bits (uint8 0/1) of the named sequence, from bit index ``start`` of one period."""
    n, k, inverted = _lookup(name)
    if count < 0 or start < 0:
        raise ValueError("count and start must be >= 0")
    total = start + count
    a = np.empty(max(total, n), np.uint8)
    a[:n] = 1
    scale = 1  # the recurrence in use: a[i] = a[i - scale*k] ^ a[i - scale*n]
    i = n
    while i < total:
        while i >= 2 * scale * n and scale * k < 1 << 16:
            scale *= 2
        near, far = scale * k, scale * n
        j = min(i + near, total)
        np.bitwise_xor(a[i - far:j - far], a[i - near:j - near], out=a[i:j])
        i = j
    out = a[start:total]
    return (1 - out).astype(np.uint8) if inverted else out.copy()


def bits_per_symbol(m: int) -> int:
    """1, 2 or 3 for BPSK, QPSK and 8PSK."""
    table = {2: 1, 4: 2, 8: 3}
    if m not in table:
        raise ValueError(f"m must be 2, 4 or 8, got {m}")
    return table[m]


def gray_decode(labels: NDArray[np.uint8]) -> NDArray[np.uint8]:
    """Symbol indices whose Gray labels ``d ^ (d >> 1)`` are ``labels`` (at most 8 bits)."""
    d = np.asarray(labels, np.uint8).copy()
    for shift in (1, 2, 4):
        d ^= d >> shift
    return d


def symbols(name: str, m: int, count: int, start: int = 0) -> NDArray[np.uint8]:
    """``count`` symbol indices of m-PSK carrying the named sequence, from symbol ``start``
    (bit ``start * log2(m)``): ``log2(m)`` bits per symbol, first bit most significant, taken
    as the symbol's Gray label."""
    b = bits_per_symbol(m)
    raw = bits(name, count * b, start * b).reshape(count, b)
    weights = (1 << np.arange(b - 1, -1, -1)).astype(np.uint8)
    labels = (raw * weights).sum(axis=1, dtype=np.uint8)
    return gray_decode(labels)
