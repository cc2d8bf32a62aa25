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

import numpy as np
from numpy.typing import NDArray

from .modulation import bits_per_symbol

__all__ = ["POLYNOMIALS", "Prbs", "bits", "symbols", "bits_per_symbol", "gray_decode"]

#: name -> (n, k, inverted) for the feedback polynomial x^n + x^k + 1.
POLYNOMIALS: dict[str, tuple[int, int, bool]] = {
    "prbs7": (7, 6, False),
    "prbs9": (9, 5, False),
    "prbs15": (15, 14, True),
    "prbs23": (23, 18, True),
    "prbs31": (31, 28, True),
}


def _lookup(name: str) -> tuple[int, int, bool]:
    key = name.lower().replace("-", "").replace("_", "")
    if key not in POLYNOMIALS:
        raise ValueError(f"unknown PRBS {name!r}: use one of PRBS-7, PRBS-9, PRBS-15, PRBS-23, PRBS-31")
    return POLYNOMIALS[key]


def _extend(a: NDArray[np.uint8], have: int, total: int, n: int, k: int) -> None:
    """Fill a[have:total] from the recurrence, given a[:have] (have >= n) of the sequence."""
    scale = 1  # the recurrence in use: a[i] = a[i - scale*k] ^ a[i - scale*n]
    i = have
    while i < total:
        while i >= 2 * scale * n and scale * k < 1 << 16:
            scale *= 2
        near, far = scale * k, scale * n
        j = min(i + near, total)
        np.bitwise_xor(a[i - far : j - far], a[i - near : j - near], out=a[i:j])
        i = j


def bits(name: str, count: int, start: int = 0) -> NDArray[np.uint8]:
    """Bits of a named sequence.

    Parameters
    ----------
    name : str
        "PRBS-7", "PRBS-9", "PRBS-15", "PRBS-23" or "PRBS-31" (case, "-" and "_" do not matter).
    count : int
        Bits to give.
    start : int, optional
        Index of the first bit.

    Returns
    -------
    ndarray of uint8
        ``count`` bits, each 0 or 1.

    Raises
    ------
    ValueError
        For an unknown name or a negative count.
    """
    gen = Prbs(name)
    gen.skip(start)
    return gen.bits(count)


class Prbs:
    """A running generator of one sequence: successive calls continue where the last ended."""

    _HISTORY = 1 << 15  # bits kept between calls, so that long blocks use the doubled recurrences

    def __init__(self, name: str) -> None:
        self.name = name
        self._n, self._k, self._inverted = _lookup(name)
        self._known = np.ones(self._n, np.uint8)  # raw bits known (before inversion); starts as the register
        self._pos = 0  # index in _known of the next bit to hand out
        self.position = 0  #: bits handed out so far

    def _raw(self, count: int) -> NDArray[np.uint8]:
        need = self._pos + count
        if need > self._known.shape[0]:
            a = np.empty(need, np.uint8)
            a[: self._known.shape[0]] = self._known
            _extend(a, self._known.shape[0], need, self._n, self._k)
            self._known = a
        out = self._known[self._pos : need].copy()
        self._pos = need
        self.position += count
        if self._known.shape[0] > 2 * self._HISTORY:
            drop = self._known.shape[0] - self._HISTORY
            self._known, self._pos = self._known[drop:].copy(), self._pos - drop
        return out

    def bits(self, count: int) -> NDArray[np.uint8]:
        """The next bits of the sequence.

        Parameters
        ----------
        count : int
            Bits to give, >= 0.

        Returns
        -------
        ndarray of uint8
            Each 0 or 1.

        Raises
        ------
        ValueError
            For a negative count.
        """
        if count < 0:
            raise ValueError("count must be >= 0")
        raw = self._raw(count)
        return (1 - raw).astype(np.uint8) if self._inverted else raw

    def skip(self, count: int) -> None:
        """Pass over bits (modulo the period, so that any count is cheap).

        Parameters
        ----------
        count : int
            Bits to pass over, >= 0.

        Raises
        ------
        ValueError
            For a negative count.
        """
        if count < 0:
            raise ValueError("count must be >= 0")
        period = (1 << self._n) - 1
        rest = count % period if count >= period else count
        self.position += count - rest
        while rest:
            step = min(rest, 1 << 24)
            self._raw(step)
            rest -= step

    def symbols(self, m: int, count: int) -> NDArray[np.uint8]:
        """The next M-PSK symbol indices the sequence's bits make (see :func:`symbols`).

        Parameters
        ----------
        m : int
            The order: 2, 4 or 8.
        count : int
            Symbols to give.

        Returns
        -------
        ndarray of uint8
        """
        b = bits_per_symbol(m)
        raw = self.bits(count * b).reshape(count, b)
        weights = (1 << np.arange(b - 1, -1, -1)).astype(np.uint8)
        return gray_decode(raw @ weights if b > 1 else raw[:, 0])

    def get_state(self) -> bytes:
        """The position and the bits the recurrence needs, to continue elsewhere.

        Returns
        -------
        bytes
        """
        return self.position.to_bytes(16, "little") + self._pos.to_bytes(8, "little") + self._known.tobytes()

    def set_state(self, blob: bytes) -> None:
        """Continue from :meth:`get_state` of a generator of the same sequence.

        Parameters
        ----------
        blob : bytes
        """
        self.position = int.from_bytes(blob[:16], "little")
        self._pos = int.from_bytes(blob[16:24], "little")
        self._known = np.frombuffer(blob[24:], np.uint8).copy()


def gray_decode(labels: NDArray[np.uint8]) -> NDArray[np.uint8]:
    """The symbol indices of Gray labels.

    Parameters
    ----------
    labels : array of uint8
        Labels ``d ^ (d >> 1)`` of at most 8 bits.

    Returns
    -------
    ndarray of uint8
        The indices ``d``.
    """
    d = np.asarray(labels, np.uint8).copy()
    for shift in (1, 2, 4):
        d ^= d >> shift
    return d


def symbols(name: str, m: int, count: int, start: int = 0) -> NDArray[np.uint8]:
    """M-PSK symbol indices carrying a named sequence: ``log2(m)`` bits per symbol, first bit
    most significant, taken as the symbol's Gray label.

    Parameters
    ----------
    name : str
        The sequence (see :func:`bits`).
    m : int
        The order: 2, 4 or 8.
    count : int
        Symbols to give.
    start : int, optional
        Index of the first symbol (bit ``start * log2(m)``).

    Returns
    -------
    ndarray of uint8

    Raises
    ------
    ValueError
        For an unknown name or order.
    """
    gen = Prbs(name)
    gen.skip(start * bits_per_symbol(m))
    return gen.symbols(m, count)
