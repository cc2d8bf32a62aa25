"""Numbers with SI prefixes, as radio users write them: ``2.4M``, ``433.92MHz``, ``250k``, ``100ms``.

One rule for the command line and for values found in file names: a number, then an optional
prefix (``n``, ``u``, ``µ``, ``m``, ``k``, ``M``, ``G``, ``T``), then optionally the unit itself.
Prefixes are case-sensitive as in SI, so ``m`` is milli and ``M`` mega. For frequencies and rates
a milli prefix is refused rather than read: ``2.4m`` is far likelier a mistyped ``2.4M`` than
0.0024 Hz, and a rate a million times wrong would give a silently wrong spectrum. For durations
``M`` is refused the same way (``100Ms`` is likelier a mistyped ``100ms``).
"""

from __future__ import annotations

import math
import re

__all__ = ["PREFIXES", "si_value"]

#: Multiplier of each accepted prefix.
PREFIXES: dict[str, float] = {
    "n": 1e-9,
    "u": 1e-6,
    "µ": 1e-6,
    "m": 1e-3,
    "": 1.0,
    "k": 1e3,
    "K": 1e3,  # rtl_sdr and hackrf_transfer print and take 1024K
    "M": 1e6,
    "G": 1e9,
    "T": 1e12,
}

_PATTERN = re.compile(r"^\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([numµkKMGT]?)\s*([A-Za-z/]*)\s*$")

# Prefixes that are refused per unit, and what was probably meant.
_REFUSED = {"Hz": {"m": "M"}, "s": {"M": "m"}}


def si_value(text: str, unit: str | None = None) -> float:
    """The value of `text`, a number with an optional SI prefix and unit.

    Parameters
    ----------
    text : str
        ``"2.4e6"``, ``"2.4M"``, ``"433.92MHz"``, ``"100ms"``, ``"-250k"``.
    unit : str, optional
        The unit the value is in (``"Hz"`` or ``"s"``), which `text` may repeat after the prefix
        (``"MHz"``, ``"ms"``); None takes a bare number only, prefixes included. ``"sps"`` and
        ``"S/s"`` count as Hz for a rate.

    Returns
    -------
    float
        The value in the base unit: ``si_value("2.4M", "Hz") == 2.4e6``.

    Raises
    ------
    ValueError
        For text that is not such a number, a unit other than `unit`, a non-finite value, or a
        prefix refused for `unit` (see the module's note), with a message saying what to write.
    """
    try:
        plain: float | None = float(text)
    except ValueError:
        plain = None
    if plain is not None:
        if not math.isfinite(plain):
            raise ValueError(f"{text!r} is not a finite number")
        return plain
    m = _PATTERN.match(text)
    if m is None:
        raise ValueError(f"{text!r} is not a number (write e.g. 2.4e6 or 2.4M)")
    digits, prefix, tail = m.groups()
    units = {"Hz": ("hz", "sps", "s/s")}.get(unit or "", (unit.lower(),) if unit else ())
    if tail and tail.lower() not in units:
        if unit is None:
            raise ValueError(f"{text!r} is not a number (write e.g. 2.4e6 or 2.4M)")
        raise ValueError(f"{text!r}: {tail!r} is not a unit of this value; give it in {unit} (e.g. 2.4M)")
    if prefix in _REFUSED.get(unit or "", {}):
        meant = _REFUSED[unit or ""][prefix]
        raise ValueError(
            f"{text!r}: {prefix!r} here would be {'milli' if prefix == 'm' else 'mega'}; "
            f"write {digits}{meant}{tail} for {'mega' if meant == 'M' else 'milli'}"
        )
    value = float(digits) * PREFIXES[prefix]
    if not math.isfinite(value):
        raise ValueError(f"{text!r} is not a finite number")
    return value
