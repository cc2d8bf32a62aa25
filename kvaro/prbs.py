"""Pseudo-random binary sequences of the test patterns, in both of their conventions, and their
mapping to symbols.

=========  ======================  =========  ========  =====================================
name       feedback polynomial     period     output    where it comes from
=========  ======================  =========  ========  =====================================
PRBS-7     x^7 + x^6 + 1           127        as is     the usual PRBS-7
PRBS-9     x^9 + x^5 + 1           511        as is     ITU-T O.150
PRBS-11    x^11 + x^9 + 1          2047       as is     ITU-T O.150
PRBS-15    x^15 + x^14 + 1         32767      inverted  ITU-T O.150
PRBS-20    x^20 + x^3 + 1          1048575    as is     ITU-T O.150
PRBS-23    x^23 + x^18 + 1         8388607    inverted  ITU-T O.150
PRBS-31    x^31 + x^28 + 1         2**31 - 1  inverted  ITU-T O.150
=========  ======================  =========  ========  =====================================

Each also has its reciprocal form, named with an ``r`` (``PRBS-15r``): the reciprocal polynomial
x^n + x^(n-k) + 1, output as generated. It is the pattern run backwards, and not inverted: what
GNU Radio's ``digital.glfsr_source_b(n)`` and many test sets emit for PRBS-7, 9, 11, 15, 23 and 31
(for n = 20, glfsr_source_b emits the O.150 PRBS-20 itself).

For the polynomial x^n + x^k + 1 the register's stages k and n are added modulo two and fed back
to the first stage, which gives the bit recurrence ``a[i] = a[i - k] XOR a[i - n]``; the register
starts all ones, so the first n bits are ones. The inverted patterns output ``1 - a[i]``.
:func:`bits` is vectorised: a bit depends only on bits at least k behind, so k bits come from one
XOR of two earlier slices; and since squaring a polynomial over GF(2) squares each term, the
sequence also obeys ``a[i] = a[i - 2^j k] XOR a[i - 2^j n]``, which lets the blocks double in
length once enough of the sequence exists.

The sequence is a power of the shift: bits ``a[p : p + n]`` are ``sum c_j a[j : j + n]`` over the
coefficients ``c_j`` of ``x^p mod f(x)``, f = x^n + x^(n-k) + 1 (the shift's own polynomial).
That jumps a generator to any index at once (:meth:`Prbs.skip`), and, read backwards (the
coefficients of a window, then the discrete logarithm of that polynomial), finds the index of
any n received bits (:func:`locate`): how a tester loads its register from the received bits.

:func:`symbols` groups the bits into symbols of ``log2(m)`` bits, first bit most significant,
and maps each group through the Gray code of :class:`kvaro.ber.BerMeter`: the group is the
symbol's Gray label ``g(d) = d ^ (d >> 1)``, so the symbol index is its inverse.
"""

from __future__ import annotations

import functools
import math

import numpy as np
from numpy.typing import NDArray

from .modulation import bits_per_symbol

__all__ = [
    "NAMES",
    "POLYNOMIALS",
    "Prbs",
    "bits",
    "bits_per_symbol",
    "canonical",
    "follow",
    "gray_decode",
    "locate",
    "period",
    "symbols",
    "violations",
]

#: name -> (n, k, inverted) for the feedback polynomial x^n + x^k + 1.
POLYNOMIALS: dict[str, tuple[int, int, bool]] = {
    "prbs7": (7, 6, False),
    "prbs9": (9, 5, False),
    "prbs11": (11, 9, False),
    "prbs15": (15, 14, True),
    "prbs20": (20, 3, False),
    "prbs23": (23, 18, True),
    "prbs31": (31, 28, True),
}
POLYNOMIALS.update({f"{key}r": (n, n - k, False) for key, (n, k, _) in list(POLYNOMIALS.items())})

#: The patterns by their written names, the O.150 form of each before its reciprocal.
NAMES: tuple[str, ...] = tuple(f"PRBS-{n}{form}" for n in (7, 9, 11, 15, 20, 23, 31) for form in ("", "r"))


def _key(name: str) -> str:
    return name.lower().replace("-", "").replace("_", "")


def _lookup(name: str) -> tuple[int, int, bool]:
    key = _key(name)
    if key not in POLYNOMIALS:
        raise ValueError(
            f"unknown PRBS {name!r}: use one of PRBS-7, PRBS-9, PRBS-11, PRBS-15, PRBS-20, PRBS-23, PRBS-31, "
            "or the reciprocal form with an r (PRBS-15r)"
        )
    return POLYNOMIALS[key]


def canonical(name: str) -> str:
    """The written name of a pattern: ``"prbs_15R"`` is ``"PRBS-15r"``.

    Parameters
    ----------
    name : str
        Any spelling :func:`bits` takes.

    Returns
    -------
    str

    Raises
    ------
    ValueError
        For an unknown name.
    """
    _lookup(name)
    key = _key(name)
    return f"PRBS-{key[4:].rstrip('r')}{'r' if key.endswith('r') else ''}"


def period(name: str) -> int:
    """Bits before a pattern repeats, ``2**n - 1``.

    Parameters
    ----------
    name : str
        The pattern.

    Returns
    -------
    int

    Raises
    ------
    ValueError
        For an unknown name.
    """
    return (1 << _lookup(name)[0]) - 1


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


# -- the sequence as powers of the shift, over GF(2)[x] / f(x) (polynomials as Python ints)


def _mulmod(a: int, b: int, f: int, n: int) -> int:
    """a * b mod f over GF(2), f of degree n."""
    out = 0
    while b:
        if b & 1:
            out ^= a
        b >>= 1
        a <<= 1
        if a >> n & 1:
            a ^= f
    return out


def _reduce(a: int, f: int, n: int) -> int:
    while a.bit_length() > n:
        a ^= f << (a.bit_length() - 1 - n)
    return a


def _powmod(e: int, f: int, n: int) -> int:
    """x**e mod f."""
    out, base = 1, 2
    while e:
        if e & 1:
            out = _mulmod(out, base, f, n)
        base = _mulmod(base, base, f, n)
        e >>= 1
    return out


@functools.cache
def _field(n: int, k: int) -> tuple[int, NDArray[np.uint8], tuple[tuple[int, int], ...]]:
    """The shift's polynomial f, the first 2n raw bits, and the windows a[j : j + n] (j < n) as a
    basis with distinct leading bits, highest first: (vector, the combination of j that makes it)."""
    f = (1 << n) | (1 << (n - k)) | 1
    first = np.ones(2 * n, np.uint8)
    _extend(first, n, 2 * n, n, k)
    weights = 1 << np.arange(n, dtype=np.int64)
    rows: list[tuple[int, int]] = []
    for j in range(n):
        v, c = int(first[j : j + n].astype(np.int64) @ weights), 1 << j
        for pv, pc in rows:
            if v ^ pv < v:  # pv's leading bit is set in v
                v, c = v ^ pv, c ^ pc
        rows.append((v, c))
        rows.sort(reverse=True)
    return f, first, tuple(rows)


def _window(n: int, k: int, index: int) -> NDArray[np.uint8]:
    """Raw bits a[index : index + n] of the sequence started all ones, by the jump x**index mod f."""
    f, first, _ = _field(n, k)
    c = _powmod(index, f, n)
    out = np.zeros(n, np.uint8)
    for j in range(n):
        if c >> j & 1:
            out ^= first[j : j + n]
    return out


@functools.cache
def _baby_giant(n: int, k: int) -> tuple[dict[int, int], tuple[tuple[int, ...], ...], int]:
    """Tables of the discrete logarithm to base x: x**j for j < m, and multiplication by x**-m
    byte by byte."""
    f = (1 << n) | (1 << (n - k)) | 1
    order = (1 << n) - 1
    m = math.isqrt(order) + 1
    baby: dict[int, int] = {}
    e = 1
    for j in range(m):
        baby.setdefault(e, j)
        e <<= 1
        if e >> n & 1:
            e ^= f
    g = _powmod(order - m % order, f, n)
    tables = tuple(
        tuple(_mulmod(_reduce(v << (8 * b), f, n), g, f, n) for v in range(256)) for b in range((n + 7) // 8)
    )
    return baby, tables, m


def _log(c: int, n: int, k: int) -> int:
    """p with x**p = c mod f (c not 0): baby steps and giant steps."""
    baby, tables, m = _baby_giant(n, k)
    order = (1 << n) - 1
    h = c
    for i in range(m + 1):
        j = baby.get(h)
        if j is not None:
            return (i * m + j) % order
        acc, b = 0, 0
        while h:
            acc ^= tables[b][h & 255]
            h >>= 8
            b += 1
        h = acc
    raise RuntimeError("internal: no discrete logarithm")  # f is primitive: every c != 0 has one


def locate(name: str, window: NDArray[np.uint8] | list[int]) -> int | None:
    """The index of n bits of a pattern: where its register holds them.

    Parameters
    ----------
    name : str
        The pattern (see :data:`NAMES`), of n stages.
    window : array of 0 / 1
        n consecutive output bits.

    Returns
    -------
    int or None
        p in [0, period) with ``bits(name, n, start=p)`` equal to the window; None for the one
        window the pattern never holds (the register all zeros, before any inversion).

    Raises
    ------
    ValueError
        For an unknown name, or a window that is not n bits.
    """
    n, k, inverted = _lookup(name)
    w = np.asarray(window, np.uint8).ravel()
    if w.shape[0] != n:
        raise ValueError(f"{canonical(name)} has {n} stages: give {n} bits, not {w.shape[0]}")
    raw = (w ^ np.uint8(inverted)) & 1
    v = int(raw.astype(np.int64) @ (1 << np.arange(n, dtype=np.int64)))
    if v == 0:
        return None
    _, _, basis = _field(n, k)
    c = 0
    for pv, pc in basis:
        if v ^ pv < v:
            v, c = v ^ pv, c ^ pc
    if v:
        raise RuntimeError("internal: the first windows of a pattern span every window")
    return _log(c, n, k)


def follow(name: str, window: NDArray[np.uint8], count: int) -> NDArray[np.uint8]:
    """The bits that follow n bits of a pattern, as its register loaded with them gives them.

    Parameters
    ----------
    name : str
        The pattern, of n stages.
    window : array of 0 / 1
        n consecutive output bits.
    count : int
        Bits to give, >= 0.

    Returns
    -------
    ndarray of uint8
        The ``count`` output bits after the window.
    """
    n, k, inverted = _lookup(name)
    a = np.empty(n + count, np.uint8)
    a[:n] = (np.asarray(window, np.uint8)[:n] ^ np.uint8(inverted)) & 1
    _extend(a, n, n + count, n, k)
    out: NDArray[np.uint8] = a[n:] ^ np.uint8(inverted)
    return out


def violations(name: str, b: NDArray[np.uint8]) -> NDArray[np.uint8]:
    """Where received bits break a pattern's recurrence: 1 at bit i (>= n) when
    ``b[i] ^ b[i - k] ^ b[i - n]`` is not what the pattern gives there (0, or 1 when inverted).

    A bit error breaks it at up to three places, and bits of another pattern (or none) at about
    half of them: the test of a pattern that needs neither its phase nor its index.

    Parameters
    ----------
    name : str
        The pattern.
    b : array of 0 / 1
        Consecutive bits.

    Returns
    -------
    ndarray of uint8
        ``len(b) - n`` flags, flag t for bit t + n (empty for fewer bits than n).
    """
    n, k, inverted = _lookup(name)
    b = np.asarray(b, np.uint8)
    if b.shape[0] <= n:
        return np.zeros(0, np.uint8)
    out: NDArray[np.uint8] = b[n:] ^ b[n - k : b.shape[0] - k] ^ b[: b.shape[0] - n] ^ np.uint8(inverted)
    return out


def bits(name: str, count: int, start: int = 0) -> NDArray[np.uint8]:
    """Bits of a named sequence.

    Parameters
    ----------
    name : str
        One of :data:`NAMES`, such as "PRBS-15" or "PRBS-15r" (case, "-" and "_" do not matter).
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
        """Pass over bits (a jump, however many).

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
        if count <= self._HISTORY:
            self._raw(count)
            return
        n, k = self._n, self._k
        target = (self.position + count) % ((1 << n) - 1)
        # The register at the target is the n bits before it.
        self._known = _window(n, k, (target - n) % ((1 << n) - 1))
        self._pos = n
        self.position += count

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
