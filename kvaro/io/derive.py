"""Recordings made from recordings: what they keep of the source's metadata, in one place.

Every file kvaro writes from a recording (the output of ``kvaro agc``, an annotated copy, a
``kvaro convert``) keeps the source's global fields (``core:hw``, ``core:author``,
``core:license``, ``core:extensions``, every namespaced key kvaro does not know), its captures
(``core:datetime`` included) and its annotations. When a range of samples [first, end) is taken:

- captures before the range's first sample give way to the one in force there, which now starts
  at sample 0, its ``core:datetime`` moved on to that sample (to the nanosecond) and its
  ``core:global_index`` likewise; captures starting at or after the end are left out;
- annotations are moved by ``-first`` and cut to the range (``core:sample_count`` shortened);
  one wholly outside is left out, and the count of those left out (and of those cut) is
  reported (:attr:`Derived.dropped`, :attr:`Derived.cut`).

What kvaro did is said twice: appended to ``core:description``, and as a step appended to the
list ``kvaro:processing``; ``kvaro:derived_from`` names the source file and the range taken.
Fields that describe the old data file only (``core:sha512``, ``core:dataset``,
``core:trailing_bytes``, ``core:header_bytes`` of each capture, ``core:offset``) are not kept:
the new data file has none of that. Sample indices in the new metadata count from its first
sample.
"""

from __future__ import annotations

import math
import os
import re
import shutil
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from datetime import datetime, timedelta
from fractions import Fraction
from typing import IO, Any

import numpy as np

from ..errors import RecordingError
from ._files import atomic_write, together
from .names import recording_kind, sigmf_names
from .raw import _not_found, _sample_bytes
from .sigmf import (
    GENERATOR,
    NAMESPACE,
    _added,
    _handle,
    _merged,
    _meta_writer,
    _read_meta,
    _stamped,
    _stored,
    _write_pair,
)
from .text import printable

__all__ = ["Derived", "Written", "annotate", "annotate_recording", "derived", "record", "write_derived"]

# Global fields that describe the source's data file, not the samples: a new data file has none.
_FILE_FIELDS = (
    "core:datatype",
    "core:sample_rate",
    "core:sha512",
    "core:dataset",
    "core:metadata_only",
    "core:trailing_bytes",
    "core:num_channels",
    "core:offset",
    "core:version",
)
_DERIVED_FROM, _PROCESSING = f"{NAMESPACE}:derived_from", f"{NAMESPACE}:processing"
_BLOCK = 1 << 20  # samples per block copied: constant memory whatever the length


@dataclass
class Derived:
    """The metadata of a recording made from samples [first, end) of another.

    Attributes
    ----------
    metadata : dict
        The global object, without the fields of the data file (``core:datatype``,
        ``core:sample_rate`` and ``core:sha512`` are the writer's).
    captures, annotations : list of dict
        Re-based to the range (see the module's description).
    first, end : int
        The range, in samples of the source.
    dropped : int
        Source annotations left out: wholly outside the range.
    cut : int
        Source annotations cut to the range.
    """

    metadata: dict[str, Any]
    captures: list[dict[str, Any]]
    annotations: list[dict[str, Any]]
    first: int
    end: int
    dropped: int
    cut: int


@dataclass
class Written:
    """A recording kvaro wrote from another.

    Attributes
    ----------
    path : str
        Its metadata file (or archive).
    samples : int
        Samples written (0 when only the metadata changed).
    first : int
        The source's sample that is the new sample 0.
    annotations : int
        Annotations it holds.
    replaced : int
        Annotations kvaro had made earlier under the same label, replaced.
    dropped, cut : int
        Source annotations left out (wholly outside the range) and cut to it.
    """

    path: str
    samples: int
    first: int
    annotations: int
    replaced: int
    dropped: int
    cut: int

    def to_dict(self) -> dict[str, Any]:
        """The numbers, JSON-ready.

        Returns
        -------
        dict
            ``path``, ``samples``, ``first_sample``, ``annotations``, ``annotations_replaced``,
            ``annotations_dropped``, ``annotations_cut``.
        """
        return {
            "path": self.path,
            "samples": self.samples,
            "first_sample": self.first,
            "annotations": self.annotations,
            "annotations_replaced": self.replaced,
            "annotations_dropped": self.dropped,
            "annotations_cut": self.cut,
        }


# ------------------------------------------------------------------------------------------
# the metadata kept


_DATETIME = re.compile(r"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:[.,](\d+))?(Z|[+-]\d{2}:?\d{2})?", re.IGNORECASE)


def later(stamp: str, seconds: Fraction) -> str:
    """An ISO 8601 time ``seconds`` later, to the nanosecond, in the form it came in.

    Parameters
    ----------
    stamp : str
        ``YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM]``.
    seconds : fractions.Fraction
        How much later, >= 0.

    Returns
    -------
    str
        The later time, with at least as many decimals as ``stamp`` had.

    Raises
    ------
    RecordingError
        For a time of another form (it could not be moved exactly).
    """
    m = _DATETIME.fullmatch(stamp)
    if m is None:
        raise RecordingError(
            f"capture datetime {printable(stamp)!r} is not of the form YYYY-MM-DDTHH:MM:SS[.fraction]Z, "
            "so it cannot be moved to the first sample kept"
        )
    digits = m[2] or ""
    past = Fraction(int(digits or "0"), 10 ** len(digits)) + seconds
    whole = math.floor(past)
    nanos = round((past - whole) * 10**9)
    if nanos == 10**9:
        whole, nanos = whole + 1, 0
    when = datetime.strptime(m[1], "%Y-%m-%dT%H:%M:%S") + timedelta(seconds=whole)
    fraction = f"{nanos:09d}".rstrip("0").ljust(len(digits), "0")
    return f"{when:%Y-%m-%dT%H:%M:%S}" + (f".{fraction}" if fraction else "") + (m[3] or "")


def _captures(captures: Sequence[dict[str, Any]], first: int, end: int, rate: float) -> list[dict[str, Any]]:
    """Captures re-based to [first, end): see the module's description."""
    ordered = sorted((dict(c) for c in captures), key=lambda c: int(c.get("core:sample_start", 0)))
    out: list[dict[str, Any]] = []
    for i, c in enumerate(ordered):
        start = int(c.get("core:sample_start", 0))
        following = int(ordered[i + 1].get("core:sample_start", 0)) if i + 1 < len(ordered) else None
        if following is not None and following <= first:
            continue  # over before the range
        if start >= end and out:
            break  # starts after it
        c.pop("core:header_bytes", None)  # the new data file has no headers
        moved = max(0, first - start)
        if moved:
            if "core:datetime" in c:
                c["core:datetime"] = later(str(c["core:datetime"]), Fraction(moved) / Fraction(rate))
            if "core:global_index" in c:
                c["core:global_index"] = int(c["core:global_index"]) + moved
        c["core:sample_start"] = max(start, first) - first
        out.append(c)
    return out or [{"core:sample_start": 0}]


def _annotations(annotations: Iterable[dict[str, Any]], first: int, end: int) -> tuple[list[dict[str, Any]], int, int]:
    """Annotations re-based to [first, end): (kept, how many left out, how many cut)."""
    kept: list[dict[str, Any]] = []
    dropped = cut = 0
    for a in annotations:
        a = dict(a)
        start = int(a["core:sample_start"])
        count = a.get("core:sample_count")
        stop = end if count is None else start + int(count)  # no count: to the end of the recording
        inside = first <= start < end if stop == start else start < end and stop > first
        if not inside:
            dropped += 1
            continue
        lo, hi = max(start, first), min(stop, end)
        if count is not None:
            if (lo, hi) != (start, stop):
                cut += 1
            a["core:sample_count"] = hi - lo
        elif lo != start:
            cut += 1
        a["core:sample_start"] = lo - first
        kept.append(a)
    return kept, dropped, cut


def _described(glob: dict[str, Any], source: str, first: int, count: int | None, step: str) -> dict[str, Any]:
    """The global object with what kvaro did appended (``core:description``, ``kvaro:processing``)
    and where the samples came from (``kvaro:derived_from``)."""
    out = {k: v for k, v in glob.items() if k not in _FILE_FIELDS}
    done = f"kvaro {step}"
    old = out.get("core:description")
    out["core:description"] = f"{old}; {done}" if old else done
    steps = out.get(_PROCESSING)
    earlier = steps if isinstance(steps, list) else [] if steps is None else [steps]
    out[_PROCESSING] = [*earlier, f"{GENERATOR} {step}"]
    origin: dict[str, Any] = {"name": os.path.basename(source), "sample_start": first}
    if count is not None:
        origin["sample_count"] = count
    out[_DERIVED_FROM] = origin
    out.setdefault("core:recorder", "kvaro")
    return out


def _whole(rec: Any) -> tuple[Any, int]:
    """The recording a range view reads from (kvaro.measure's Window: ``recording``, ``first``),
    and where the view begins in it; any other recording, itself and 0."""
    inner = getattr(rec, "recording", None)
    if inner is not None and hasattr(rec, "first"):
        return inner, int(rec.first)
    return rec, 0


def _bounds(rec: Any, first: int, count: int | None) -> tuple[int, int]:
    """[first, end) checked against the recording's length (an ended stream's too)."""
    n = int(rec.num_samples)
    for what, v in (("first", first), ("count", count)):
        if v is not None and (isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < 0):
            raise RecordingError(f"{what} must be a whole number of samples >= 0, got {v!r}", what)
    if first > n:
        raise RecordingError(f"{rec.path}: first sample {first} is past the end ({n} samples)", "first")
    return int(first), n if count is None else min(n, int(first) + int(count))


def derived(rec: Any, step: str, first: int = 0, count: int | None = None) -> Derived:
    """The metadata a recording made from samples [first, first + count) of ``rec`` keeps.

    Parameters
    ----------
    rec : kvaro.io.Recording, a range of one, or an ended stream
        The source (a range of a recording counts from the range's first sample; the metadata
        is the whole recording's, re-based).
    step : str
        What kvaro did, for ``core:description`` and ``kvaro:processing`` (``"agc: target -12
        dBFS"``; "kvaro " goes before it).
    first : int, optional
        The first sample taken.
    count : int, optional
        Samples taken; None: all from ``first`` on (fewer when the recording ends first).

    Returns
    -------
    Derived
        The global object, captures and annotations, re-based; ``first`` and ``end`` in the
        samples of the whole recording.

    Raises
    ------
    RecordingError
        For a range outside the recording, or a capture datetime that cannot be moved.
    """
    lo, hi = _bounds(rec, first, count)
    whole, offset = _whole(rec)
    first, end = lo + offset, hi + offset
    glob = _described(whole.metadata, whole.path, first, end - first, step)
    captures = _captures(whole.captures, first, end, whole.rate)
    notes, dropped, cut = _annotations(whole.annotations, first, end)
    return Derived(glob, captures, notes, first, end, dropped, cut)


# ------------------------------------------------------------------------------------------
# writing


def _stored_bytes(rec: Any, first: int, end: int) -> Iterator[bytes]:
    """The stored bytes of samples [first, end) of a recording's file, a block at a time."""
    for lo in range(first, end, _BLOCK):
        yield rec._samples_bytes(lo, min(end, lo + _BLOCK)).tobytes()


def _copied(rec: Any, d: Derived) -> Iterable[bytes]:
    """The samples of the range as the source's file stores them, bit for bit."""
    whole, _ = _whole(rec)
    if not hasattr(whole, "_samples_bytes"):
        raise RecordingError(f"{rec.path}: a stream has no stored samples to copy; record it to a file first")
    return _stored_bytes(whole, d.first, d.end)


def write_derived(
    out: str | os.PathLike[str],
    rec: Any,
    step: str,
    samples: Iterable[np.ndarray] | None = None,
    datatype: str | None = None,
    first: int = 0,
    count: int | None = None,
    annotations: Iterable[dict[str, Any]] = (),
    labels: Iterable[str] | None = None,
    append: bool = False,
) -> Written:
    """Write a SigMF recording made from ``rec``: a pair, or an archive when ``out`` ends in
    ``.sigmf``; the metadata kept as :func:`derived` says.

    Parameters
    ----------
    out : str or os.PathLike
        Base name, either file's name of the pair, or the archive (``NAME.sigmf``).
    rec : kvaro.io.Recording, a range of one, or a stream
        The source (see :func:`derived`).
    step : str
        What kvaro did (see :func:`derived`).
    samples : iterable of numpy.ndarray, optional
        New samples (complex, full scale 1.0) for the range, stored as ``datatype``; None copies
        the source's stored samples bit for bit, in its format.
    datatype : str, optional
        The storage format of new ``samples`` (default cf32_le).
    first, count : int, optional
        The range of the source taken (see :func:`derived`).
    annotations : iterable of dict, optional
        Annotations kvaro adds (see :func:`kvaro.io.write_sigmf`), in the new sample indices.
    labels : iterable of str, optional
        Earlier kvaro annotations under these labels are replaced (default: the labels of
        ``annotations``).
    append : bool, optional
        Keep every earlier annotation.

    Returns
    -------
    Written
        What was written.

    Raises
    ------
    RecordingError
        For a range outside the recording, an annotation refused, or metadata that is not valid.
        Nothing is left behind.
    OSError
        When a file cannot be read or written.
    """
    d = derived(rec, step, first, count)
    fmt = rec.format if samples is None else (datatype or "cf32_le")
    blocks = _copied(rec, d) if samples is None else _stored(samples, fmt)
    glob = {**d.metadata, "core:datatype": fmt, "core:sample_rate": rec.rate}
    new = _stamped(annotations, d.captures, rec.rate)
    notes, replaced = _merged(d.annotations, new, labels, append)
    target = os.fspath(out)
    names = sigmf_names(target, {})
    archive = recording_kind(target) == "archive"
    handle = _handle(glob, d.captures, notes, names.archive if archive else names.meta)
    if archive:
        from ._archive_out import write_archive

        path = write_archive(names.archive, handle, blocks, (d.end - d.first) * _sample_bytes(fmt))
    else:
        with together():
            path = _write_pair(names, handle, blocks)
    return Written(path, d.end - d.first, d.first, len(notes), replaced, d.dropped, d.cut)


def record(out: str | os.PathLike[str], rec: Any, step: str) -> Written:
    """Write what a stream (or a range of one) delivers as a SigMF pair, in its format, and its
    metadata once it has ended (the length is known only then).

    The stream's samples come as complex64 and are stored again in its format: exactly the
    values it sent for the integer and cf32 formats (cf64 keeps complex64's precision).

    Parameters
    ----------
    out : str or os.PathLike
        Base name or either file's name of the pair (an archive needs the length first).
    rec : kvaro.io.stream.Stream, or a range of one
        The stream, not read yet.
    step : str
        What kvaro did (see :func:`derived`).

    Returns
    -------
    Written
        What was written.

    Raises
    ------
    RecordingError
        For an archive as ``out``, or metadata that is not valid (nothing is left behind).
    OSError
        When the stream cannot be read or the files written.
    """
    target = os.fspath(out)
    if recording_kind(target) in ("archive", "compressed"):
        raise RecordingError(
            f"{target}: a stream's length is known only at its end, after an archive would need it; "
            "write a pair (OUT.sigmf-meta/-data)",
            "out",
        )
    names = sigmf_names(target, {})
    with together():  # the data is renamed into place only with its metadata
        handle: list[Any] = []

        def data() -> Iterator[bytes]:
            yield from _stored((x for _, x in rec.chunks(_BLOCK)), rec.format)
            d = derived(rec, step)
            glob = {**d.metadata, "core:datatype": rec.format, "core:sample_rate": rec.rate}
            handle.append((_handle(glob, d.captures, d.annotations, names.meta), d))

        path = _write_pair(names, lambda: handle[0][0], data())
    d = handle[0][1]
    return Written(path, d.end - d.first, d.first, len(d.annotations), 0, d.dropped, d.cut)


def _annotate(
    path: str,
    annotations: Iterable[dict[str, Any]],
    out: str | os.PathLike[str] | None,
    labels: Iterable[str] | None,
    append: bool,
) -> Written:
    kind = recording_kind(path)
    if kind in ("archive", "compressed"):
        raise RecordingError(
            f"{path}: annotate works on .sigmf-meta/.sigmf-data pairs, not archives; write an annotated pair "
            "from the open recording (kvaro.io.derive.annotate_recording, kvaro detect --annotate --out NAME)"
        )
    if kind == "file" and os.path.isfile(path):
        raise RecordingError(
            f"{path}: not a SigMF recording, so it has no metadata to annotate; write an annotated SigMF pair "
            "with out= (kvaro detect --annotate --out NAME)"
        )
    meta_path = sigmf_names(path, {}).meta
    handle = _read_meta(meta_path)
    glob, captures, notes, replaced = _added(handle, annotations, labels, append)
    if out is None:
        atomic_write(meta_path, _meta_writer(_handle(glob, captures, notes, meta_path)))
        return Written(meta_path, 0, 0, len(notes), replaced, 0, 0)
    data_path = sigmf_names(path, glob).data
    if not os.path.isfile(data_path):
        raise _not_found(data_path, "SigMF data file")
    # The data file is copied as it is (headers and all), so the file fields stay.
    kept = {k: glob[k] for k in _FILE_FIELDS if k in glob}
    copy_glob = {**_described(glob, meta_path, 0, None, "annotated copy"), **kept}
    target = sigmf_names(out, copy_glob)
    copy_handle = _handle(copy_glob, captures, notes, target.meta)
    with together():  # a copy's data and metadata, both or neither
        if not (os.path.exists(target.data) and os.path.samefile(data_path, target.data)):

            def copy(f: IO[bytes]) -> None:
                with open(data_path, "rb") as src:
                    shutil.copyfileobj(src, f, 1 << 20)

            atomic_write(target.data, copy)
        atomic_write(target.meta, _meta_writer(copy_handle))
    return Written(target.meta, 0, 0, len(notes), replaced, 0, 0)


def annotate(
    path: str | os.PathLike[str],
    annotations: Iterable[dict[str, Any]],
    out: str | os.PathLike[str] | None = None,
    labels: Iterable[str] | None = None,
    append: bool = False,
) -> str:
    """Add annotations (SigMF dicts) to a SigMF recording's metadata.

    In place, or, with ``out``, into a new recording there: a copy of the data with the
    annotated metadata (and ``kvaro:derived_from`` naming the source). A non-conforming dataset
    (named by ``core:dataset``) keeps its name: its copy goes beside ``out``'s metadata, and in
    the same folder the two recordings share the one data file. Validated before anything is
    written; written atomically.

    Each annotation is written as :func:`kvaro.io.write_sigmf` writes them: ``core:generator`` =
    ``"kvaro <version>"``, and band edges (the capture's band, unless given). Annotations kvaro
    made earlier under one of the labels given are replaced, unless ``append``; every other
    annotation is kept.

    Parameters
    ----------
    path : str or os.PathLike
        The recording: its metadata file, its data file or its base name.
    annotations : iterable of dict
        SigMF annotations, each with at least ``core:sample_start`` (samples).
    out : str or os.PathLike, optional
        Base name or file name of the new recording; None annotates in place.
    labels : iterable of str, optional
        The labels whose earlier kvaro annotations are replaced (default: the labels of
        ``annotations``; name the label to clear it when there are no annotations).
    append : bool, optional
        Keep every earlier annotation.

    Returns
    -------
    str
        The path of the metadata file written.

    Raises
    ------
    RecordingError
        For an archive or a file that is not SigMF, an annotation without
        ``core:sample_start`` or one the sigmf library refuses, and metadata that is not valid.
    FileNotFoundError
        When the metadata file, or (with ``out``) the data file, does not exist.
    """
    return _annotate(os.fspath(path), annotations, out, labels, append).path


def annotate_recording(
    rec: Any,
    annotations: Iterable[dict[str, Any]],
    out: str | os.PathLike[str] | None = None,
    labels: Iterable[str] | None = None,
    append: bool = False,
) -> Written:
    """Annotate an open recording of any kind: a SigMF pair in place or into a copy (as
    :func:`annotate`); any other recording (raw, WAV, an archive) into a new SigMF pair at
    ``out``, its stored samples copied bit for bit (so that the pair stands on its own).

    Parameters
    ----------
    rec : kvaro.io.Recording
        The recording the annotations are about.
    annotations, labels, append
        As :func:`annotate`.
    out : str or os.PathLike, optional
        The new recording; required unless ``rec`` is a SigMF pair.

    Returns
    -------
    Written
        What was written, with the count of annotations replaced.

    Raises
    ------
    RecordingError
        As :func:`annotate`; for a recording that is no SigMF pair, without ``out``.
    """
    if recording_kind(rec.path) == "pair":
        return _annotate(rec.path, annotations, out, labels, append)
    if out is None:
        raise RecordingError(
            f"{rec.path}: has no SigMF metadata to annotate in place; name a new recording to write "
            "(out=, --out NAME): its samples are copied and the annotations written with them",
            "out",
        )
    return write_derived(out, rec, "annotated copy", annotations=annotations, labels=labels, append=append)
