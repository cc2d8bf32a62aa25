"""The lines of ``kvaro ber``'s report that every kind of run shares, its error messages about
finding the truth, and what ``--prbs`` and ``--claim`` ask for."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from kvaro.errors import KvaroError, UsageError

if TYPE_CHECKING:
    from .ber import BerSettings


def prbs_option(text: str | None) -> tuple[int | None, str | None]:
    """The order and pattern ``--prbs`` names.

    Parameters
    ----------
    text : str or None
        ``"15"``, ``"15r"``, ``"auto"`` (or None: no PRBS).

    Returns
    -------
    (int or None, str or None)
        The order (None for auto) and the pattern (``"PRBS-15r"``, ``"auto"``).

    Raises
    ------
    UsageError
        For any other value.
    """
    from kvaro import prbs

    if text is None:
        return None, None
    if text.lower() == "auto":
        return None, "auto"
    orders = sorted({int(name[5:].rstrip("r")) for name in prbs.NAMES})
    body = text.lower().removesuffix("r")
    if not body.isdigit() or int(body) not in orders:
        raise UsageError(
            f"--prbs must be one of {', '.join(map(str, orders))}, with an r for the reciprocal form "
            f"(--prbs 15r), or auto; got {text!r}"
        )
    return int(body), prbs.canonical(f"PRBS-{text}")


def rate_line(name: str, iv: dict[str, Any], unit: str, pct: str) -> str:
    """One rate of the report: estimate, interval, theory, counts and the estimator.

    Parameters
    ----------
    name : str
        ``"ser"``, ``"ber"`` or ``"fer"``.
    iv : dict
        The rate's :meth:`kvaro.measure.Rate.to_dict`, with its ``theory``.
    unit : str
        What it counts (``"symbols"``).
    pct : str
        The interval's confidence (``"99%"``).

    Returns
    -------
    str
    """
    theory = f"  theory {iv['theory']:.3e}" if iv.get("theory") is not None else ""
    return (
        f"  {name.upper():4} {iv['p_hat']:.3e}  [{iv['lo']:.3e}, {iv['hi']:.3e}] {pct}{theory}"
        f"  ({iv['errors']:,} errors / {iv['count']:,} {unit}, estimate {iv['estimator']})"
    )


def sync_line(r: Any, unit: str) -> str:
    """Where the truth was found, in words.

    Parameters
    ----------
    r : kvaro.measure.BerResult
        The result.
    unit : str
        ``"symbols"`` or ``"bits"``.

    Returns
    -------
    str
    """
    if r.pattern is None:
        return f"{r.symbols:,} {unit} scored after the marker at lag {r.lag}"
    losses = f"; sync lost {r.sync_losses} times, {r.slips} of them slips" if r.sync_losses else ""
    return (
        f"{r.symbols:,} {unit} scored against {r.pattern} (bit {r.lag_bits:+,} of the pattern from its "
        f"all-ones register; {r.unsynced:,} {unit} out of sync{losses})"
    )


def no_sync(where: str, acc: Any, r: Any, s: BerSettings) -> KvaroError:
    """The error when the truth was not found, saying what to pass.

    Parameters
    ----------
    where : str
        The file.
    acc : kvaro.measure.BerAccumulator
        The run.
    r : kvaro.measure.BerResult
        Its result.
    s : BerSettings
        The settings.

    Returns
    -------
    KvaroError
    """
    if s.pattern is None:
        return KvaroError(
            f"{where}: the marker of the truth was not found in the first "
            f"{acc.t0 + acc.n_marker + acc.lag_span} symbols (margin "
            f"{r.align_margin_db:.1f} dB); check --mod, the truth and --marker"
        )
    asked = "no PRBS" if s.pattern == "auto" else f"no {s.pattern}"
    head = f"{where}: {asked} at any phase or carrier turn in the first {min(acc.sync_span, r.symbols_seen):,} symbols"
    if r.other_pattern is not None:
        other = r.other_pattern.removeprefix("PRBS-")
        return KvaroError(f"{head}; it holds {r.other_pattern}: pass --prbs {other} (or --prbs auto)")
    if s.bits is not None:
        return KvaroError(f"{head}; check the pattern and that --bits holds one bit a byte (or pass --packed)")
    return KvaroError(f"{head}; check --mod, --prbs and that the recording holds one sample per symbol")


def claim_lines(s: BerSettings, d: dict[str, Any], r: Any) -> list[str]:
    """Adds ``claim`` to the result; the verdict's line when asked for.

    Parameters
    ----------
    s : BerSettings
        ``claim`` and ``claim_conf``.
    d : dict
        The result's dict, given ``claim`` (null when none was asked for).
    r : kvaro.measure.BerResult or kvaro.measure.bursts.BurstsResult
        Has ``ber`` and ``m``.

    Returns
    -------
    list of str
    """
    from kvaro.measure.ber import claim
    from kvaro.modulation import bits_per_symbol

    d["claim"] = None
    if s.claim is None:
        return []
    c = claim(r.ber.errors, r.ber.count, s.claim, s.claim_conf, bits_per_symbol(r.m))
    d["claim"] = c.to_dict()
    return ["  " + c.line("BER")]
