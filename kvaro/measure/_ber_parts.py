"""The records that carry :class:`kvaro.measure.BerAccumulator` runs over parts of one
recording into one result: the alignment found on the marker, and the counts of a part."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

_STOPPED_RUN = (
    "a run with stop=True ends on its own error count and cannot be combined with other parts: build "
    "the parts with stop=False"
)


@dataclass(frozen=True)
class BerAlignment:
    """Where a stream sits against its truth: rx symbol i carries truth symbol i + lag, rotated
    by ``phase`` radians, as a marker detection found it (``ok``) with ``margin_db`` to spare.
    The :attr:`BerAccumulator.alignment` of the run over the part of a recording that holds the
    marker; the runs over later parts take it (``alignment=``) instead of a marker of their own.

    For a PRBS the alignment is where its register sits (``pattern``, ``lag_bits``), as the
    latest sync found it.

    Attributes
    ----------
    ok : bool
        The marker or the PRBS was found; without it nothing is scored.
    lag : int or None
        Rx symbol i carries truth symbol i + lag; for a PRBS, ``lag_bits / log2(M)`` when that is
        whole, else None.
    phase : float
        Carrier rotation removed before the decisions, radians.
    margin_db : float
        How far the detection cleared its threshold.
    pattern : str or None
        The PRBS found (``"PRBS-15r"``); None for an array truth.
    lag_bits : int or None
        For a PRBS: rx bit j (bit b of symbol i is j = i log2(M) + b) carries bit j + lag_bits of
        the pattern from its all-ones register.
    """

    ok: bool
    lag: int | None
    phase: float
    margin_db: float
    pattern: str | None = None
    lag_bits: int | None = None


@dataclass(frozen=True)
class BerPartial:
    """What one :class:`BerAccumulator` counted (:meth:`BerAccumulator.partials`), to combine with
    the run over another part of the same recording (:meth:`BerAccumulator.result`, ``extra=``).

    Attributes
    ----------
    plan : tuple of (str, value) pairs
        What must agree for counts to add: modulation, truth, marker, target_errors, conf.
    alignment : BerAlignment
        The part's own.
    symbols_seen, skipped : int
        Symbols read, and read but not scored.
    errors, symbols : int
        Symbol errors and symbols scored.
    bit_errors, bits : int
        Bit errors and bits scored.
    sums : (float, float, float, int)
        Re and im of sum rx conj(ref), sum abs(rx)^2, and the symbols summed: what Es/N0 is
        formed from.
    losses, slips, unsynced : int
        Losses of sync, those after which the PRBS sat elsewhere, and symbols not scored while
        out of sync.
    """

    plan: tuple[tuple[str, Any], ...]
    alignment: BerAlignment
    symbols_seen: int
    skipped: int
    errors: int
    symbols: int
    bit_errors: int
    bits: int
    sums: tuple[float, float, float, int]
    losses: int = 0
    slips: int = 0
    unsynced: int = 0


def combine(parts: list[BerPartial]) -> BerPartial:
    """The counts and sums of parts measured alike, added in part order.

    Parameters
    ----------
    parts : list of BerPartial
        The first one's plan is the one the others must have; its alignment is kept.

    Returns
    -------
    BerPartial

    Raises
    ------
    TypeError
        When a part is not a BerPartial.
    ValueError
        When a part was measured differently, naming what differs.
    """
    plan = parts[0].plan
    for p in parts[1:]:
        if not isinstance(p, BerPartial):
            raise TypeError("extra must hold BerPartial records (from BerAccumulator.partials())")
        if p.plan != plan:
            diff = ", ".join(
                f"{k} {v!r} here, {dict(p.plan).get(k)!r} there" for k, v in plan if dict(p.plan).get(k) != v
            )
            raise ValueError(f"cannot combine runs measured differently: {diff}")

    def total(name: str) -> int:
        return sum(int(getattr(p, name)) for p in parts)

    sums = [0.0, 0.0, 0.0, 0]
    for p in parts:
        for k in range(4):
            sums[k] += p.sums[k]
    return BerPartial(
        plan,
        parts[0].alignment,
        total("symbols_seen"),
        total("skipped"),
        total("errors"),
        total("symbols"),
        total("bit_errors"),
        total("bits"),
        (sums[0], sums[1], sums[2], int(sums[3])),
        total("losses"),
        total("slips"),
        total("unsynced"),
    )
