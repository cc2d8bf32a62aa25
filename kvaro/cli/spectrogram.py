"""``kvaro spectrogram``: power spectra of successive stretches of a recording."""

from __future__ import annotations

import argparse
from typing import Any

import numpy as np

from kvaro.errors import KvaroError

from . import _sweep
from . import _tables as tables
from ._captures import (
    Chosen,
    capture_label,
    capture_option,
    chosen,
    in_one_pass,
    on_threads,
    panels,
    result_of,
    whole_frames,
)
from ._inputs import first_sample, open_recording, stream_lines
from ._options import (
    WINDOWS,
    csv_option,
    input_options,
    long_run_options,
    new_run,
    plot_option,
    positive_int,
    power_of_two,
    scale_options,
    scaled,
)
from ._output import Context, Outcome, figure_title, hz, seconds
from .psd import WORKERS


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro spectrogram``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Power spectra of successive stretches of the recording, at most --rows rows "
        "(neighbouring rows merge as it grows)."
    )
    input_options(p)
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument("--nfft", type=power_of_two, default=1024, help="frame length, a power of two (default %(default)s)")
    p.add_argument("--window", choices=WINDOWS, default="hann", help="window (default %(default)s)")
    p.add_argument("--rows", type=positive_int, default=512, help="time rows at most (default %(default)s)")
    plot_option(p, "spectrogram")
    csv_option(p, "rows' summaries (a row per spectrogram row: floor, highest bin, power)")
    capture_option(p)
    _sweep.add_options(p)
    long_run_options(p)
    scale_options(p, WORKERS)


outputs = _sweep.outputs


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Measure and report the spectrogram.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.Spectrogram.to_dict`.

    Raises
    ------
    KvaroError
        The recording is shorter than one frame.
    """
    from kvaro import measure

    settings = {"nfft": args.nfft, "window": args.window, "max_rows": args.rows}
    with open_recording(args) as rec:
        utc = _sweep.start_of(args, rec)
        captures = chosen(args, rec)
        if captures is not None:
            return by_capture(args, ctx, rec, settings, captures, utc)
        if scaled(args) and args.scheduler is None:
            # Threads of this process, as for psd: fewer for a short recording, one pass at the least.
            from kvaro.measure._parts import useful_threads

            sg = measure.spectrogram(
                rec,
                nfft=args.nfft,
                window=args.window,
                max_rows=args.rows,
                progress=not args.quiet and ctx.stderr.isatty(),
                workers=useful_threads(rec.num_samples, args.workers),
            )
        elif scaled(args):
            from kvaro import parallel

            sg = parallel.spectrogram(
                rec,
                nfft=args.nfft,
                window=args.window,
                max_rows=args.rows,
                workers=args.workers,
                scheduler=args.scheduler,
            )
        else:
            from kvaro.measure._run import stream

            acc = measure.SpectrogramAccumulator(
                nfft=args.nfft, window=args.window, max_rows=args.rows, rate=rec.rate, center=rec.center
            )
            stream(new_run(args, "spectrogram", settings, rec, {"spectrogram": acc}), [acc], not args.quiet, ctx.stderr)
            sg = acc.result()
        sg.times = sg.times + first_sample(rec) / rec.rate  # from the recording's first sample
        if sg.db.shape[0] == 0:
            raise KvaroError(f"{rec.path}: {rec.num_samples} samples are fewer than one frame of --nfft {args.nfft}")
        title = figure_title(
            rec, "spectrogram", {"nfft": args.nfft, "window": args.window, "frames per row": sg.frames_per_row}
        )
        figures = ctx.figures.save(args.plot, title, [lambda ax: sg.plot(ax)], size=(9.0, 6.0))
        lo, hi = sg.freqs[0], sg.freqs[-1]
        lines = [
            f"{rec.path}: {sg.db.shape[0]} rows x {sg.nfft} bins ({sg.frames_per_row} frames "
            f"of {sg.nfft} per row, hop {sg.hop}), {hz(lo)} to {hz(hi)}, "
            f"{seconds(rec.duration)}",
            f"  level        {float(np.min(sg.db)):.1f} to {float(np.max(sg.db)):.1f} dBFS",
        ]
        lines += stream_lines(rec) + [f"  figure       {f}" for f in figures]
        written = _sweep.write(args, [(0, sg)], utc)
        result = sg.to_dict()
        rows, columns = tables.spectrogram_rows(result)
        return Outcome("spectrogram", settings, result, lines, rec.to_dict(), figures, written, rows, columns)


def by_capture(
    args: argparse.Namespace, ctx: Context, rec: Any, settings: dict[str, Any], captures: Chosen, utc: Any = None
) -> Outcome:
    """The spectrogram of each capture (``--capture K``'s, or every one when their centres differ).

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.
    rec : kvaro.io.Recording
        The recording.
    settings : dict
        The command's settings.
    captures : kvaro.cli._captures.Chosen
        The captures to measure, and the recording they are read from.
    utc : callable, optional
        The clock of ``--rtl-power-csv`` (:func:`kvaro.cli._sweep.start_of`): each capture's
        rows are written as hops of their own centre.

    Returns
    -------
    Outcome
        ``result``: ``captures``, one spectrogram each (rows' times from the recording's first
        sample), or with ``--capture`` that capture's.

    Raises
    ------
    KvaroError
        A capture is shorter than one frame.
    """
    from kvaro import measure
    from kvaro.measure._captures import each_capture

    kwargs: dict[str, Any] = dict(nfft=args.nfft, window=args.window, max_rows=args.rows)
    if scaled(args):
        from kvaro.measure._parts import useful_threads

        on_threads(args, "spectrogram")
        threads = useful_threads(max(c.sample_count for c in captures.captures), args.workers)
        per = each_capture(measure.spectrogram, captures.recording, captures.captures, workers=threads, **kwargs)
    else:

        def make(c: Any) -> Any:
            return measure.SpectrogramAccumulator(rate=rec.rate, center=c.center, **kwargs)

        run = new_run(args, "spectrogram", settings, rec, {})
        per = in_one_pass(run, captures, make, "spectrogram", not args.quiet, ctx.stderr)
    whole_frames(rec, per, args.nfft, lambda sg: int(sg.db.shape[0]))
    lines = []
    for c in per.captures:
        sg = c.result
        lines += [
            capture_label(c.capture),
            f"  {sg.db.shape[0]} rows x {sg.nfft} bins ({sg.frames_per_row} frames of {sg.nfft} per row, hop "
            f"{sg.hop}), {hz(sg.freqs[0])} to {hz(sg.freqs[-1])}",
            f"  level        {float(np.min(sg.db)):.1f} to {float(np.max(sg.db)):.1f} dBFS",
        ]
    title = figure_title(rec, "spectrogram", {"nfft": args.nfft, "window": args.window})
    size = (9.0, 6.0 if len(per.captures) == 1 else 4.0)
    figures = ctx.figures.save(args.plot, title, panels(per, lambda ax, sg: sg.plot(ax)), size=size)
    lines += stream_lines(rec) + [f"  figure       {f}" for f in figures]
    written = _sweep.write(args, [(c.capture.sample_start, c.result) for c in per.captures], utc)
    result = result_of(args, per)
    rows, columns = tables.per_capture(tables.spectrogram_rows, result)
    return Outcome("spectrogram", settings, result, lines, rec.to_dict(), figures, written, rows, columns)
