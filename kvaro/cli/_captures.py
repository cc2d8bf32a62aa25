"""Measuring capture by capture on the command line: ``--capture K``, which captures a command
measures one by one, the resumable pass over them, and how their results are reported.

The rule (docs/cli-json.md): a recording whose captures share one centre frequency is measured
as one, as before; otherwise each capture is measured on its own (``result.captures``), and
``--capture K`` measures capture K only (its result, with where it lies).
"""

from __future__ import annotations

import argparse
from collections.abc import Callable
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


def chosen(args: argparse.Namespace, rec: Any) -> list[Any] | None:
    """The captures to measure one by one, or None to measure the recording as one.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``capture``.
    rec : kvaro.io.Recording
        The recording.

    Returns
    -------
    list of kvaro.io.captures.Capture or None
        ``--capture K``'s capture; every capture when their centres differ; else None.

    Raises
    ------
    kvaro.errors.RecordingError
        ``--capture`` names no capture of the recording (the message says how many it has).
    """
    from kvaro.io.captures import pick
    from kvaro.measure._captures import centres_differ

    k = getattr(args, "capture", None)
    if k is not None:
        return [pick(rec.segments, k, rec.path)]
    return list(rec.segments) if centres_differ(rec) else None


def in_one_pass(
    run: Any, captures: list[Any], make: Callable[[Any], Any], key: str, progress: bool, stderr: TextIO
) -> Any:
    """One resumable pass over ``captures`` (and only them), each into its own accumulator.

    Parameters
    ----------
    run : kvaro.measure._run.Run
        The run over the recording; its start and stop are narrowed to the captures.
    captures : list of Capture
        The captures, in order.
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

    run.start = max(run.start, captures[0].sample_start)
    stop = captures[-1].sample_stop
    run.stop = stop if run.stop is None else min(run.stop, stop)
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
                f"{rec.path}: {label(c.capture)}: {c.capture.sample_count} samples are fewer than one frame of "
                f"--nfft {nfft}; pick another capture with --capture K, or a shorter --nfft"
            )


def result_of(args: argparse.Namespace, per: Any, **kwargs: Any) -> dict[str, Any]:
    """The JSON result: ``--capture K``'s capture flat, else ``captures``, one per capture.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``capture``.
    per : kvaro.measure.PerCapture
        The results.
    **kwargs
        For each result's ``to_dict``.

    Returns
    -------
    dict
        JSON-ready.
    """
    if getattr(args, "capture", None) is not None:
        one: dict[str, Any] = per.captures[0].to_dict(**kwargs)
        return one
    whole: dict[str, Any] = per.to_dict(**kwargs)
    return whole


def label(c: Any) -> str:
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
