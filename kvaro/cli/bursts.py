"""``kvaro bursts``: unknown bursts found by their energy above the running noise floor, with their
time and frequency extent; ``--annotate`` writes them into the recording's SigMF metadata
(:meth:`kvaro.measure.energy.EnergyResult.annotations`)."""

from __future__ import annotations

import argparse
from typing import Any

from kvaro.errors import KvaroError, UsageError

from ._captures import one_stream
from ._inputs import first_sample, needs_a_file, open_recording, stream_lines
from ._options import (
    WINDOWS,
    csv_option,
    finite,
    input_options,
    plot_option,
    positive_int,
    power_of_two,
    seconds,
)
from ._output import Context, Outcome, figure_title, files_of, hz, recording_base, writes
from ._output import seconds as show_seconds

_COLUMNS = [
    "burst",
    "sample_start",
    "sample_stop",
    "sample_count",
    "time_start_s",
    "time_stop_s",
    "duration_s",
    "freq_lower_edge_hz",
    "freq_upper_edge_hz",
    "peak_power_dbfs",
    "mean_power_dbfs",
    "snr_db",
]


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro bursts``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Find unknown bursts by their energy above the running noise floor of each bin of a short-time "
        "spectrum: their start and stop, their lower and upper frequency edge, peak and mean power and SNR. "
        "--annotate writes them into the SigMF metadata."
    )
    input_options(p)
    p.add_argument("file", metavar="FILE", help="recording")
    g = p.add_argument_group("detection")
    g.add_argument("--nfft", type=power_of_two, default=1024, help="frame length, a power of two (default %(default)s)")
    g.add_argument(
        "--average", type=positive_int, default=2, metavar="N", help="frames per time step (default %(default)s)"
    )
    g.add_argument(
        "--window",
        choices=WINDOWS,
        default="blackman-harris",
        help="window (default %(default)s: low sidelobes keep strong bursts' edges tight)",
    )
    g.add_argument(
        "--on-db",
        type=finite,
        default=12.0,
        metavar="DB",
        help="dB over a bin's noise floor that starts a burst (default %(default)s)",
    )
    g.add_argument(
        "--off-db",
        type=finite,
        default=8.0,
        metavar="DB",
        help="dB over the floor that holds a burst once started, at most --on-db (default %(default)s)",
    )
    g.add_argument(
        "--min-length", type=seconds, default=0.0, metavar="S", help="shortest burst reported (2ms; default one step)"
    )
    g.add_argument(
        "--min-gap",
        type=seconds,
        default=0.0,
        metavar="S",
        help="quiet that ends a burst; shorter gaps join its pieces (default: any quiet step)",
    )
    p.add_argument("--annotate", action="store_true", help="write one SigMF annotation per burst into FILE's metadata")
    p.add_argument("--out", metavar="OUT", help="with --annotate: write the annotated recording to OUT instead")
    p.add_argument("--label", default="burst", help="core:label of the annotations (default %(default)s)")
    csv_option(p, "bursts")
    plot_option(p, "spectrogram with the bursts boxed")
    p.add_argument(
        "--chunk", type=positive_int, default=1 << 18, metavar="N", help="samples read per step (default %(default)s)"
    )


@writes(
    "The files ``kvaro bursts`` writes besides ``--json``, ``--csv`` and ``--plot``: "
    "with ``--annotate --out``, the new recording's metadata."
)
def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    if not (args.annotate and args.out):
        return []
    return files_of("--out", [recording_base("--out", args.out) + ".sigmf-meta"])


def _measure(args: argparse.Namespace, rec: Any, settings: dict[str, Any], ctx: Context) -> tuple[Any, Any]:
    """The bursts of the recording and, for the figure, its spectrogram, in one pass."""
    from kvaro import measure
    from kvaro.measure._run import Run, stream
    from kvaro.measure.energy import EnergyAccumulator

    try:
        acc = EnergyAccumulator(
            nfft=args.nfft,
            average=args.average,
            on_db=args.on_db,
            off_db=args.off_db,
            min_length=args.min_length,
            min_gap=args.min_gap,
            window=args.window,
            rate=rec.rate,
            center=rec.center,
        )
    except ValueError as exc:
        raise UsageError(str(exc).replace("off_db", "--off-db").replace("on_db", "--on-db")) from None
    accs: dict[str, Any] = {"bursts": acc}
    if args.plot:
        accs["spectrogram"] = measure.SpectrogramAccumulator(
            nfft=args.nfft, window=args.window, max_rows=512, rate=rec.rate, center=rec.center
        )
    run = Run(command="bursts", settings=settings, recording=rec, accumulators=accs, chunk=args.chunk)
    stream(run, list(accs.values()), not args.quiet, ctx.stderr)
    first = first_sample(rec)  # the results count from the recording's first sample
    sg = None
    if args.plot:
        sg = accs["spectrogram"].result()
        sg.times = sg.times + first / rec.rate
    return acc.result().from_sample(first), sg


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Find, report and (with ``--annotate``) annotate the bursts.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.energy.EnergyResult.to_dict`; ``rows``: one per burst.

    Raises
    ------
    UsageError
        ``--out`` without ``--annotate``; ``--off-db`` above ``--on-db``.
    KvaroError
        The recording is shorter than one frame.
    """
    if args.out and not args.annotate:
        raise UsageError("--out goes with --annotate")
    if args.annotate:
        needs_a_file(args, "--annotate", "writes the bursts beside the samples")
    settings = {
        "nfft": args.nfft,
        "average": args.average,
        "window": args.window,
        "on_db": args.on_db,
        "off_db": args.off_db,
        "min_length_s": args.min_length,
        "min_gap_s": args.min_gap,
    }
    with open_recording(args) as rec:
        rec = one_stream(args, rec, "bursts")  # one capture, or captures of one centre
        found, sg = _measure(args, rec, settings, ctx)
        if found.rows == 0:
            raise KvaroError(f"{rec.path}: {rec.num_samples} samples are fewer than one frame of --nfft {args.nfft}")
        written = []
        if args.annotate:
            from kvaro import io
            from kvaro.io._files import together

            with together():  # a copy's data and metadata, both or neither
                written.append(io.annotate(rec.path, found.annotations(args.label), out=args.out))
        figures = []
        if sg is not None:
            title = figure_title(
                rec, "bursts", {"on": f"{args.on_db:g} dB", "off": f"{args.off_db:g} dB", "nfft": args.nfft}
            )
            figures = ctx.figures.save(args.plot, title, [lambda ax: sg.plot(ax, boxes=found.boxes())], size=(9.0, 6.0))
        lines = (
            _report(rec, found)
            + stream_lines(rec)
            + [f"  annotated    {o}" for o in written]
            + [f"  figure       {f}" for f in figures]
        )
        rows = found.rows_table()
        return Outcome("bursts", settings, found.to_dict(), lines, rec.to_dict(), figures, written, rows, _COLUMNS)


def _report(rec: Any, found: Any) -> list[str]:
    n = len(found.bursts)
    where = "" if found.center is not None else " (frequencies relative to the centre: no centre known)"
    lines = [
        f"{rec.path}: {n} burst{'' if n == 1 else 's'} {found.on_db:g} dB over the noise floor "
        f"(held to {found.off_db:g} dB), steps of {show_seconds(found.step / found.rate)}, "
        f"bins of {hz(found.rate / found.nfft)} (RBW {hz(found.rbw)}){where}"
    ]
    for i, b in enumerate(found.bursts[:20]):
        lines.append(
            f"  {i + 1:>4}  {show_seconds(b.time_start):>12} +{show_seconds(b.duration):>10}  "
            f"{hz(b.freq_lower)} to {hz(b.freq_upper)}  peak {b.peak_power:6.1f} dBFS  SNR {b.snr:5.1f} dB"
        )
    if n > 20:
        lines.append(f"  ... {n - 20} more (--json and --csv list all)")
    if found.rejected_short:
        lines.append(
            f"  {found.rejected_short} shorter than {show_seconds(found.min_rows * found.step / found.rate)}"
            " left out (--min-length)"
        )
    if found.rows_not_finite:
        lines.append(f"  {found.rows_not_finite} time steps skipped: their samples are not finite")
    unmeasured = found.samples_seen - found.samples_measured
    if unmeasured:
        lines.append(f"  the last {unmeasured} samples, after the last whole frame, are not measured")
    return lines
