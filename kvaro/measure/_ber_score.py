"""The pieces of scoring a window of symbols that :class:`kvaro.measure.BerAccumulator` puts
together: one meter call per window, the symbol of the r-th error, and where a slip began."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..modulation import bits_per_symbol, psk_points
from . import _prbs_sync as sync
from ._source import CF32

_GUARD = 256  # symbols in front of each scored window: a meter never aligned skips truth 0 .. 255


def score_into(meter: Any, x: CF32, t: NDArray[np.uint8], sums: list[Any] | None) -> None:
    """Score symbols (rotation removed) against their truth, one for one, into a meter.

    Parameters
    ----------
    meter : kvaro.ber.BerMeter
        Counts them.
    x : array of complex64
        The symbols.
    t : array of uint8
        Their truth.
    sums : list or None
        Re and im of sum x conj(ref), sum abs(x)^2 and the symbols, added to when given.
    """
    if not x.shape[0]:
        return
    ext_truth = np.zeros(_GUARD + t.shape[0], np.uint8)
    ext_truth[_GUARD:] = t
    ext_rx = np.zeros(_GUARD + x.shape[0], np.complex64)
    ext_rx[_GUARD:] = x
    meter.set_truth(ext_truth)
    meter.score(ext_rx, _GUARD, _GUARD + x.shape[0])
    if sums is not None:
        wide = x.astype(np.complex128)
        xr = np.sum(wide * np.conj(psk_points(meter.m))[t])
        sums[0] += float(xr.real)
        sums[1] += float(xr.imag)
        sums[2] += float(np.sum(wide.real**2 + wide.imag**2))
        sums[3] += x.shape[0]


def prefix_to_error(meter: Any, x: CF32, t: NDArray[np.uint8], need: int) -> int:
    """The shortest prefix of x that holds ``need`` symbol errors (x must hold that many).

    Parameters
    ----------
    meter : kvaro.ber.BerMeter
        A scratch meter (reset here).
    x, t : arrays
        Symbols and truth, as :func:`score_into`.
    need : int
        Errors, >= 1.

    Returns
    -------
    int
        Symbols in the prefix: the last one holds the ``need``-th error.
    """
    lo, hi = 1, x.shape[0]
    while lo < hi:
        mid = (lo + hi) // 2
        meter.reset()
        score_into(meter, x[:mid], t[:mid], None)
        lo, hi = (lo, mid) if int(meter.errors) >= need else (mid + 1, hi)
    return lo


def bit_errors(x: CF32, t: NDArray[np.uint8], m: int) -> NDArray[np.int64]:
    """Bits in error in each symbol, by nearest-point decisions (to judge sync, not to count).

    Parameters
    ----------
    x, t : arrays
        Symbols (rotation removed) and their truth.
    m : int
        The order.

    Returns
    -------
    ndarray of int64
        0 .. log2(m) per symbol.
    """
    k = bits_per_symbol(m)
    got = sync.decide_bits(x, m, 0.0).reshape(-1, k)
    labels = t ^ (t >> 1)
    sent = ((labels[:, None] >> np.arange(k - 1, -1, -1)) & 1).astype(np.uint8)
    out: NDArray[np.int64] = np.count_nonzero(got != sent, axis=1).astype(np.int64)
    return out


def first_loss(errors: NDArray[np.int64], m: int, window: int) -> int | None:
    """The end of the first window (of ``window`` symbols, from the start) that says sync is lost.

    Parameters
    ----------
    errors : array of int64
        Bit errors per symbol (:func:`bit_errors`).
    m : int
        The order.
    window : int
        Symbols per window.

    Returns
    -------
    int or None
        The index after that window; None when none says so.
    """
    k = bits_per_symbol(m)
    for a in range(0, errors.shape[0], window):
        b = min(a + window, errors.shape[0])
        if sync.lost(int(errors[a:b].sum()), k * (b - a)):
            return b
    return None


def slip_start(errors: NDArray[np.int64], m: int, rate: float) -> int:
    """Where in a stretch the symbols stopped carrying their truth: the start of the tail most
    likely to be unrelated bits rather than the pattern at the bit error rate ``rate`` (the
    maximum of the tails' summed log-likelihood ratios, a cumulative-sum change point).

    Parameters
    ----------
    errors : array of int64
        Bit errors per symbol (:func:`bit_errors`).
    m : int
        The order.
    rate : float
        The bit error rate in sync, in (0, 0.5).

    Returns
    -------
    int
        The index of the first symbol of that tail.
    """
    k = bits_per_symbol(m)
    ratio = errors * np.log(0.5 / rate) + (k - errors) * np.log(0.5 / (1.0 - rate))
    tails = np.cumsum(ratio[::-1])[::-1]
    return int(np.argmax(tails))
