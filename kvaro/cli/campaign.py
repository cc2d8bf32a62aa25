"""``kvaro campaign``: one measurement over many recordings, one Dask task each, one table."""

from __future__ import annotations

import argparse
from typing import Any

from kvaro.errors import UsageError

from ._inputs import load_reference
from ._options import csv_option, power_of_two, recording_options, scale_options, threshold_option
from ._output import Context, Outcome, writes

MEASUREMENTS = ("spectrum", "spectrogram", "detect")


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro campaign``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Run one measurement over many recordings, one Dask task per recording, and write one "
        "table: a row per recording."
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
