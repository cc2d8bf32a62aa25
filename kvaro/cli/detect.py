"""``kvaro detect``: where a known reference occurs; ``--annotate`` writes the detections into the
recording's SigMF metadata (:meth:`kvaro.measure.DetectResult.annotations`)."""

from __future__ import annotations

import argparse
import dataclasses
import os
import zlib
from dataclasses import asdict, dataclass
from typing import Any, TextIO

import numpy as np

from kvaro.errors import KvaroError, UsageError
from kvaro.measure._source import Window

from . import _tables as tables
from ._captures import Chosen, capture_label, capture_option, chosen, in_one_pass, on_threads, panels, result_of
from ._inputs import detections_from, first_sample, load_reference, needs_a_file, open_recording, stream_lines
from ._options import (
    csv_option,
    input_options,
    long_run_options,
    new_run,
    plot_option,
    scale_options,
    scaled,
    threshold_option,
)
from ._output import Context, Outcome, figure_title, files_of, recording_base, seconds, writes
from .psd import WORKERS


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
        "--annotate",
        action="store_true",
        help="write one SigMF annotation per detection into FILE's metadata, replacing kvaro's earlier ones "
        "under the label",
    )
    p.add_argument(
        "--out",
        metavar="OUT",
        help="with --annotate: write the annotated recording to OUT instead (a SigMF pair; needed for raw, WAV "
        "and archive input, whose samples are copied)",
    )
    p.add_argument("--append", action="store_true", help="with --annotate: keep earlier annotations under the label")
    p.add_argument(
        "--label", type=label, default="detection", help="core:label of the annotations (default %(default)s)"
    )
    plot_option(p, "detection")
    csv_option(p, "detections")
    capture_option(p)
    long_run_options(p)
    scale_options(p, WORKERS)


def label(text: str) -> str:
    """A ``core:label``: short enough for viewers to show whole.

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    str
        It.

    Raises
    ------
    argparse.ArgumentTypeError
        Empty, or longer than viewers show.
    """
    from kvaro.io.sigmf import LABEL_CHARS

    if not 0 < len(text) <= LABEL_CHARS:
        raise argparse.ArgumentTypeError(f"a label of 1 to {LABEL_CHARS} characters, as viewers show them")
    return text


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
    if scaled(args) and args.scheduler is None:
        # Threads of this process, as for psd: fewer for a short recording, one pass at the least.
        from kvaro.measure._parts import useful_threads

        threads = useful_threads(rec.num_samples, args.workers)
        return measure.detect(
            rec, ref, s.threshold, rate=rec.rate, progress=progress and stderr.isatty(), workers=threads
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
    base = recording_base("--out", args.out)
    return files_of("--out", [base + ".sigmf-meta", base + ".sigmf-data"])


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
    from kvaro.io.names import recording_kind

    if (args.out or args.append) and not args.annotate:
        raise UsageError(f"{'--out' if args.out else '--append'} goes with --annotate")
    if args.annotate:
        needs_a_file(args, "--annotate", "writes the detections beside the samples")
        if not args.out and recording_kind(args.file) != "pair":
            raise UsageError(
                f"--annotate: {args.file} has no SigMF metadata to annotate; add --out NAME to write a SigMF "
                "recording with its samples and the annotations"
            )
    ref = load_reference(args.ref, args)
    s = detect_settings(args.ref, ref, args.threshold)
    settings = asdict(s)
    with open_recording(args) as rec:
        captures = chosen(args, rec)
        if captures is not None:
            return by_capture(args, ctx, rec, ref, s, captures)
        found = detections(new_run(args, "detect", settings, rec, {}), ref, s, args, not args.quiet, ctx.stderr)
        found = detections_from(found, first_sample(rec))
        outputs, notes = [], []
        result = found.to_dict()
        if args.annotate:
            written = annotated(args, rec, ref, s, found)
            outputs.append(written.path)
            result["annotated"] = written.to_dict()
            notes.append(
                f"  annotated    {written.path}: {len(found.detections)} '{args.label}'"
                + (f", {written.replaced} earlier ones replaced" if written.replaced else "")
            )
            if rec.center is None:
                notes.append("  note         no centre frequency (--center): the band edges are from 0 Hz")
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
        lines += stream_lines(rec) + notes + [f"  figure       {f}" for f in figures]
        rows, columns = tables.detections(result)
        return Outcome("detect", settings, result, lines, rec.to_dict(), figures, outputs, rows, columns)


def annotated(args: argparse.Namespace, rec: Any, ref: np.ndarray, s: DetectSettings, found: Any) -> Any:
    """Write the detections as annotations: into FILE's metadata, or a new recording at ``--out``.

    Each covers the band the reference occupies (99 % of its energy) at the centre of the
    capture it lies in.

    Parameters
    ----------
    args : argparse.Namespace
        ``--out``, ``--label``, ``--append``.
    rec : kvaro.io.Recording or kvaro.measure._source.Window
        The recording (a range of it: the whole is annotated, or copied).
    ref : ndarray of complex64
        The reference.
    s : DetectSettings
        The settings (the reference's file).
    found : kvaro.measure.DetectResult
        The detections.

    Returns
    -------
    kvaro.io.derive.Written
        What was written.
    """
    from kvaro.io.derive import annotate_recording
    from kvaro.measure._detect_result import reference_band

    whole = rec.recording if isinstance(rec, Window) else rec  # the detections count from its first sample
    marks = found.annotations(
        args.label, os.path.basename(s.reference), band=reference_band(ref, rec.rate), captures=whole.captures
    )
    return annotate_recording(whole, marks, out=args.out, labels=[args.label], append=args.append)


def by_capture(
    args: argparse.Namespace, ctx: Context, rec: Any, ref: np.ndarray, s: DetectSettings, captures: Chosen
) -> Outcome:
    """The detections in each capture (``--capture K``'s, or every one when their centres differ):
    no correlation straddles a retune.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.
    rec : kvaro.io.Recording
        The recording.
    ref : ndarray of complex64
        The reference.
    s : DetectSettings
        The settings.
    captures : kvaro.cli._captures.Chosen
        The captures to search, and the recording they are read from.

    Returns
    -------
    Outcome
        ``result``: ``captures``, the detections of each (samples from the recording's first),
        or with ``--capture`` that capture's.
    """
    from kvaro import measure
    from kvaro.measure._captures import each_capture

    settings = asdict(s)
    if scaled(args):
        from kvaro.measure._parts import useful_threads

        on_threads(args, "detect")
        threads = useful_threads(max(c.sample_count for c in captures.captures), args.workers)
        per = each_capture(measure.detect, captures.recording, captures.captures, ref, s.threshold, workers=threads)
    else:

        def make(c: Any) -> Any:
            return measure.DetectAccumulator(ref, s.threshold, rate=rec.rate)

        run = new_run(args, "detect", settings, rec, {})
        per = in_one_pass(run, captures, make, "detect", not args.quiet, ctx.stderr)
    outputs, notes, result = [], [], result_of(args, per)
    if args.annotate:  # every capture's detections, each annotated at its capture's centre
        found = dataclasses.replace(
            per.captures[0].result, detections=[d for c in per.captures for d in c.result.detections]
        )
        written = annotated(args, rec, ref, s, found)
        outputs.append(written.path)
        result["annotated"] = written.to_dict()
        notes.append(f"  annotated    {written.path}: {len(found.detections)} '{args.label}'")
    title = figure_title(
        rec, "detections", {"reference": os.path.basename(s.reference), "threshold": f"{s.threshold:g}"}
    )
    figures = ctx.figures.save(args.plot, title, panels(per, lambda ax, found: found.plot(ax)))
    lines = []
    for c in per.captures:
        n = len(c.result.detections)
        lines.append(
            f"{capture_label(c.capture)}: {n} detection{'' if n == 1 else 's'} of {os.path.basename(args.ref)} "
            f"({ref.size} samples) above peak/noise {s.threshold:g}"
        )
        for d in c.result.detections[:20]:
            lines.append(f"  sample {d.sample:>12,}  {seconds(d.time):>12}  peak/noise {d.stat:8.2f}")
        if n > 20:
            lines.append(f"  ... {n - 20} more (--json lists all)")
    lines += stream_lines(rec) + notes + [f"  figure       {f}" for f in figures]
    rows, columns = tables.per_capture(tables.detections, result)
    return Outcome("detect", settings, result, lines, rec.to_dict(), figures, outputs, rows, columns)
