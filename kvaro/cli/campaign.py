"""``kvaro campaign``: one measurement over many recordings, one Dask task each, one table."""

from __future__ import annotations

import argparse
from typing import Any

from kvaro.errors import UsageError

from ._inputs import load_reference
from ._options import (
    csv_option,
    plot_option,
    power_of_two,
    recording_options,
    scale_options,
    threshold_option,
    unit_interval,
    whole,
)
from ._output import Context, Outcome, writes
from ._waterfall import rules_of, stop_rule_options, verdict_options

MEASUREMENTS = ("spectrum", "spectrogram", "detect", "ber")


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro campaign``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Run one measurement over many recordings, one Dask task per recording, and write one "
        "table: a row per recording. `campaign ber` scores symbol-rate recordings as `kvaro ber` "
        "does, takes each one's value of the swept variable from its metadata (--by), its file name "
        "(--by-name) or a table (--by-csv), and gives a waterfall: a row per recording, ordered by "
        "that value, with the stop rules, verdicts and implementation loss of `kvaro sweep` (on "
        "threads with --workers, on Dask with --scheduler)."
    )
    recording_options(p)
    p.add_argument("measurement", choices=MEASUREMENTS, help="what to measure")
    p.add_argument("files", metavar="FILE", nargs="+", help="recordings")
    p.add_argument(
        "--nfft", type=power_of_two, default=None, help="frame length of spectrum and spectrogram, a power of two"
    )
    p.add_argument(
        "--ref", metavar="REF", default=None, help="detect: the reference, a .npy of complex samples or a recording"
    )
    threshold_option(p, "detect: ")
    csv_option(p, "table (one row per recording)")
    p.add_argument("--table", metavar="PATH", default=None, help="write the table here as JSON")
    scale_options(p)
    g = p.add_argument_group("ber: the truth and the swept variable")
    g.add_argument("--mod", choices=("bpsk", "qpsk", "8psk"), default=None, help="the recordings' modulation")
    truth = g.add_mutually_exclusive_group()
    truth.add_argument("--prbs", metavar="N", help="the symbols are PRBS-N (15, 15r, auto ...), as for kvaro ber")
    truth.add_argument("--truth", metavar="FILE", help="the symbol indices sent (.npy), as for kvaro ber")
    by = g.add_mutually_exclusive_group()
    by.add_argument("--by", metavar="KEY", help="a metadata key holding the value (global, capture or annotation)")
    by.add_argument("--by-name", metavar="PATTERN", help="a file-name pattern: 'att_{att_db}dB' (* for anything)")
    by.add_argument("--by-csv", metavar="FILE", help="a CSV table: a path (or file) column and the variable's")
    g.add_argument("--bursts", metavar="LABEL", help="ber: score the bursts of this annotation label (FER too)")
    g.add_argument("--sps", type=whole(2), default=4, help="ber --bursts: samples per symbol (default %(default)s)")
    g.add_argument("--rolloff", type=unit_interval, default=0.35, help="ber --bursts: roll-off (default %(default)s)")
    g.add_argument("--checkpoint", metavar="PATH", help="ber: keep each point as it is done; run again to resume")
    plot_option(p, "waterfall (ber)")
    stop_rule_options(p)
    verdict_options(p)


def measurement_kwargs(args: argparse.Namespace) -> dict[str, Any]:
    """The keyword arguments of the measurement, from the options that go with it.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.

    Returns
    -------
    dict
        ``nfft``; for detect ``reference`` and ``threshold``.

    Raises
    ------
    UsageError
        An option that does not go with the measurement, or detect without ``--ref``.
    """
    kwargs: dict[str, Any] = {}
    if args.nfft is not None:
        if args.measurement == "detect":
            raise UsageError("--nfft goes with spectrum and spectrogram")
        kwargs["nfft"] = args.nfft
    if args.measurement == "detect":
        if args.ref is None:
            raise UsageError("detect needs --ref")
        kwargs.update(reference=load_reference(args.ref, args), threshold=args.threshold)
    elif args.ref is not None:
        raise UsageError("--ref goes with detect")
    return kwargs


@writes("The table ``kvaro campaign --table`` writes as JSON besides ``--json`` (a pipe or a device is taken).")
def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    return [("--table", args.table, True)] if args.table else []


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Measure every recording and report the table.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.parallel.Campaign.to_dict`; ``outputs``: the tables written.
    """
    from kvaro import parallel

    if args.measurement == "ber":
        return _ber(args, ctx)
    ber_only = [o for o, v in (("--mod", args.mod), ("--prbs", args.prbs), ("--truth", args.truth)) if v]
    ber_only += [o for o, v in (("--by", args.by), ("--by-name", args.by_name), ("--by-csv", args.by_csv)) if v]
    if ber_only:
        raise UsageError(f"{', '.join(ber_only)} go with campaign ber")
    kwargs = measurement_kwargs(args)
    table = parallel.campaign(
        args.files,
        args.measurement,
        format=args.format,
        rate=args.rate,
        center=args.center,
        workers=args.workers,
        scheduler=args.scheduler,
        **kwargs,
    )
    from kvaro.io._files import produce

    written = []
    if args.table:
        produce(args.table, table.to_json)
        written.append(args.table)
    lines = [f"{args.measurement} of {len(table.rows)} recordings"]
    shown = [c for c in table.columns if c not in ("path",)]
    for row in table.rows:
        lines.append(
            "  "
            + "  ".join(f"{c} {row[c]:.6g}" if isinstance(row.get(c), float) else f"{c} {row.get(c)}" for c in shown)
        )
    lines += [f"  table        {o}" for o in ([args.csv] if args.csv and args.csv != "-" else []) + written]
    settings = {"measurement": args.measurement, **{k: v for k, v in kwargs.items() if k != "reference"}}
    return Outcome(
        "campaign", settings, table.to_dict(), lines, None, [], written, rows=table.rows, columns=table.columns
    )


def _ber(args: argparse.Namespace, ctx: Context) -> Outcome:
    """``kvaro campaign ber``: the waterfall of many recordings."""
    import contextlib

    from kvaro import campaign

    from ._ber_lines import prbs_option
    from ._inputs import load_truth

    if args.mod is None:
        raise UsageError("campaign ber needs --mod: bpsk, qpsk or 8psk")
    if args.prbs is None and args.truth is None:
        raise UsageError("campaign ber needs the truth: --prbs N or --truth FILE")
    if not (args.by or args.by_name or args.by_csv):
        raise UsageError(
            "campaign ber needs where each recording's value is: --by KEY, --by-name PATTERN or --by-csv FILE"
        )
    if args.nfft is not None or args.ref is not None:
        raise UsageError("--nfft and --ref do not go with campaign ber")
    truth: Any = prbs_option(args.prbs)[1] if args.prbs is not None else load_truth(args.truth)
    if args.bursts is not None and args.prbs is not None:
        raise UsageError("--bursts needs --truth: the symbols every burst carries")
    try:
        variable = campaign.Variable(args.by, args.by_name, args.by_csv)
        _ = variable.name  # a bad pattern or table is refused before any recording is read
    except ValueError as e:
        raise UsageError(str(e)) from None
    rules = rules_of(args)
    workers = args.workers or 1
    with contextlib.ExitStack() as stack:
        client = None
        if args.scheduler is not None:
            from kvaro import parallel
            from kvaro.parallel._cluster import worker_count

            client = stack.enter_context(parallel.cluster(scheduler=args.scheduler))
            workers = max(workers, worker_count(client))
        w = campaign.ber_campaign(
            args.files,
            variable,
            truth=truth,
            modulation=args.mod,
            rules=rules,
            conf=args.conf,
            claim=args.claim,
            claim_conf=args.claim_conf,
            at_ber=args.at_ber,
            format=args.format,
            rate=args.rate,
            center=args.center,
            bursts=args.bursts,
            sps=args.sps,
            rolloff=args.rolloff,
            workers=workers,
            client=client,
            checkpoint=args.checkpoint,
        )
    written = []
    if args.table:
        from kvaro._json import dumps
        from kvaro.io._files import write_text

        write_text(args.table, dumps(w.to_dict()), streams=True)
        written.append(args.table)
    figures = ctx.figures.save(args.plot, f"{args.mod.upper()} waterfall over {w.variable}", [w.plot], size=(9.0, 5.0))
    settings = {
        "measurement": "ber",
        "mod": args.mod,
        "truth": truth if isinstance(truth, str) else args.truth,
        "by": args.by,
        "by_name": args.by_name,
        "by_csv": args.by_csv,
        "bursts": args.bursts,
        "workers": workers,
    } | rules.to_dict()
    rows = w.rows()
    return Outcome(
        "campaign",
        settings,
        w.to_dict(),
        w.summary(),
        None,
        figures,
        written,
        rows=rows,
        columns=list(rows[0]) if rows else None,
    )
