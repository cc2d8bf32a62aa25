"""The M-PSK modulations kvaro measures: names, orders, bits per symbol and constellation points.

========  =====  ===============  ======================================
name      M      bits per symbol  symbol index t at angle
========  =====  ===============  ======================================
bpsk      2      1                2 pi t / 2
qpsk      4      2                2 pi t / 4 + pi / 4
8psk      8      3                2 pi t / 8
========  =====  ===============  ======================================

These are the points :class:`kvaro.ber.BerMeter` decides against (QPSK turned by pi/4, so that
its points lie on the diagonals); the bits a symbol carries are its Gray label
``t ^ (t >> 1)``, first bit most significant (see :mod:`kvaro.prbs`). Every part of kvaro that
names a modulation, counts its bits or draws its points takes them from here.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

__all__ = ["MODULATIONS", "bits_per_symbol", "order", "psk_points"]

#: name -> M, the number of points.
MODULATIONS: dict[str, int] = {"bpsk": 2, "qpsk": 4, "8psk": 8}

_BITS = {2: 1, 4: 2, 8: 3}


def order(modulation: str | int) -> tuple[str, int]:
    """The name and the order M of a modulation given either way.

    Parameters
    ----------
    modulation : str or int
        ``"bpsk"``, ``"qpsk"`` or ``"8psk"`` (any case), or M = 2, 4 or 8.

    Returns
    -------
    name : str
        The lower-case name.
    m : int
        The number of constellation points.

    Raises
    ------
    ValueError
        For any other modulation.
    """
    if isinstance(modulation, str):
        key = modulation.lower()
        if key in MODULATIONS:
            return key, MODULATIONS[key]
    elif not isinstance(modulation, bool) and modulation in _BITS:
        m = int(modulation)
        return next(name for name, order_ in MODULATIONS.items() if order_ == m), m
    raise ValueError(f'modulation must be "bpsk", "qpsk" or "8psk" (or m = 2, 4, 8), got {modulation!r}')


def bits_per_symbol(m: int) -> int:
    """Bits one symbol of M-PSK carries: 1, 2 or 3 for BPSK, QPSK and 8PSK.

    Parameters
    ----------
    m : int
        The order: 2, 4 or 8.

    Returns
    -------
    int
        log2(m).

    Raises
    ------
    ValueError
        For any other m.
    """
    if isinstance(m, bool) or m not in _BITS:
        raise ValueError(f"m must be 2, 4 or 8, got {m}")
    return _BITS[m]


def psk_points(m: int) -> NDArray[np.complex128]:
    """The unit-magnitude constellation points of M-PSK, indexed by symbol.

    Parameters
    ----------
    m : int
        The order: 2, 4 or 8.

    Returns
    -------
    ndarray of complex128, shape (m,)
        Point t at angle 2 pi t / m, plus pi/4 for QPSK.

    Raises
    ------
    ValueError
        For any other m.
    """
    bits_per_symbol(m)
    turn = np.pi / 4 if m == 4 else 0.0
    points: NDArray[np.complex128] = np.exp(1j * (2 * np.pi * np.arange(m) / m + turn))
    return points
