"""``kvaro heatmap``: a waterfall and channel occupancy from rtl_power, hackrf_sweep and
soapy_power sweep CSVs (and ``kvaro spectrogram --rtl-power-csv``)."""

from __future__ import annotations

import argparse
import math
from typing import Any

from ._options import csv_option, finite, fraction, hertz, output_options, plot_option, positive_int
from ._output import Context, Outcome, hz


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro heatmap``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Read sweep CSVs (date, time, Hz low, Hz high, Hz step, samples, dB...: rtl_power, hackrf_sweep, "
        "soapy_power, kvaro spectrogram --rtl-power-csv) a line at a time, stitch the hops of each sweep, and "
        "give a waterfall figure and each channel's occupancy: the share of sweeps its level was above the "
        "threshold, its highest and its mean level."
    )
    output_options(p)
    p.add_argument("files", metavar="FILE.csv", nargs="+", help="sweep CSV files, read in this order")
    p.add_argument(
        "--crop",
        type=fraction,
        default=0.0,
        metavar="F",
        help="share of each hop's bins to leave out, half at each edge, in [0, 1) (default %(default)s; "
        "0.2 to 0.5 where a tuner's edges roll off and hops overlap)",
    )
    p.add_argument(
        "--channel-width",
        type=hertz,
        default=None,
        metavar="HZ",
        help="channel width for the occupancy table (12.5k, 200k; default a column of the figure)",
    )
    g = p.add_mutually_exclusive_group()
    g.add_argument(
        "--threshold-db",
        type=finite,
        default=10.0,
        metavar="DB",
        help="occupied: above the noise floor (the median level) by more than this (default %(default)s dB)",
    )
    g.add_argument("--threshold-level", type=finite, default=None, metavar="DB", help="occupied: above this level, dB")
    p.add_argument(
        "--rows", type=positive_int, default=512, help="time rows of the figure at most (default %(default)s)"
    )
    p.add_argument("--columns", type=positive_int, default=2048, help="frequency columns at most (default %(default)s)")
    p.add_argument("--vmin", type=finite, default=None, metavar="DB", help="colour range low (default floor - 10 dB)")
    p.add_argument("--vmax", type=finite, default=None, metavar="DB", help="colour range high (default the peak)")
    csv_option(p, "channels")
    plot_option(p, "waterfall")


def _busiest(result: Any, k: int = 10) -> list[str]:
    """The channels most often occupied, first the most."""
    rows = [r for r in result.rows() if math.isfinite(r["occupancy"]) and r["occupancy"] > 0]
    rows.sort(key=lambda r: (-r["occupancy"], -r["max_db"]))
    lines = []
    for r in rows[:k]:
        centre = (r["low_hz"] + r["high_hz"]) / 2
        lines.append(
            f"  {hz(centre):>14}  occupancy {100 * r['occupancy']:5.1f} %  max {r['max_db']:7.1f} dB  "
            f"mean {r['mean_db']:7.1f} dB"
        )
    return lines


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Read the sweeps, draw the waterfall and report the channels.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.heatmap.HeatmapResult.to_dict`; ``rows``: the channels.

    Raises
    ------
    KvaroError
        No sweep lines, a crop that leaves a hop no bin, too many channels.
    kvaro.errors.RecordingError
        A line not of the form, naming the file and the line.
    """
    from kvaro.measure._plot import figure_title
    from kvaro.measure.heatmap import CHANNEL_COLUMNS, heatmap

    settings = {
        "crop": args.crop,
        "channel_width_hz": args.channel_width,
        "threshold_db": None if args.threshold_level is not None else args.threshold_db,
        "threshold_level_db": args.threshold_level,
        "max_rows": args.rows,
        "max_columns": args.columns,
    }
    result = heatmap(
        args.files,
        crop=args.crop,
        channel_hz=args.channel_width,
        threshold_db=args.threshold_db,
        threshold_level_db=args.threshold_level,
        max_rows=args.rows,
        max_columns=args.columns,
    )
    name = args.files[0] if len(args.files) == 1 else f"{args.files[0]} and {len(args.files) - 1} more"
    title = figure_title(name, "waterfall", {"crop": args.crop or None})
    figures = ctx.figures.save(args.plot, title, [lambda ax: result.plot(ax, args.vmin, args.vmax)], size=(10.0, 6.5))
    rule = (
        f"{result.threshold_above_floor_db:g} dB above the floor"
        if result.threshold_above_floor_db is not None
        else "given"
    )
    occupied = sum(1 for r in result.rows() if r["occupancy"] > 0)
    lines = [
        f"{name}: {result.lines} lines, {result.sweeps} sweeps from {result.start} to {result.end}, "
        f"{hz(result.low_hz)} to {hz(result.high_hz)}, bins of {hz(result.bin_hz)}",
        f"  noise floor  {result.noise_floor_db:.2f} dB (median level); peak {result.peak_db:.2f} dB",
        f"  threshold    {result.threshold_db:.2f} dB ({rule})",
        f"  channels     {result.occupancy.shape[0]} of {hz(result.channel_hz)}; {occupied} occupied in some sweep",
        *_busiest(result),
    ]
    lines += [f"  figure       {f}" for f in figures]
    return Outcome(
        "heatmap", settings, result.to_dict(), lines, None, figures, rows=result.rows(), columns=list(CHANNEL_COLUMNS)
    )
