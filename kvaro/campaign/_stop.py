"""When a point of a campaign has been measured enough, as a BER tester's stop rules say."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

__all__ = ["REASONS", "StopRules"]

#: Why a point stopped, as each row says it.
REASONS = {
    "target_errors": "reached the target of symbol errors (the rate is (r-1)/(N-1))",
    "max_symbols": "scored the most symbols allowed",
    "max_seconds": "ran the most seconds allowed",
    "min_symbols": "reached the target of errors within the least symbols, scored them all",
    "end_of_data": "the recording ended",
    "floor": "skipped: an earlier point's upper limit was below the floor",
    "not_aligned": "the truth was not found in the recording",
}


@dataclass(frozen=True)
class StopRules:
    """The stop rules of every point of a campaign.

    A point stops at the first of: its ``target_errors``-th symbol error (and then its rates
    are the unbiased (r-1)/(N-1) of a run stopped at an error count), ``max_symbols`` scored,
    ``max_seconds`` of measuring, or the end of its data (rates r/N). With ``min_symbols`` a
    point whose target is reached within its first ``min_symbols`` symbols scores exactly
    those (a fixed length: r/N). Once a point's upper limit of the BER is below ``floor``, the
    points after it are skipped (they are measured in the order given: put the rates falling).

    Attributes
    ----------
    target_errors : int
        Symbol errors that end a point, >= 1.
    max_symbols : int or None
        Most symbols a point scores.
    max_seconds : float or None
        Most seconds a point measures.
    min_symbols : int
        Least symbols a point scores, >= 0.
    floor : float or None
        The BER below which the rest of the points are not measured.
    """

    target_errors: int = 200
    max_symbols: int | None = 10**6
    max_seconds: float | None = None
    min_symbols: int = 0
    floor: float | None = None

    def __post_init__(self) -> None:
        if self.target_errors < 1:
            raise ValueError(f"target_errors must be >= 1, got {self.target_errors}")
        if self.max_symbols is not None and self.max_symbols < 1:
            raise ValueError(f"max_symbols must be >= 1, got {self.max_symbols}")
        if self.max_seconds is not None and not 0 < self.max_seconds < math.inf:
            raise ValueError(f"max_seconds must be a positive number, got {self.max_seconds}")
        if self.min_symbols < 0:
            raise ValueError(f"min_symbols must be >= 0, got {self.min_symbols}")
        if self.max_symbols is not None and self.min_symbols > self.max_symbols:
            raise ValueError(f"min_symbols ({self.min_symbols}) exceeds max_symbols ({self.max_symbols})")
        if self.floor is not None and not 0 < self.floor < 1:
            raise ValueError(f"floor must lie in (0, 1), got {self.floor}")

    def to_dict(self) -> dict[str, Any]:
        """The rules as JSON-ready values.

        Returns
        -------
        dict
        """
        return {
            "target_errors": self.target_errors,
            "max_symbols": self.max_symbols,
            "max_seconds": self.max_seconds,
            "min_symbols": self.min_symbols,
            "floor": self.floor,
        }
