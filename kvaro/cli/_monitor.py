"""``kvaro psd --every S``: spectrum monitoring. The input (a stream, or a file) is cut into
intervals of S seconds of samples; each interval's spectrum (of the frames wholly inside it) is
summarised on a line as soon as its last sample is read, and with ``--json PATH`` appended to PATH
as one JSON document per line (JSON Lines; ``--json -``: to standard output, instead of the
lines). A last interval cut short by the end of the input, or by Ctrl-C on a stream, is reported
as such. Memory stays that of one interval's accumulator, however long the input runs.
"""

from __future__ import annotations

import argparse
import json
from collections.abc import Iterator
from contextlib import ExitStack
from typing import Any, TextIO

import numpy as np

from kvaro import _json
from kvaro.errors import UsageError

from ._captures import one_stream
from ._inputs import open_recording, stream_lines
from ._output import Context, Outcome, hz, seconds


def _refuse(args: argparse.Namespace) -> None:
    for option, given in (
        ("--checkpoint", args.checkpoint),
        ("--workers", args.workers),
        ("--scheduler", args.scheduler),
        ("--plot", args.plot),
        ("--csv", getattr(args, "csv", None)),
    ):
        if given is not None:
            raise UsageError(
                f"--every reports each interval as it ends, in one pass: {option} does not go with it "
                "(measure the whole input without --every for that)"
            )


def _pieces(rec: Any, chunk: int, interval: int) -> Iterator[tuple[np.ndarray, bool]]:
    """The input's samples in pieces that end at interval boundaries: (samples, ends an interval)."""
    from kvaro.measure._source import reused

    at = 0
    for _, x in rec.chunks(chunk, **reused(rec)):
        i = 0
        while i < x.shape[0]:
            take = min(x.shape[0] - i, interval - at % interval)
            at += take
            yield x[i : i + take], at % interval == 0
            i += take


def interval_line(
    index: int, start_s: float, duration_s: float, summary: Any, s: Any, complete: bool, rbw: float
) -> str:
    """One interval's line of the report.

    Parameters
    ----------
    index : int
        The interval's number, from 0.
    start_s, duration_s : float
        Where it begins in the input and how long it is, s.
    summary : kvaro.measure.SpectrumSummary
        Its spectrum's summary.
    s : kvaro.cli.psd.PsdSettings
        The settings (the occupied bandwidth's share).
    complete : bool
        False for a last interval cut short.
    rbw : float
        The resolution bandwidth, Hz: the peak's frequency is given to it.

    Returns
    -------
    str
        ``#3 at 3 s (1 s): floor ... dBFS, peak ... dBFS at ... (SNR ... dB), 99% bandwidth ...``.
    """
    peak = summary.peaks[0] if summary.peaks else None
    top = (
        f"peak {peak['level_dbfs']:.1f} dBFS at {hz(peak['freq_hz'], rbw)} (SNR {peak['snr_db']:.1f} dB)"
        if peak is not None
        else f"no peak {s.min_snr_db:g} dB above the floor"
    )
    cut = "" if complete else ", cut short"
    return (
        f"  #{index} at {seconds(start_s)} ({seconds(duration_s)}{cut}): floor {summary.noise_floor_dbfs:.1f} dBFS, "
        f"{top}, {100 * s.obw_fraction:g}% bandwidth {hz(summary.occupied_bw_hz)}"
    )


def monitor(args: argparse.Namespace, ctx: Context, s: Any, settings: dict[str, Any]) -> Outcome:
    """Run ``kvaro psd --every``.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments (``every``: seconds).
    ctx : Context
        Where the lines go.
    s : kvaro.cli.psd.PsdSettings
        What to measure.
    settings : dict
        The settings as the JSON gives them.

    Returns
    -------
    Outcome
        The closing lines (the JSON went out interval by interval: ``args.json`` is spent).

    Raises
    ------
    UsageError
        An interval shorter than a frame, or an option a monitor does not take.
    """
    from kvaro import measure

    _refuse(args)
    settings = settings | {"every_s": args.every}
    path, args.json = args.json, None  # written here, a line per interval, not once at the end
    out: TextIO = ctx.stdout
    show = not args.quiet and path != "-"
    with open_recording(args) as rec:
        rec = one_stream(args, rec, "psd --every")  # one capture, or captures of one centre
        interval = round(args.every * rec.rate)
        if interval < s.nfft:
            raise UsageError(
                f"--every {args.every:g} s is {interval} samples at {rec.rate:g} S/s, fewer than one frame of "
                f"--nfft {s.nfft}"
            )
        kwargs: dict[str, Any] = dict(nfft=s.nfft, window=s.window, overlap=s.overlap, average=s.average)
        count, first, left_out = 0, 0, 0
        with ExitStack() as stack:
            jsonl: TextIO | None = ctx.stdout if path == "-" else None
            if path not in (None, "-"):
                jsonl = stack.enter_context(open(path, "a"))  # appended to: a log of the intervals

            def report(acc: Any, n: int, complete: bool) -> None:
                nonlocal count, first, left_out
                sp = acc.result()
                if sp.frames == 0:  # only a last interval can be so short
                    left_out += n
                    return
                summary = sp.summary(**s.summary_args())
                if show:
                    print(interval_line(count, first / rec.rate, n / rec.rate, summary, s, complete, sp.rbw), file=out)
                    out.flush()
                if jsonl is not None:
                    span = {
                        "index": count,
                        "first_sample": first,
                        "num_samples": n,
                        "start_s": first / rec.rate,
                        "duration_s": n / rec.rate,
                        "complete": complete,
                    }
                    result = sp.to_dict(**s.summary_args()) | {"interval": span}
                    doc = _json.document("psd", settings, result, rec.to_dict())
                    print(json.dumps(_json.jsonable(doc), allow_nan=False), file=jsonl)
                    jsonl.flush()
                count += 1
                first += n

            def fresh() -> Any:
                return measure.SpectrumAccumulator(rate=rec.rate, center=rec.center, **kwargs)

            acc, n = fresh(), 0
            for piece, ends in _pieces(rec, args.chunk, interval):
                acc.push(piece)
                n += piece.shape[0]
                if ends:
                    report(acc, n, True)
                    acc, n = fresh(), 0
            if n:
                report(acc, n, False)
        lines = [
            f"{rec.path}: {count} interval{'' if count == 1 else 's'} of {seconds(args.every)} "
            f"({s.nfft}-point frames, {s.window}, {s.overlap:.0%} overlap, {s.average})"
        ]
        if left_out:
            lines.append(f"  left out     {left_out:,} samples at the end, fewer than one frame")
        lines += stream_lines(rec)
        if path not in (None, "-"):
            lines.append(f"  json lines   {path}")
        return Outcome("psd", settings, {"intervals": count}, lines if path != "-" else [], rec.to_dict())
