"""``kvaro sweep``: the BER waterfall of kvaro's own receiver chain, synthesised point by point."""

from __future__ import annotations

import argparse

from kvaro.errors import UsageError

from ._options import csv_option, output_options, plot_option, positive_int, whole
from ._output import Context, Outcome
from ._waterfall import rules_of, stop_rule_options, value_range, verdict_options

_MODULATIONS = ("bpsk", "qpsk", "8psk")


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
    p.add_argument(
        "--workers", type=positive_int, default=1, metavar="N", help="points measured at once, on worker processes"
    )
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
