"""``kvaro detect``: where a known reference occurs; ``--annotate`` writes the detections into the
recording's SigMF metadata (:meth:`kvaro.measure.DetectResult.annotations`)."""

from __future__ import annotations

import argparse
import os
import zlib
from dataclasses import asdict, dataclass
from typing import Any, TextIO

import numpy as np

from kvaro.errors import KvaroError, UsageError

from ._inputs import detections_from, first_sample, load_reference, needs_a_file, open_recording, stream_lines
from ._options import (
    input_options,
    long_run_options,
    new_run,
    plot_option,
    scale_options,
    scaled,
    threshold_option,
)
from ._output import Context, Outcome, figure_title, files_of, recording_base, seconds, writes


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro detect``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Find every occurrence of a known reference (a preamble, say) by correlation: its first "
        "sample, time and peak/noise statistic. --annotate writes them into the SigMF metadata."
    )
    input_options(p)
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument(
        "--ref", required=True, metavar="REF", help="the reference: a .npy of complex samples or a recording"
    )
    threshold_option(p, "")
    p.add_argument(
        "--annotate", action="store_true", help="write one SigMF annotation per detection into FILE's metadata"
    )
    p.add_argument("--out", metavar="OUT", help="with --annotate: write the annotated recording to OUT instead")
    p.add_argument("--label", default="detection", help="core:label of the annotations (default %(default)s)")
    plot_option(p, "detection")
    long_run_options(p)
    scale_options(p)


@dataclass
class DetectSettings:
    """What ``kvaro detect`` measures with (its checkpoint holds them)."""

    threshold: float = 8.0
    reference: str = ""  #: the reference's file, absolute
    reference_samples: int = 0
    reference_crc: int = 0  #: tells one reference from another in a checkpoint


def detect_settings(path: str, ref: np.ndarray, threshold: float) -> DetectSettings:
    """The settings of a detection of `ref`, read from `path`.

    Parameters
    ----------
    path : str
        The reference's file.
    ref : ndarray of complex64
        The reference.
    threshold : float
        Peak/noise a detection must exceed.

    Returns
    -------
    DetectSettings
        Them.
    """
    return DetectSettings(
        threshold, os.path.abspath(path), int(ref.size), zlib.crc32(np.ascontiguousarray(ref).tobytes())
    )


def detections(
    run: Any, ref: np.ndarray, s: DetectSettings, args: argparse.Namespace, progress: bool, stderr: TextIO
) -> Any:
    """Find `ref` in ``run.recording``: in one resumable pass, or in parts.

    Parameters
    ----------
    run : kvaro.measure._run.Run
        The run (its checkpoint is used by the one pass).
    ref : ndarray of complex64
        The reference.
    s : DetectSettings
        The settings.
    args : argparse.Namespace
        ``--workers`` and ``--scheduler``, when the namespace has them.
    progress : bool
        Show a progress bar.
    stderr : file
        Where it goes.

    Returns
    -------
    kvaro.measure.DetectResult
        The detections.

    Raises
    ------
    KvaroError
        The reference is longer than the recording.
    """
    from kvaro import measure

    rec = run.recording
    if ref.size > rec.num_samples:
        raise KvaroError(
            f"{s.reference}: the reference ({ref.size} samples) is longer than {rec.path} ({rec.num_samples} samples)"
        )
    if scaled(args):
        from kvaro import parallel

        return parallel.detect(rec, ref, s.threshold, workers=args.workers, scheduler=args.scheduler)
    from kvaro.measure._run import stream

    acc = measure.DetectAccumulator(ref, s.threshold, rate=rec.rate)
    run.accumulators = {"detect": acc}
    stream(run, [acc], progress, stderr)
    return acc.result()


def figure(ctx: Context, path: str | None, rec: Any, s: DetectSettings, found: Any) -> list[str]:
    """The detection figure, when a path is given.

    Parameters
    ----------
    ctx : Context
        Gives the figure saver.
    path : str or None
        The PNG file.
    rec : kvaro.io.Recording
        Names the figure.
    s : DetectSettings
        In the title.
    found : kvaro.measure.DetectResult
        The detections.

    Returns
    -------
    list of str
        The files written.
    """
    title = figure_title(
        rec, "detections", {"reference": os.path.basename(s.reference), "threshold": f"{s.threshold:g}"}
    )
    return ctx.figures.save(path, title, [lambda ax: found.plot(ax)])


@writes(
    "The files ``kvaro detect`` writes besides ``--json`` and ``--plot``: "
    "with ``--annotate --out``, the new recording's metadata."
)
def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    if not (args.annotate and args.out):
        return []
    return files_of("--out", [recording_base("--out", args.out) + ".sigmf-meta"])


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Find, report and (with ``--annotate``) annotate the detections.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.DetectResult.to_dict`.

    Raises
    ------
    UsageError
        ``--out`` without ``--annotate``.
    """
    if args.out and not args.annotate:
        raise UsageError("--out goes with --annotate")
    if args.annotate:
        needs_a_file(args, "--annotate", "writes the detections beside the samples")
    ref = load_reference(args.ref, args)
    s = detect_settings(args.ref, ref, args.threshold)
    settings = asdict(s)
    with open_recording(args) as rec:
        found = detections(new_run(args, "detect", settings, rec, {}), ref, s, args, not args.quiet, ctx.stderr)
        found = detections_from(found, first_sample(rec))
        outputs = []
        if args.annotate:
            from kvaro import io
            from kvaro.io._files import together

            marks = found.annotations(args.label, reference=os.path.basename(s.reference))
            with together():  # a copy's data and metadata, both or neither
                outputs.append(io.annotate(rec.path, marks, out=args.out))
        figures = figure(ctx, args.plot, rec, s, found)
        n = len(found.detections)
        lines = [
            f"{rec.path}: {n} detection{'' if n == 1 else 's'} of {os.path.basename(args.ref)} "
            f"({ref.size} samples) above peak/noise {s.threshold:g}"
        ]
        for d in found.detections[:20]:
            lines.append(f"  sample {d.sample:>12,}  {seconds(d.time):>12}  peak/noise {d.stat:8.2f}")
        if n > 20:
            lines.append(f"  ... {n - 20} more (--json lists all)")
        lines += stream_lines(rec) + [f"  annotated    {o}" for o in outputs] + [f"  figure       {f}" for f in figures]
        return Outcome("detect", settings, found.to_dict(), lines, rec.to_dict(), figures, outputs)
