"""Measuring capture by capture on the command line: ``--capture K``, which captures a command
measures one by one, the resumable pass over them, and how their results are reported.

The rule (docs/cli-json.md): a recording whose captures share one centre frequency is measured
as one, as before; otherwise each capture is measured on its own (``result.captures``), and
``--capture K`` measures capture K only (its result, with where it lies).
"""

from __future__ import annotations

import argparse
import dataclasses
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TextIO

from kvaro.errors import KvaroError, UsageError

from ._output import hz, seconds


def capture_option(p: argparse.ArgumentParser) -> None:
    """Add ``--capture K``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.add_argument(
        "--capture",
        type=int,
        metavar="K",
        default=None,
        help="measure capture K only (from 0; kvaro info lists them). Without it, a recording whose captures "
        "differ in centre frequency is measured capture by capture",
    )


@dataclass
class Chosen:
    """The captures a command measures one by one.

    Attributes
    ----------
    recording : kvaro.io.Recording
        The whole recording they are read from (under a range, the recording the range cuts).
    captures : list of kvaro.io.captures.Capture
        The captures, cut to the range measured, samples counted from the recording's first.
    """

    recording: Any
    captures: list[Any]


def chosen(args: argparse.Namespace, rec: Any) -> Chosen | None:
    """The captures to measure one by one, or None to measure the input as one.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``capture``.
    rec : kvaro.io.Recording, a range of one, or a stream
        The input, as :func:`kvaro.cli._inputs.open_recording` gave it.

    Returns
    -------
    Chosen or None
        ``--capture K``'s capture; every capture when the centres of those in the range differ;
        else None.

    Raises
    ------
    kvaro.errors.RecordingError
        ``--capture`` names no capture of the recording (the message says how many it has), or
        one outside the range measured.
    """
    from kvaro.errors import RecordingError
    from kvaro.io.captures import pick

    k = getattr(args, "capture", None)
    base, first = (rec.recording, rec.first) if hasattr(rec, "first") and hasattr(rec, "recording") else (rec, 0)
    segments = getattr(base, "segments", None)
    if not segments:  # a stream: one capture
        if k not in (None, 0):
            raise RecordingError(f"{rec.path}: there is no capture {k}: a stream is one capture (0)", "capture")
        return None
    end = first + int(rec.num_samples)
    inside = [c for c in (_cut(c, first, end) for c in segments) if c is not None]
    if k is not None:
        one = pick(segments, k, rec.path)
        cut = _cut(one, first, end)
        if cut is None:
            raise RecordingError(
                f"{rec.path}: capture {k} (samples {one.sample_start:,} to {one.sample_stop:,}) lies outside the "
                f"range measured (samples {first:,} to {end:,})",
                "capture",
            )
        return Chosen(base, [cut])
    return Chosen(base, inside) if len({c.center for c in inside}) > 1 else None


def one_stream(args: argparse.Namespace, rec: Any, what: str) -> Any:
    """The input of a command that measures one stream, as one: with ``--capture K`` (where the
    command takes it) that capture, cut to the range asked for, as a range of the recording, its
    centre that capture's; a recording whose captures differ in centre frequency is refused, as
    its result would be wrong.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``capture``.
    rec : kvaro.io.Recording, a range of one, or a stream
        The input, as :func:`kvaro.cli._inputs.open_recording` gave it.
    what : str
        The command, for the message.

    Returns
    -------
    The input to measure: ``rec`` itself, or a range of the recording.

    Raises
    ------
    KvaroError
        The captures differ in centre frequency and no ``--capture`` picks one.
    kvaro.errors.RecordingError
        As :func:`chosen`.
    """
    from kvaro.measure._source import Window

    picked = chosen(args, rec)
    if picked is None:
        return rec
    if getattr(args, "capture", None) is None:
        centres = ", ".join(sorted({"unknown" if c.center is None else hz(c.center) for c in picked.captures}))
        n = len(picked.recording.segments)
        how = (
            f"pass --capture K (0 to {n - 1}; kvaro info lists them)"
            if hasattr(args, "capture")
            else "measure its captures one by one with kvaro psd, spectrogram or detect (--capture K)"
        )
        raise KvaroError(
            f"{rec.path}: its captures lie at different centre frequencies ({centres}), and kvaro {what} measures "
            f"one stream: {how}"
        )
    (c,) = picked.captures
    return Window(picked.recording, c.sample_start, c.sample_count)


def _cut(c: Any, first: int, end: int) -> Any:
    """Capture ``c`` cut to samples [first, end), or None when it has none there."""
    lo, hi = max(c.sample_start, first), min(c.sample_stop, end)
    if lo >= hi:
        return None
    if (lo, hi) == (c.sample_start, c.sample_stop):
        return c
    # Its datetime is that of its own first sample, which the range leaves out.
    return dataclasses.replace(
        c, sample_start=lo, sample_count=hi - lo, datetime=None if lo > c.sample_start else c.datetime
    )


def in_one_pass(run: Any, chosen: Chosen, make: Callable[[Any], Any], key: str, progress: bool, stderr: TextIO) -> Any:
    """One resumable pass over the chosen captures (and only them), each into its own accumulator.

    Parameters
    ----------
    run : kvaro.measure._run.Run
        The run (:func:`kvaro.cli._options.new_run` of the input); it reads the whole recording,
        from the first capture's first sample to the last one's last.
    chosen : Chosen
        The captures.
    make : callable
        Capture -> its accumulator.
    key : str
        The router's name in the checkpoint.
    progress : bool
        Show a progress bar.
    stderr : file
        Where it goes.

    Returns
    -------
    kvaro.measure.PerCapture
        Each capture's result.
    """
    from kvaro.measure._captures import CaptureRouter
    from kvaro.measure._run import stream

    captures = chosen.captures
    run.recording = chosen.recording  # sample indices of the whole recording; settings name a range
    run.start, run.stop = captures[0].sample_start, captures[-1].sample_stop
    router = CaptureRouter(captures, make, start=run.start)
    run.accumulators = {key: router}
    stream(run, [router], progress, stderr)
    return router.result()


def on_threads(args: argparse.Namespace, what: str) -> None:
    """Refuse ``--scheduler`` for a measurement per capture (a cluster measures a recording as one).

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``scheduler``.
    what : str
        The command.

    Raises
    ------
    UsageError
        With ``--scheduler``.
    """
    if getattr(args, "scheduler", None) is not None:
        raise UsageError(
            f"kvaro {what} measures this recording capture by capture (its captures differ in centre frequency, "
            "or --capture asks for one), which runs in this process: leave out --scheduler (--workers runs threads)"
        )


def whole_frames(rec: Any, per: Any, nfft: int, frames: Callable[[Any], int]) -> None:
    """Refuse a measurement per capture in which a capture is shorter than one frame.

    Parameters
    ----------
    rec : kvaro.io.Recording
        The recording.
    per : kvaro.measure.PerCapture
        The results.
    nfft : int
        The frame length.
    frames : callable
        A result -> its frames (0: none).

    Raises
    ------
    KvaroError
        Naming the first capture without a frame.
    """
    for c in per.captures:
        if frames(c.result) == 0:
            raise KvaroError(
                f"{rec.path}: {capture_label(c.capture)}: {c.capture.sample_count} samples are fewer than one frame of "
                f"--nfft {nfft}; pick another capture with --capture K, or a shorter --nfft"
            )


def result_of(
    args: argparse.Namespace, per: Any, entry: Callable[[Any], dict[str, Any]] | None = None
) -> dict[str, Any]:
    """The JSON result: ``--capture K``'s capture flat, else ``captures``, one per capture, each
    with which capture it is (:meth:`kvaro.measure.CaptureResult.head`).

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``capture``.
    per : kvaro.measure.PerCapture
        The results.
    entry : callable, optional
        A capture's result -> its usual JSON result (default its ``to_dict()``).

    Returns
    -------
    dict
        JSON-ready.
    """
    entries = [c.head() | (c.result.to_dict() if entry is None else entry(c.result)) for c in per.captures]
    return entries[0] if getattr(args, "capture", None) is not None else {"captures": entries}


def capture_label(c: Any) -> str:
    """``capture K at CENTRE, samples A to B (from T)``: names a capture in reports and figures.

    Parameters
    ----------
    c : kvaro.io.captures.Capture
        The capture.

    Returns
    -------
    str
    """
    centre = "unknown centre" if c.center is None else hz(c.center)
    return f"capture {c.index} at {centre}, samples {c.sample_start:,} to {c.sample_stop:,} (from {seconds(c.start_s)})"


def panels(per: Any, draw: Callable[[Any, Any], Any]) -> list[Callable[[Any], Any]]:
    """One figure panel per capture: ``draw(ax, result)``, titled with the capture.

    Parameters
    ----------
    per : kvaro.measure.PerCapture
        The results.
    draw : callable
        Draws one result into the axes.

    Returns
    -------
    list of callables
        For :meth:`kvaro.measure._plot.Figures.save`.
    """

    def panel(c: Any) -> Callable[[Any], Any]:
        def one(ax: Any) -> Any:
            draw(ax, c.result)
            k = c.capture
            centre = "unknown centre" if k.center is None else hz(k.center)
            head = f"capture {k.index} at {centre}, from {seconds(k.start_s)}"
            ax.set_title(f"{head}\n{ax.get_title()}" if ax.get_title() else head)
            return ax

        return one

    return [panel(c) for c in per.captures]
