"""How a BER tester finds a PRBS in received symbols at any phase, and when it has lost it.

Acquisition (:func:`acquire`) works on a window of received symbols. The carrier phase is known
to within a turn of 2 pi / M from the M-th power of the symbols; for each of those M turns (and
each pattern asked for) the symbols are decided and their Gray labels read as bits. Bits of the
pattern obey its recurrence wherever none of the three bits involved is in error
(:func:`kvaro.prbs.violations`): bits of another pattern, or at another turn, break it at about
half the places, and the pattern's own bits at the rate r = (1 - (1 - 2p)^3)/2 their error rate p
gives, which tells p. The register is loaded with n bits where the recurrence breaks least
around them, and the pattern from there (:func:`kvaro.prbs.follow`) is compared with the next
:data:`VERIFY_BITS` received bits: it is taken when no more of them differ than p and a margin
allow (at most :data:`THRESHOLD`), and of several loading points the one with the fewest. A
register loaded with an error gives the pattern plus a sparse pattern of its own, more bits
differing than p explains, so it is refused rather than scored; unrelated bits differ at a half.
:func:`kvaro.prbs.locate` then gives the index of the bits loaded. Scoring starts after the 2n bits
around the loading point: they were chosen for breaking the recurrence least.

Loss of sync: in every window of about :data:`LOSS_BITS` bits scored, more than
:data:`THRESHOLD` of them in error (a slip, dropped samples, another signal) means the scoring is
no longer against the pattern; the window is not counted, and acquisition starts again at it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .. import prbs
from ..modulation import bits_per_symbol, psk_points

#: Bits of one acquisition window (4096 bits: 4096 BPSK, 2048 QPSK or 1366 8-PSK symbols).
SYNC_BITS = 4096
#: Bits compared with the pattern after the register is loaded.
VERIFY_BITS = 2048
#: Bits of one window of the loss-of-sync rule.
LOSS_BITS = 1024
#: Fraction of bits in error above which a stretch is not the pattern.
THRESHOLD = 0.375
_CANDIDATES = 64  # loading points tried per hypothesis
_NOT_IT = 0.47  # recurrence broken at more than this rate: not this pattern at this turn (random: 0.5)
_MARGIN = 0.06  # bits differing beyond the error rate the recurrence shows: a register loaded wrong
_PRECHECK = 256  # bits compared first


def window_symbols(m: int, bits: int) -> int:
    """Symbols that carry at least ``bits`` bits of M-PSK.

    Parameters
    ----------
    m : int
        The order.
    bits : int
        Bits wanted.

    Returns
    -------
    int
    """
    return -(-bits // bits_per_symbol(m))


def lost(bit_errors: int, bits: int) -> bool:
    """Whether a scored window says that sync is lost (see the module's rule).

    Parameters
    ----------
    bit_errors, bits : int
        The window's counts.

    Returns
    -------
    bool
        True when the window has at least a quarter of :data:`LOSS_BITS` and more than
        :data:`THRESHOLD` of them are in error.
    """
    return bits >= LOSS_BITS // 4 and bit_errors > THRESHOLD * bits


def decide_bits(z: NDArray[np.complex64], m: int, phase: float) -> NDArray[np.uint8]:
    """The bits nearest-point decisions give after turning the symbols back by ``phase``.

    Parameters
    ----------
    z : array of complex
        Symbol-rate samples.
    m : int
        The order.
    phase : float
        Carrier rotation to remove, radians.

    Returns
    -------
    ndarray of uint8
        ``log2(m)`` bits per symbol, the Gray label's first bit first.
    """
    b = bits_per_symbol(m)
    turn = np.pi / 4 if m == 4 else 0.0
    angle = np.angle(z.astype(np.complex128) * np.exp(-1j * phase)) - turn
    idx = np.round(angle * m / (2 * np.pi)).astype(np.int64) % m
    labels = idx ^ (idx >> 1)
    out: NDArray[np.uint8] = ((labels[:, None] >> np.arange(b - 1, -1, -1)) & 1).astype(np.uint8).ravel()
    return out


def truth_symbols(pattern: str, m: int, first_bit: int, count: int) -> NDArray[np.uint8]:
    """Symbol indices of ``count`` symbols whose first bit is bit ``first_bit`` of the pattern.

    Parameters
    ----------
    pattern : str
        The pattern.
    m : int
        The order.
    first_bit : int
        Index in the pattern (any integer: taken modulo its period).
    count : int
        Symbols.

    Returns
    -------
    ndarray of uint8
    """
    gen = prbs.Prbs(pattern)
    gen.skip(first_bit % prbs.period(pattern))
    return gen.symbols(m, count)


@dataclass(frozen=True)
class Sync:
    """A PRBS found: rx bit j (bit b of symbol i is j = i log2(M) + b) carries bit j + lag_bits of
    the pattern, after turning the symbols back by ``phase``; scoring may start at symbol
    ``start``.

    Attributes
    ----------
    pattern : str
        The pattern's written name (``"PRBS-15r"``).
    lag_bits : int
        Offset into the pattern, in (-period/2, period/2].
    phase : float
        Carrier rotation, radians, from the symbols against the pattern (data-aided).
    start : int
        First symbol after the bits the register was loaded from.
    fraction : float
        Fraction of the verified bits that differed from the pattern.
    """

    pattern: str
    lag_bits: int
    phase: float
    start: int
    fraction: float

    @property
    def margin_db(self) -> float:
        """How far the verification cleared :data:`THRESHOLD`, in dB."""
        return 10 * math.log10(THRESHOLD / max(self.fraction, 1.0 / VERIFY_BITS))


def _signed(offset: int, period: int) -> int:
    offset %= period
    return offset - period if offset > period // 2 else offset


def _try(pattern: str, bits: NDArray[np.uint8]) -> tuple[int, int, float] | None:
    """(pattern index of bits[0], bits the register used, fraction differing) of the best loading
    point that verifies in ``bits``; None where none does."""
    n = prbs.POLYNOMIALS[prbs._key(pattern)][0]
    v = prbs.violations(pattern, bits)  # flag t is bit t + n: it involves bits t .. t + n
    last = bits.shape[0] - 2 * n - VERIFY_BITS
    if last < 0 or v.mean() > _NOT_IT:
        return None
    rate = _rate_of_violations(float(v.mean()))
    accept = min(THRESHOLD, rate + _MARGIN)
    # Loading points j by the flags of bits j .. j + 2n - 1, cleanest first: at a high error rate
    # a stretch wholly clean is rare, and any clean n bits to load from will do.
    counts = np.convolve(v, np.ones(n, np.int64), "valid")[: last + 1]
    order = np.argsort(counts, kind="stable")[:_CANDIDATES]
    best: tuple[float, int] | None = None
    for j in order[counts[order] <= n // 4].tolist():
        ref = prbs.follow(pattern, bits[j : j + n], n + VERIFY_BITS)[n:]
        got = bits[j + 2 * n : j + 2 * n + VERIFY_BITS]
        if np.count_nonzero(ref[:_PRECHECK] != got[:_PRECHECK]) > (accept + _MARGIN) * _PRECHECK:
            continue
        fraction = int(np.count_nonzero(ref != got)) / VERIFY_BITS
        if fraction <= accept and (best is None or fraction < best[0]):
            best = (fraction, j)
    if best is None:
        return None
    fraction, j = best
    p = prbs.locate(pattern, bits[j : j + n])
    if p is None:  # all zeros (inverted: ones) cannot be loaded, and would not have verified
        return None
    return (p - j) % prbs.period(pattern), j + 2 * n, fraction


def _rate_of_violations(v: float) -> float:
    """The bit error rate at which a recurrence of three bits breaks at the rate v."""
    return (1.0 - math.pow(max(1.0 - 2.0 * v, 1e-12), 1.0 / 3.0)) / 2.0


def carrier_turn(z: NDArray[np.complex64], m: int) -> float:
    """The carrier phase modulo 2 pi / M, from the M-th power of the symbols.

    Parameters
    ----------
    z : array of complex
        Symbols.
    m : int
        The order.

    Returns
    -------
    float
        Radians, in [-pi/M, pi/M).
    """
    turn = np.pi / 4 if m == 4 else 0.0
    s = np.sum(z.astype(np.complex128) ** m) * np.exp(-1j * m * turn)
    return float(np.angle(s)) / m


def acquire(z: NDArray[np.complex64], first: int, m: int, patterns: list[str]) -> Sync | None:
    """Find one of the patterns in a window of symbols (see the module).

    Parameters
    ----------
    z : array of complex
        The window, :data:`SYNC_BITS` bits of symbols or more.
    first : int
        Recording index of z[0].
    m : int
        The order.
    patterns : list of str
        The patterns to look for, in order of preference.

    Returns
    -------
    Sync or None
        The pattern that verified with the fewest bits differing; None when none did.
    """
    k = bits_per_symbol(m)
    base = carrier_turn(z, m)
    best: tuple[float, str, int, float, int] | None = None
    for r in range(m):
        phase = base + 2 * np.pi * r / m
        bits = decide_bits(z, m, phase)
        for pattern in patterns:
            found = _try(pattern, bits)
            if found is not None and (best is None or found[2] < best[0]):
                best = (found[2], pattern, found[0], phase, found[1])
    if best is None:
        return None
    fraction, pattern, offset, _, used = best
    period = prbs.period(pattern)
    lag_bits = _signed(offset - first * k, period)
    ref = psk_points(m)[truth_symbols(pattern, m, first * k + lag_bits, z.shape[0])]
    phase = float(np.angle(np.sum(z.astype(np.complex128) * np.conj(ref))))
    return Sync(prbs.canonical(pattern), lag_bits, phase, first + -(-used // k), fraction)


class PrbsTruth:
    """The truth symbols of a stream in sync with a pattern, by recording index of the symbol.

    Parameters
    ----------
    pattern : str
        The pattern.
    m : int
        The order.
    lag_bits : int
        As :attr:`Sync.lag_bits`.
    """

    def __init__(self, pattern: str, m: int, lag_bits: int) -> None:
        self.pattern, self.m, self.lag_bits = pattern, m, int(lag_bits)
        self._k = bits_per_symbol(m)
        self._gen = prbs.Prbs(pattern)
        self._lo = -1  # the symbols generated last, from _lo on (the generator stands after them)
        self._last = np.zeros(0, np.uint8)

    def get(self, lo: int, hi: int) -> NDArray[np.uint8]:
        """Truth of rx symbols lo .. hi - 1 (a stretch that overlaps the last one read is read on
        from there).

        Parameters
        ----------
        lo, hi : int
            Recording indices.

        Returns
        -------
        ndarray of uint8
        """
        end = self._lo + self._last.shape[0]
        if not self._lo <= lo <= end or self._lo < 0:
            self._gen = prbs.Prbs(self.pattern)
            self._gen.skip((lo * self._k + self.lag_bits) % prbs.period(self.pattern))
            self._lo, self._last, end = lo, np.zeros(0, np.uint8), lo
        if hi > end:
            self._last = np.concatenate([self._last[lo - self._lo :], self._gen.symbols(self.m, hi - end)])
            self._lo = lo
        out: NDArray[np.uint8] = self._last[lo - self._lo : hi - self._lo].copy()
        return out

    def get_state(self) -> bytes:
        """Nothing: the truth is the pattern from ``lag_bits`` on, whatever was read before.

        Returns
        -------
        bytes
            Empty.
        """
        return b""

    def set_state(self, blob: bytes) -> None:
        """Start reading afresh (see :meth:`get_state`).

        Parameters
        ----------
        blob : bytes
            Ignored.
        """
        self._lo, self._last = -1, np.zeros(0, np.uint8)


def other_pattern(z: NDArray[np.complex64], m: int, asked: list[str]) -> str | None:
    """Which other pattern a window holds when none of those asked for was found.

    Parameters
    ----------
    z : array of complex
        The window.
    m : int
        The order.
    asked : list of str
        The patterns looked for.

    Returns
    -------
    str or None
        The pattern that verifies there, or None when none of :data:`kvaro.prbs.NAMES` does.
    """
    others = [p for p in prbs.NAMES if p not in {prbs.canonical(a) for a in asked}]
    found = acquire(z, 0, m, others) if others else None
    return None if found is None else found.pattern
