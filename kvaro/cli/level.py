"""``kvaro level``: band power, noise floor and SNR per interval, for antenna comparisons and
link monitoring."""

from __future__ import annotations

import argparse
import math
from typing import Any

from kvaro.errors import KvaroError, UsageError

from ._captures import capture_option, one_stream
from ._clock import clock
from ._inputs import first_sample, open_recording, stream_lines
from ._options import (
    WINDOWS,
    csv_option,
    input_options,
    long_run_options,
    new_run,
    plot_option,
    power_of_two,
    seconds,
)
from ._output import Context, Outcome, figure_title, hz
from ._output import seconds as duration
from ._spectrum_options import band_edges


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
    input_options(p)
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument(
        "--every", type=seconds, default=0.1, metavar="S", help="interval length, s (100ms, 1.5; default 100ms)"
    )
    p.add_argument(
        "--band",
        type=band_edges,
        metavar="LO:HI",
        default=None,
        help="measure the power in this band, Hz, as kvaro psd --band does (default: the whole band; "
        "write --band=-100k:100k when LO is negative)",
    )
    p.add_argument(
        "--frequencies",
        choices=("auto", "offset", "absolute"),
        default="auto",
        help="how --band reads: offsets from the centre, absolute, or auto: offsets when within +-rate/2, "
        "absolute when within centre +-rate/2, refused when both fit (default %(default)s)",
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
    capture_option(p)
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


def _band(args: argparse.Namespace, rec: Any) -> tuple[float, float] | None:
    """``--band`` on the spectrum's axis, read as ``kvaro psd --band`` reads it."""
    from kvaro.measure.bands import AmbiguousFrequencies, check_band, place

    if args.band is None:
        return None
    try:
        lo, hi = place(list(args.band), rec.rate, rec.center, args.frequencies)
        check_band(rec.rate, 0.0 if rec.center is None else rec.center, lo, hi)
    except AmbiguousFrequencies as e:
        raise UsageError(f"--band: {e}; pass --frequencies offset or --frequencies absolute") from None
    except ValueError as e:
        raise UsageError(f"--band: {e}") from None
    return lo, hi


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
        An interval too short for two frames, or a recording shorter than one frame.
    UsageError
        A band outside the recording's spectrum, or one that reads both as offsets and as
        absolute frequencies.
    """
    from kvaro.measure._run import stream
    from kvaro.measure.level import COLUMNS, LevelAccumulator

    settings = {
        "every_s": args.every,
        "band_hz": None if args.band is None else list(args.band),
        "frequencies": args.frequencies,
        "nfft": args.nfft,
        "window": args.window,
    }
    with open_recording(args) as rec:
        rec = one_stream(args, rec, "level")  # one capture, or captures of one centre
        every = _interval(args, rec.rate)
        acc = LevelAccumulator(every, _band(args, rec), args.nfft, args.window, rec.rate, rec.center)
        stream(new_run(args, "level", settings, rec, {"level": acc}), [acc], not args.quiet, ctx.stderr)
        result = acc.result().dated(clock(rec)).shifted(first_sample(rec))
        if not result.time_s.shape[0]:
            raise KvaroError(f"{rec.path}: {acc.samples_seen} samples are fewer than one frame of --nfft {args.nfft}")
        what = "whole band" if args.band is None else f"band {hz(result.band_edges[0])} to {hz(result.band_edges[1])}"
        title = figure_title(rec, f"level of the {what}", {"every": duration(every / rec.rate), "nfft": args.nfft})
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
        lines += stream_lines(rec) + [f"  figure       {f}" for f in figures]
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
