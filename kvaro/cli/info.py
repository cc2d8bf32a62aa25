"""``kvaro info``: what a recording is; ``kvaro info --fft``: the FFT wisdom and plans."""

from __future__ import annotations

import argparse
from typing import Any

from kvaro.errors import UsageError
from kvaro.io import printable

from ._inputs import open_recording
from ._options import recording_options
from ._output import Context, Outcome, hz, plan_lines, seconds


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro info``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = "Format, rate, centre frequency, sample count, duration, captures and annotations of a recording."
    recording_options(p)
    p.add_argument(
        "file", metavar="FILE", nargs="?", default=None, help="SigMF recording (.sigmf-meta/-data) or raw file"
    )
    p.add_argument(
        "--fft",
        action="store_true",
        help="instead: the FFT wisdom in use and which FFT plans are measured (see kvaro tune)",
    )


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Describe the recording, or the FFT plans.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: the recording's keys with ``captures`` (SigMF dicts), ``segments`` (each
        capture's index, first sample, length, start time, centre and datetime) and
        ``annotations``; with ``--fft``
        ``wisdom`` and ``plans``.

    Raises
    ------
    UsageError
        Neither or both of FILE and ``--fft``.
    """
    if args.fft == (args.file is not None):
        raise UsageError("name a FILE, or --fft for the FFT plans, not both")
    if args.fft:
        return fft_info()
    with open_recording(args) as rec:
        recording = rec.to_dict()
        info = recording | {
            "captures": rec.captures,
            "segments": [c.to_dict() for c in rec.segments],
            "annotations": rec.annotations,
        }
        lines = [
            printable(rec.path),
            f"  format       {rec.format}{' (real samples: one-sided spectra)' if rec.is_real else ''}",
            f"  rate         {rec.rate:.9g} S/s",
            f"  centre       {hz(rec.center) if rec.center is not None else 'unknown'}",
            f"  samples      {rec.num_samples:,}",
            f"  duration     {seconds(rec.duration)}",
            *([f"  channels     {rec.channels} (channel {rec.channel} read)"] if rec.channels > 1 else []),
            *[f"  {key:<12} from {printable(where)}" for key, where in rec.sources.items()],
            *[f"  note         {printable(note)}" for note in rec.notes],
            f"  captures     {len(rec.segments)}",
            *capture_lines(rec.segments),
            f"  annotations  {len(rec.annotations)}",
        ]
        labels: dict[str, int] = {}
        for a in rec.annotations:
            label = printable(a.get("core:label", "(no label)"), limit=80)  # a file's text, not the terminal's
            labels[label] = labels.get(label, 0) + 1
        lines += [f"    {n} x {label}" for label, n in sorted(labels.items())]
    return Outcome("info", {}, info, lines, recording=recording)


#: Captures listed in the report at most (--json lists all).
CAPTURE_LINES = 20


def capture_lines(captures: list[Any]) -> list[str]:
    """The report's table of captures: index, first sample, length, start time, centre, datetime.

    Parameters
    ----------
    captures : list of kvaro.io.captures.Capture
        The recording's captures.

    Returns
    -------
    list of str
        A heading and a line per capture (the first :data:`CAPTURE_LINES`).
    """
    lines = [f"    {'#':>4}  {'first sample':>14}  {'samples':>14}  {'start':>12}  {'centre':>14}  datetime"]
    for c in captures[:CAPTURE_LINES]:
        centre = hz(c.center) if c.center is not None else "unknown"
        when = printable(c.datetime, limit=40) if c.datetime is not None else "-"
        lines.append(
            f"    {c.index:>4}  {c.sample_start:>14,}  {c.sample_count:>14,}  {seconds(c.start_s):>12}  "
            f"{centre:>14}  {when}"
        )
    if len(captures) > CAPTURE_LINES:
        lines.append(f"    ... {len(captures) - CAPTURE_LINES} more (--json lists all)")
    return lines


WISDOM_STATES = {
    "loaded": "read",
    "none": "not stored yet (kvaro tune stores it)",
    "off": "ignored (KVARO_FFTW_WISDOM=off)",
    "invalid": "unreadable or not for this FFTW: ignored",
}


def fft_info() -> Outcome:
    """The wisdom file in use and which of the default plans are measured.

    Returns
    -------
    Outcome
        ``result``: ``wisdom`` and ``plans``.
    """
    from kvaro import tune

    info = tune.wisdom_info()
    plans = tune.plan_info(tune.DEFAULT_SIZES + tune.DEFAULT_SHAPES)
    lines = [f"FFT wisdom   {info.path or '(none)'}: {WISDOM_STATES.get(info.state, info.state)}"] + plan_lines(plans)
    return Outcome("info", {"fft": True}, {"wisdom": info.to_dict(), "plans": [p.to_dict() for p in plans]}, lines)
