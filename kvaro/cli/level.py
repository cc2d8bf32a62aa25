"""``kvaro level``: band power, noise floor and SNR per interval, for antenna comparisons and
link monitoring."""

from __future__ import annotations

import argparse
import math
from typing import Any

from kvaro._units import si_value
from kvaro.errors import KvaroError

from ._captures import one_stream
from ._inputs import open_recording
from ._options import (
    WINDOWS,
    csv_option,
    long_run_options,
    new_run,
    plot_option,
    power_of_two,
    recording_options,
    seconds,
)
from ._output import Context, Outcome, figure_title, hz
from ._output import seconds as duration


def band_edges(text: str) -> tuple[float, float]:
    """An argparse type: a band as ``LO:HI`` in Hz, SI prefixes taken (``433.9M:433.95M``).

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    (float, float)
        Low and high edge, Hz.

    Raises
    ------
    argparse.ArgumentTypeError
        Not two finite frequencies, or a high edge not above the low one.
    """
    parts = text.split(":")
    try:
        lo, hi = (si_value(v, "Hz") for v in parts) if len(parts) == 2 else (math.nan, math.nan)
    except ValueError:
        lo = hi = math.nan
    if not (math.isfinite(lo) and math.isfinite(hi) and hi > lo):
        raise argparse.ArgumentTypeError(
            f"{text!r}: give a band as LO:HI, two frequencies in Hz with HI above LO, e.g. 433.9M:433.95M "
            "(write --band=-100k:100k when LO is negative)"
        )
    return lo, hi


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro level``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Band power, noise floor and SNR per interval of the recording: the power of the whole band (the "
        "samples' mean power) or of --band (integrated from the interval's spectrum), the noise floor (the "
        "median bin of the interval's spectrum, per Hz) and the SNR, (power - noise) / noise in the band."
    )
    recording_options(p)
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument(
        "--every", type=seconds, default=0.1, metavar="S", help="interval length, s (100ms, 1.5; default 100ms)"
    )
    p.add_argument(
        "--band",
        type=band_edges,
        metavar="LO:HI",
        default=None,
        help="measure the power in this band, Hz, absolute when the recording has a centre frequency "
        "(default: the whole band)",
    )
    p.add_argument(
        "--nfft",
        type=power_of_two,
        default=1024,
        help="frame length of the spectra, a power of two (default %(default)s)",
    )
    p.add_argument("--window", choices=WINDOWS, default="hann", help="window (default %(default)s)")
    csv_option(p, "intervals")
    plot_option(p, "level strip chart")
    long_run_options(p)


def _interval(args: argparse.Namespace, rate: float) -> int:
    """The samples of one interval, which must hold two frames."""
    every = int(round(args.every * rate))
    if every < 2 * args.nfft:
        shorter = max(2, 1 << (max(every // 2, 1).bit_length() - 1))
        raise KvaroError(
            f"--every {args.every:g} s is {every} samples at {hz(rate)}, too short for two frames of --nfft "
            f"{args.nfft}: give a longer --every, or --nfft {shorter} or less"
        )
    return every


def _accumulator(args: argparse.Namespace, rec: Any, every: int) -> Any:
    from kvaro.measure.level import LevelAccumulator

    try:
        return LevelAccumulator(every, args.band, args.nfft, args.window, rec.rate, rec.center)
    except ValueError as e:  # the band outside the recording's spectrum
        hint = ""
        if rec.center is not None and args.band is not None and max(map(abs, args.band)) <= rec.rate / 2:
            hint = f"; --band is in absolute frequencies (the centre is {hz(rec.center)})"
        raise KvaroError(f"{rec.path}: --{e}{hint}") from None


def _table(result: Any) -> list[str]:
    dated = any(u is not None for u in result.utc)
    head = f"  {'time (s)':>10}  {'UTC':<27}" if dated else f"  {'time (s)':>10}"
    lines = [f"{head}  {'power dBFS':>10}  {'floor dBFS/Hz':>13}  {'noise dBFS':>10}  {'SNR dB':>7}"]
    for row in result.rows():
        start = f"  {row['time_s']:>10.4f}" + (f"  {row['utc'] or '-':<27}" if dated else "")
        lines.append(
            f"{start}  {row['power_dbfs']:>10.2f}  {row['noise_floor_dbfs_per_hz']:>13.2f}  "
            f"{row['noise_dbfs']:>10.2f}  {_snr(row['snr_db']):>7}"
        )
    return lines


def _snr(v: float) -> str:
    return f"{v:.2f}" if math.isfinite(v) else "-"


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Measure and report the level per interval.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.level.LevelResult.to_dict`; ``rows``: its intervals.

    Raises
    ------
    KvaroError
        An interval too short for two frames, a band outside the recording's spectrum, or a
        recording shorter than one frame.
    """
    from kvaro.measure._run import stream
    from kvaro.measure.level import COLUMNS

    settings = {
        "every_s": args.every,
        "band_hz": None if args.band is None else list(args.band),
        "nfft": args.nfft,
        "window": args.window,
    }
    with open_recording(args) as rec:
        rec = one_stream(args, rec, "level")  # one capture, or captures of one centre
        every = _interval(args, rec.rate)
        acc = _accumulator(args, rec, every)
        stream(new_run(args, "level", settings, rec, {"level": acc}), [acc], not args.quiet, ctx.stderr)
        result = acc.result().dated(rec.captures)
        if not result.time_s.shape[0]:
            raise KvaroError(f"{rec.path}: {rec.num_samples} samples are fewer than one frame of --nfft {args.nfft}")
        what = "whole band" if args.band is None else f"band {hz(result.band_edges[0])} to {hz(result.band_edges[1])}"
        title = figure_title(rec, "level", {"every": duration(every / rec.rate), "nfft": args.nfft, "band": what})
        figures = ctx.figures.save(args.plot, title, [result.plot, result.plot_snr], size=(9.0, 3.2))
        lines = [
            f"{rec.path}: level every {duration(every / rec.rate)} ({every} samples), {what}, "
            f"{result.time_s.shape[0]} intervals; spectra of {args.nfft} bins, RBW {hz(result.rbw)}",
            *_table(result),
        ]
        if result.samples_unused:
            lines.append(
                f"  not measured: the last {result.samples_unused} samples (fewer than a frame in an interval)"
            )
        lines += [f"  figure       {f}" for f in figures]
        return Outcome(
            "level",
            settings,
            result.to_dict(),
            lines,
            rec.to_dict(),
            figures,
            rows=result.rows(),
            columns=list(COLUMNS),
        )
