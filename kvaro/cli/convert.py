"""``kvaro convert IN OUT``: any recording kvaro reads (raw, WAV, GNU Radio files, SigMF) as a
SigMF pair or archive, whole or a range of it, keeping its metadata (:mod:`kvaro.io.derive`)."""

from __future__ import annotations

import argparse
from typing import Any

from ._inputs import open_recording, stream_lines
from ._options import input_options
from ._output import Context, Outcome, files_of, recording_base, seconds, writes


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro convert``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Write a recording (raw I/Q, WAV, SigMF, or a stream) as a SigMF pair OUT.sigmf-meta/-data, or an "
        "archive when OUT ends in .sigmf: the stored samples copied bit for bit (a range of them with "
        "--start/--first and --duration/--count), the metadata kept, captures and annotations re-based."
    )
    input_options(p)
    p.add_argument("file", metavar="IN", help="recording")
    p.add_argument("out", metavar="OUT", help="the SigMF recording to write: a base name, or NAME.sigmf (archive)")


def _archive(out: str) -> bool:
    from kvaro.io.names import recording_kind

    return recording_kind(out) in ("archive", "compressed")


@writes("The files ``kvaro convert`` writes besides ``--json``: OUT's metadata and data, or the archive.")
def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    if _archive(args.out):
        return files_of("OUT", [args.out])
    base = recording_base("OUT", args.out)
    return files_of("OUT", [base + ".sigmf-meta", base + ".sigmf-data"])


def _step(rec: Any) -> str:
    from kvaro.measure._source import Window

    taken = f"samples {rec.first:,} to {rec.first + rec.num_samples:,} of" if isinstance(rec, Window) else "all of"
    return f"convert: {taken} {rec.name} ({rec.format})"


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Convert the recording.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.io.derive.Written.to_dict` with ``format``, ``rate_hz``,
        ``captures`` and ``archive``.

    Raises
    ------
    UsageError
        A compressed archive as OUT.
    """
    from kvaro.errors import UsageError
    from kvaro.io.derive import record, write_derived
    from kvaro.io.names import recording_kind
    from kvaro.io.stream import is_stream

    if recording_kind(args.out) == "compressed":
        raise UsageError(f"OUT {args.out}: kvaro writes plain archives (NAME.sigmf); compress it afterwards")
    out = args.out if _archive(args.out) else recording_base("OUT", args.out)
    with open_recording(args) as rec:
        if is_stream(str(args.file)):
            written = record(out, rec, f"convert: the stream {rec.name} ({rec.format})")
        else:
            written = write_derived(out, rec, _step(rec))
        from kvaro.io import open as open_recorded

        with open_recorded(written.path) as back:  # what was written, as kvaro reads it
            captures = len(back.captures)
        result = written.to_dict() | {
            "format": rec.format,
            "rate_hz": rec.rate,
            "captures": captures,
            "archive": _archive(args.out),
        }
        lines = [
            f"{rec.path} -> {written.path}",
            f"  samples      {written.samples:,} of {rec.format} from sample {written.first:,} "
            f"({seconds(written.samples / rec.rate)})",
            f"  metadata     {captures} capture{'' if captures == 1 else 's'}, "
            f"{written.annotations} annotation{'' if written.annotations == 1 else 's'}",
        ]
        if written.dropped:
            lines.append(f"  left out     {written.dropped} annotation(s) wholly outside the range")
        if written.cut:
            lines.append(f"  cut          {written.cut} annotation(s) cut to the range")
        lines += stream_lines(rec)
        settings = {"out": written.path}
        return Outcome("convert", settings, result, lines, rec.to_dict(), [], [written.path])
