"""``kvaro sweep``: the BER waterfall of kvaro's own receiver chain, synthesised point by point."""

from __future__ import annotations

import argparse
import math
from typing import Any

from kvaro.errors import UsageError

from ._options import csv_option, output_options, plot_option, positive_int, probability, whole
from ._output import Context, Outcome

_MODULATIONS = ("bpsk", "qpsk", "8psk")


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


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro sweep``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Synthesise and measure the BER at each Es/N0 of a sweep over the symbol-rate link of "
        "`kvaro synth --symbols` (M-PSK carrying a PRBS in white noise), scored as `kvaro ber --prbs` "
        "scores: one row per point with the symbols, errors, SER and BER with exact intervals and "
        "their estimator, the measured Es/N0 and EVM, exact coherent theory there, and why the point "
        "stopped; a waterfall figure with --plot."
    )
    output_options(p)
    csv_option(p, "points (one row each)")
    plot_option(p, "waterfall")
    p.add_argument("--mod", choices=_MODULATIONS, default="qpsk", help="modulation (default %(default)s)")
    p.add_argument(
        "--esn0", type=value_range, required=True, metavar="RANGE", help="Es/N0 points in dB: 0:12:1 or 0,4,8"
    )
    p.add_argument("--prbs", default="15", metavar="N", help="the PRBS sent (7 ... 31, or 15r ...; default 15)")
    p.add_argument("--noise", type=float, default=-20.0, metavar="DBFS", help="noise power (default %(default)s)")
    p.add_argument("--phase", type=float, default=0.0, metavar="DEG", help="carrier rotation (default %(default)s)")
    p.add_argument("--seed", type=whole(0), default=1, help="seeds the noise (default %(default)s)")
    p.add_argument("--workers", type=positive_int, default=1, metavar="N", help="points measured at once, on threads")
    p.add_argument("--checkpoint", metavar="PATH", help="keep each point as it is done; run again to resume")
    stop_rule_options(p)
    verdict_options(p)


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Run the sweep.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.campaign.Waterfall.to_dict`; ``rows``: one per point.
    """
    from kvaro import campaign

    from ._ber_lines import prbs_option

    _, pattern = prbs_option(args.prbs)
    if pattern == "auto":
        raise UsageError("--prbs auto is for received streams: name the PRBS to send")
    rules = rules_of(args)
    progress = None
    if not args.quiet:

        def progress(i: int, point: campaign.Point) -> None:
            print(f"point {point.value:g}: {point.stop}", file=ctx.stderr, flush=True)

    w = campaign.sweep(
        args.esn0,
        modulation=args.mod,
        rules=rules,
        conf=args.conf,
        prbs=pattern or "PRBS-15",
        noise_dbfs=args.noise,
        phase_deg=args.phase,
        seed=args.seed,
        claim=args.claim,
        claim_conf=args.claim_conf,
        at_ber=args.at_ber,
        workers=args.workers,
        checkpoint=args.checkpoint,
        progress=progress,
    )
    settings = {
        "esn0_db": args.esn0,
        "mod": args.mod,
        "prbs": pattern,
        "noise_dbfs": args.noise,
        "phase_deg": args.phase,
        "seed": args.seed,
        "workers": args.workers,
    } | rules.to_dict()
    figures = ctx.figures.save(args.plot, f"{args.mod.upper()} waterfall, simulated", [w.plot], size=(9.0, 5.0))
    rows = w.rows()
    return Outcome("sweep", settings, w.to_dict(), w.summary(), None, figures, [], rows=rows, columns=list(rows[0]))
