"""A one-sided verdict on an error rate, as a BER tester gives it: "BER <= 1e-6 at 95 %: shown".

The bound is the classic one of bit error rate testing: with b errors in n bits, the rate is
below p_U at confidence C when a Poisson count of mean n p_U would show b errors or fewer with
probability 1 - C (with no errors, p_U = -ln(1 - C) / n: about 3 / n at 95 %). It is the fixed-count
bound; for a run stopped at its error target it is conservative (a little high).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._json import jsonable

__all__ = ["Claim", "claim", "poisson_upper"]


def _at_most(b: int, mean: float) -> float:
    """P(Poisson(mean) <= b)."""
    if mean <= 0.0:
        return 1.0
    j = np.arange(b + 1, dtype=np.float64)
    logs = j * math.log(mean) - mean - np.array([math.lgamma(v + 1.0) for v in j])
    top = float(np.max(logs))
    return min(1.0, math.exp(top) * float(np.sum(np.exp(logs - top))))


def poisson_upper(errors: int, conf: float) -> float:
    """The mean count whose Poisson distribution shows ``errors`` or fewer with probability 1 - conf.

    Parameters
    ----------
    errors : int
        Errors counted, >= 0.
    conf : float
        One-sided confidence, in (0, 1).

    Returns
    -------
    float
        The upper bound of the mean, to a relative 1e-12 (``-ln(1 - conf)`` for no errors).

    Raises
    ------
    ValueError
        For a negative count or a confidence outside (0, 1).
    """
    if errors < 0 or not 0.0 < conf < 1.0:
        raise ValueError(f"need errors >= 0 and conf in (0, 1), got {errors} and {conf}")
    tail = 1.0 - conf
    if errors == 0:
        return -math.log(tail)
    lo, hi = float(errors), errors + 10.0 * math.sqrt(errors + 1.0) + 50.0
    while _at_most(errors, hi) > tail:
        hi *= 2
    while hi - lo > 1e-12 * hi:
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if _at_most(errors, mid) > tail else (lo, mid)
    return (lo + hi) / 2


@dataclass(frozen=True)
class Claim:
    """Whether a measured rate shows that the true one is at most a limit.

    Attributes
    ----------
    limit : float
        The rate claimed not to be exceeded.
    conf : float
        The one-sided confidence.
    upper : float
        The one-sided upper bound of the rate at that confidence (NaN with nothing counted).
    shown : bool
        ``upper <= limit``.
    more : int
        Further items (bits for a BER) without an error that would show it; 0 when shown.
    more_symbols : int
        The same in symbols.
    errors, count : int
        What the bound is formed from.
    """

    limit: float
    conf: float
    upper: float
    shown: bool
    more: int
    more_symbols: int
    errors: int
    count: int

    def to_dict(self) -> dict[str, Any]:
        """The verdict as JSON-ready values.

        Returns
        -------
        dict
            ``limit``, ``conf``, ``upper``, ``shown``, ``more_bits``, ``more_symbols``, ``errors``,
            ``bits``.
        """
        return {
            "limit": self.limit,
            "conf": self.conf,
            "upper": jsonable(self.upper),
            "shown": self.shown,
            "more_bits": self.more,
            "more_symbols": self.more_symbols,
            "errors": self.errors,
            "bits": self.count,
        }

    def line(self, what: str = "BER") -> str:
        """The verdict in words.

        Parameters
        ----------
        what : str, optional
            The rate's name.

        Returns
        -------
        str
        """
        head = f"{what} <= {self.limit:g} at {100 * self.conf:g} %: "
        if self.shown:
            return head + f"shown (upper bound {self.upper:.3e})"
        bound = f"upper bound {self.upper:.3e}" if math.isfinite(self.upper) else "nothing scored"
        return head + f"not shown ({bound}); {self.more_symbols:,} more symbols needed with no errors"


def claim(errors: int, count: int, limit: float, conf: float = 0.95, per_symbol: int = 1) -> Claim:
    """The one-sided verdict on a rate of ``errors`` in ``count`` (see the module).

    Parameters
    ----------
    errors, count : int
        Errors and what they are counted over (bits for a BER).
    limit : float
        The rate claimed, in (0, 1).
    conf : float, optional
        One-sided confidence, in (0, 1).
    per_symbol : int, optional
        Items per symbol (bits per symbol for a BER), for :attr:`Claim.more_symbols`.

    Returns
    -------
    Claim

    Raises
    ------
    ValueError
        For a limit or confidence outside (0, 1), or negative counts.
    """
    if not 0.0 < limit < 1.0:
        raise ValueError(f"the rate claimed must lie in (0, 1), got {limit}")
    if count < 0 or errors < 0:
        raise ValueError("errors and count must be >= 0")
    mean = poisson_upper(int(errors), conf)
    upper = mean / count if count else math.nan
    shown = bool(count) and upper <= limit
    more = 0 if shown else max(0, math.ceil(mean / limit) - int(count))
    return Claim(float(limit), float(conf), upper, shown, more, -(-more // per_symbol), int(errors), int(count))
