"""The options of the commands that measure a waterfall point by point (``kvaro sweep``,
``kvaro campaign ber``): the values swept, the stop rules, the intervals and the verdicts."""

from __future__ import annotations

import argparse
import math
from typing import Any

from kvaro.errors import UsageError

from ._options import positive_int, probability, whole


def value_range(text: str) -> list[float]:
    """An argparse type: ``START:STOP:STEP`` (STOP included when a whole number of steps away)
    or a comma list ``0,3,6``.

    Parameters
    ----------
    text : str
        What was given.

    Returns
    -------
    list of float
        The values, in the order given.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else, or more than 1000 values.
    """
    try:
        if ":" in text:
            parts = [float(v) for v in text.split(":")]
            if len(parts) != 3 or not all(math.isfinite(v) for v in parts) or parts[2] == 0:
                raise ValueError
            start, stop, step = parts
            count = math.floor((stop - start) / step + 1e-9) + 1
            if count < 1 or count > 1000:
                raise ValueError
            values = [round(start + i * step, 12) for i in range(count)]
        else:
            values = [float(v) for v in text.split(",")]
            if not values or not all(math.isfinite(v) for v in values) or len(values) > 1000:
                raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r}: give START:STOP:STEP (0:12:1, STOP included) or a list 0,3,6 of at most 1000 values"
        ) from None
    return values


def stop_rule_options(p: argparse.ArgumentParser) -> None:
    """The stop rules of each point: ``--target-errors``, ``--max-symbols``, ``--max-seconds``,
    ``--min-symbols``, ``--floor``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    g = p.add_argument_group("when each point stops (the first rule that holds)")
    g.add_argument(
        "--target-errors",
        type=positive_int,
        default=200,
        metavar="K",
        help="at the K-th symbol error, exactly: the rates are then (r-1)/(N-1) (default %(default)s)",
    )
    g.add_argument(
        "--max-symbols", type=positive_int, default=10**6, metavar="N", help="at N symbols (default %(default)s)"
    )
    g.add_argument("--max-seconds", type=float, default=None, metavar="S", help="after S seconds of measuring")
    g.add_argument(
        "--min-symbols",
        type=whole(0),
        default=0,
        metavar="N",
        help="never before N symbols (a point reaching its target earlier scores exactly N)",
    )
    g.add_argument(
        "--floor",
        type=probability,
        default=None,
        metavar="BER",
        help="skip the remaining points once a point's BER upper limit is below this",
    )


def verdict_options(p: argparse.ArgumentParser) -> None:
    """``--conf``, ``--claim``, ``--claim-conf``, ``--at-ber``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    g = p.add_argument_group("intervals and verdicts")
    g.add_argument(
        "--conf",
        type=probability,
        default=0.99,
        metavar="C",
        help="two-sided interval confidence (%(default)s)",
    )
    g.add_argument("--claim", type=probability, default=None, metavar="BER", help="a verdict per point: BER <= this?")
    g.add_argument(
        "--claim-conf",
        type=probability,
        default=0.95,
        metavar="C",
        help="one-sided --claim confidence (%(default)s)",
    )
    g.add_argument(
        "--at-ber",
        type=probability,
        default=None,
        metavar="BER",
        help="read the implementation loss at this BER (between the two points that bracket it)",
    )


def rules_of(args: argparse.Namespace) -> Any:
    """The :class:`kvaro.campaign.StopRules` the options give.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.

    Returns
    -------
    kvaro.campaign.StopRules

    Raises
    ------
    UsageError
        For rules that do not fit together.
    """
    from kvaro.campaign import StopRules

    try:
        return StopRules(args.target_errors, args.max_symbols, args.max_seconds, args.min_symbols, args.floor)
    except ValueError as e:
        raise UsageError(str(e)) from None
