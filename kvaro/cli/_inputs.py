"""The files a command reads besides its recording options' meaning: the recording itself, a
detector reference, the known symbols of an error-rate run."""

from __future__ import annotations

import argparse
import dataclasses
from typing import Any

import numpy as np

from kvaro.errors import KvaroError, UsageError
from kvaro.measure._source import Window

from ._options import ranged, sample_range


def open_recording(args: argparse.Namespace, path: str | None = None) -> Any:
    """The command's input, opened the one way every command opens it: a file with
    :func:`kvaro.io.open`, a stream (``-``, a FIFO or pipe, ``zmq+tcp://``, ``rtl_tcp://``) with
    :func:`kvaro.io.stream.open_stream`, either with the raw-file options, and cut to the range
    the range options select (a :class:`kvaro.measure._source.Window`).

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``file``, ``format``, ``rate``, ``center`` and, where the command has them, the
        range options and ``checkpoint``.
    path : str, optional
        Open this file instead of ``args.file`` (no range applies to it).

    Returns
    -------
    kvaro.io.Recording, kvaro.io.stream.Stream or kvaro.measure._source.Window
        The input, open: use it in a with-block.

    Raises
    ------
    UsageError
        ``--checkpoint`` with a stream.
    kvaro.errors.RecordingError
        A range past the end of the recording (naming its length), or as :func:`kvaro.io.open`.
    OSError
        As :func:`kvaro.io.open`.
    """
    from kvaro import io
    from kvaro.io.stream import is_stream, open_stream

    target = args.file if path is None else path
    if path is not None:
        return io.open(target, format=args.format, rate=args.rate, center=args.center)
    if is_stream(target):
        why = NEEDS_A_FILE.get(getattr(args, "command", None) or "")
        if why:
            raise KvaroError(f"{target} is a stream, read once: kvaro {args.command} {why}")
        if getattr(args, "checkpoint", None):
            raise UsageError(
                f"--checkpoint: {target} is a stream, read once: a run over it cannot be resumed (the samples "
                "read before a stop are gone); leave --checkpoint out"
            )
        if getattr(args, "input_channel", None) is not None or getattr(args, "iq", None):
            raise UsageError(
                f"--input-channel, --iq: {target} is a stream of one channel of raw samples; leave them out"
            )
        rec: Any = open_stream(target, format=args.format, rate=args.rate, center=args.center)
    else:
        # --input-channel and --iq choose of the recording, not of a reference beside it (above)
        rec = io.open(
            target,
            format=args.format,
            rate=args.rate,
            center=args.center,
            channel=getattr(args, "input_channel", None),
            iq=getattr(args, "iq", None),
        )
    if not ranged(args):
        return rec
    try:
        first, count = sample_range(args, rec.rate)
        if not is_stream(target):
            _inside(rec, first, count)
    except BaseException:
        rec.close()
        raise
    return Window(rec, first, count)


#: Commands that cannot read a stream, and why (every other one reads its input in one pass).
NEEDS_A_FILE = {
    "info": "describes a file (its length, captures and annotations); give a file, or measure the stream",
}


def needs_a_file(args: argparse.Namespace, option: str, why: str) -> None:
    """Refuse an option that cannot work on a stream.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``file``.
    option : str
        The option, as typed (``--annotate``).
    why : str
        What it needs that a stream has not.

    Raises
    ------
    UsageError
        The input is a stream.
    """
    from kvaro.io.stream import is_stream

    if is_stream(str(args.file)):
        raise UsageError(f"{option} {why}; {args.file} is a stream: record it to a file first")


def first_sample(rec: Any) -> int:
    """Where the samples measured begin in the recording: a range's first sample, else 0.

    Parameters
    ----------
    rec : Any
        As :func:`open_recording` gave it.

    Returns
    -------
    int
        The index that results' sample indices (counted from the samples measured) are shifted by.
    """
    return rec.first if isinstance(rec, Window) else 0


def detections_from(found: Any, first: int) -> Any:
    """A detection result with its sample indices and times counted from the recording's first
    sample rather than from the range's.

    Parameters
    ----------
    found : kvaro.measure.DetectResult
        As measured over a range beginning at `first`.
    first : int
        The range's first sample.

    Returns
    -------
    kvaro.measure.DetectResult
        `found` itself when `first` is 0.
    """
    if not first:
        return found
    moved = [
        dataclasses.replace(d, sample=d.sample + first, time=(d.sample + first) / found.rate) for d in found.detections
    ]
    return dataclasses.replace(found, detections=moved, frame_starts=found.frame_starts + first)


def expected_length(rec: Any) -> int | None:
    """The samples a measurement of `rec` will read, when known before it reads them.

    Parameters
    ----------
    rec : Any
        As :func:`open_recording` gave it.

    Returns
    -------
    int or None
        None for a stream without a range's count.
    """
    from kvaro.measure._source import UNKNOWN

    n = int(rec.num_samples)
    return None if n >= UNKNOWN else n


def _inside(rec: Any, first: int, count: int | None) -> None:
    """Raise unless samples [first, first + count) lie in the recording."""
    from kvaro.errors import RecordingError

    n = rec.num_samples
    end = first + (count or 0)
    if first < n and end <= n:
        return
    what = f"begins at sample {first:,}" if first >= n else f"ends at sample {end:,}"
    raise RecordingError(
        f"{rec.path}: the range {what} ({max(first, end) / rec.rate:g} s), past the end of the recording "
        f"({n:,} samples, {n / rec.rate:g} s)"
    )


def stream_lines(rec: Any) -> list[str]:
    """The report's lines on what was read of a stream, or of a range: none for a whole file.

    Parameters
    ----------
    rec : kvaro.io.Recording, kvaro.io.stream.Stream or kvaro.measure._source.Window
        As :func:`open_recording` gave it, after the measurement.

    Returns
    -------
    list of str
        ``  range ...`` and ``  stream ...``, where they apply.
    """
    from kvaro.io.stream import Stream

    from ._output import seconds

    lines = []
    if isinstance(rec, Window):
        lines.append(
            f"  range        samples {rec.first:,} to {rec.first + rec.num_samples:,} "
            f"({seconds(rec.first / rec.rate)} + {seconds(rec.duration)})"
        )
        rec = rec.recording
    if isinstance(rec, Stream):
        why = STOPPED_BY[rec.stopped_by or "end"]
        tail = f"; {rec.trailing_bytes} bytes after the last whole sample left out" if rec.trailing_bytes else ""
        read = f"{rec.samples_read:,} samples ({seconds(rec.samples_read / rec.rate)})"
        lines.append(f"  stream       {read}, {why}{tail}")
    return lines


#: Why a stream stopped, in the report.
STOPPED_BY = {
    "end": "until its source ended",
    "stop": "until the range asked for, or the measurement, ended it",
    "interrupt": "until Ctrl-C",
}


def inputs_of(args: argparse.Namespace) -> list[str]:
    """The files a command reads, which none of its outputs may replace: the recording (a SigMF
    recording's metadata and data), the reference, the truth, a campaign's recordings.

    Parameters
    ----------
    args : argparse.Namespace
        The command's arguments (``file``, ``ref``, ``truth``, ``files``, where it has them).

    Returns
    -------
    list of str
        The files named (existing or not).
    """
    from kvaro.errors import RecordingError
    from kvaro.io.names import recording_kind, sigmf_names

    named = [getattr(args, k, None) for k in ("file", "ref", "truth")] + list(getattr(args, "files", None) or [])
    paths: list[str] = []
    for p in (str(p) for p in named if p):
        paths.append(p)
        if recording_kind(p) == "pair":
            try:
                names = sigmf_names(p)
            except RecordingError:  # opening it says what is wrong with it
                continue
            paths += [names.meta, names.data]
    return paths


def _load_npy(path: str) -> np.ndarray:
    try:
        a: np.ndarray = np.load(path, allow_pickle=False)
    except (ValueError, EOFError) as e:  # np.load's words for a file that is no whole .npy of numbers
        raise KvaroError(f"{path}: not a readable .npy file ({e})") from None
    return a


def _open_reference(path: str, args: argparse.Namespace) -> Any:
    """A reference recording: its samples matter, not its rate or centre, so a SigMF or WAV file
    is opened as it says it is, and a raw file with ``--format`` (or its extension) alone."""
    from kvaro import io
    from kvaro.io.names import recording_kind

    if recording_kind(path) != "file" or path.lower().endswith(".wav"):
        return io.open(path)
    return io.open(path, format=args.format, rate=1.0)  # any rate: the template is in samples


def load_reference(path: str, args: argparse.Namespace) -> np.ndarray:
    """A detector reference from a .npy of complex samples or from a recording, which needs no
    rate (the reference is a template in samples).

    Parameters
    ----------
    path : str
        ``.npy`` file, a SigMF or WAV recording, or a raw file of ``--format`` (or of the format
        its extension tells).
    args : argparse.Namespace
        Holds ``format``.

    Returns
    -------
    ndarray of complex64
        The reference, not empty.

    Raises
    ------
    KvaroError
        The file is no .npy of a 1-D complex array, or the reference is empty.
    kvaro.errors.RecordingError, OSError
        As :func:`open_recording`.
    """
    if path.endswith(".npy"):
        ref = _load_npy(path)
        if ref.ndim != 1 or ref.dtype.kind != "c":
            raise KvaroError(
                f"{path}: the reference must be a 1-D array of complex samples, got {ref.dtype} of shape {ref.shape}"
            )
    else:
        with _open_reference(path, args) as r:
            ref = r.read()
    if ref.size == 0:
        raise KvaroError(f"{path}: the reference is empty")
    return np.asarray(ref, np.complex64)


def load_truth(path: str) -> np.ndarray:
    """The transmitted symbol indices from a .npy of integers.

    Parameters
    ----------
    path : str
        The file.

    Returns
    -------
    ndarray of int
        1-D, not empty (their range is checked against the modulation by the caller).

    Raises
    ------
    KvaroError
        The file is no .npy of a non-empty 1-D integer array.
    OSError
        It cannot be read.
    """
    truth = _load_npy(path)
    if truth.ndim != 1 or truth.dtype.kind not in "iub" or truth.size == 0:
        raise KvaroError(
            f"{path}: the truth must be a non-empty 1-D array of symbol indices, "
            f"got {truth.dtype} of shape {truth.shape}"
        )
    return np.asarray(truth)
