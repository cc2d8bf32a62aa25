"""GNU Radio ``file_meta_sink`` recordings: the metadata headers read for the sample type, rate,
centre frequency and length of each segment.

The sink writes a header before the samples of each segment (inline), or all the headers to a
file ``NAME.hdr`` beside the samples in ``NAME`` (detached). A header is a PMT dictionary,
serialised big-endian: ``version``, ``rx_rate`` (Hz), ``rx_time``, ``size`` (bytes per item),
``type`` (the item's number type), ``cplx`` (complex items), ``strt`` (bytes from the header's
start to the segment's samples: the header and the extra dictionary after it) and ``bytes``
(the segment's samples, in bytes). The extra dictionary holds the stream's tags, among them
``rx_freq`` (Hz). A new segment starts where the rate or the frequency changes, or where a
segment reaches the sink's largest size.

Only the PMT types a header holds are read (booleans, symbols, numbers, pairs, vectors and
tuples); an extra value of another type makes the extras unreadable, which is noted, not fatal.
"""

from __future__ import annotations

import math
import os
import struct
from dataclasses import dataclass, field
from typing import Any

from ..errors import RecordingError
from .raw import Layout, _agree, _prefer_given

# The serialisation's type tags.
_TRUE, _FALSE, _SYMBOL, _INT32, _DOUBLE, _COMPLEX, _NULL, _PAIR = 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07
_VECTOR, _DICT, _UINT64, _TUPLE, _INT64 = 0x08, 0x09, 0x0B, 0x0C, 0x0D
_HEADER_KEYS = (b"strt", b"bytes", b"cplx", b"type", b"size", b"rx_time", b"rx_rate", b"version")
#: The fixed part's length (version 0): the header dictionary alone.
_FIXED = 149
_MAX_DEPTH = 16
_MAX_HEADER = 1 << 20  # extras longer than this are no header a sink wrote

# The sink's item types (its gr_file_types) -> bytes per value and the SigMF letter and width.
# GNU Radio's byte items are C chars, signed: interleaved 8-bit I/Q as its file sources read it.
_TYPES = {0: (1, "i8"), 1: (2, "i16"), 2: (4, "i32"), 5: (4, "f32"), 6: (8, "f64")}
_TYPE_NAMES = {0: "byte", 1: "short", 2: "int", 3: "long", 4: "long long", 5: "float", 6: "double"}


class PmtError(ValueError):
    """Bytes that are no PMT value of the types a header holds."""


@dataclass
class _Pairs:
    """A chain of pairs: a PMT list (a dictionary is a list of (key . value) pairs)."""

    items: list[Any]
    tail: Any


def _need(buf: bytes, pos: int, n: int) -> None:
    if pos + n > len(buf):
        raise PmtError(f"cut short at byte {pos} (needs {n} more)")


def _value(buf: bytes, pos: int, depth: int = 0) -> tuple[Any, int]:
    """The PMT value serialised at ``pos`` and the position after it."""
    if depth > _MAX_DEPTH:
        raise PmtError(f"nested deeper than {_MAX_DEPTH} levels")
    _need(buf, pos, 1)
    tag, pos = buf[pos], pos + 1
    if tag in (_TRUE, _FALSE):
        return tag == _TRUE, pos
    if tag == _NULL:
        return None, pos
    if tag == _SYMBOL:
        _need(buf, pos, 2)
        (n,) = struct.unpack_from(">H", buf, pos)
        _need(buf, pos + 2, n)
        return buf[pos + 2 : pos + 2 + n].decode("utf-8", "replace"), pos + 2 + n
    fixed = {_INT32: ">i", _UINT64: ">Q", _INT64: ">q", _DOUBLE: ">d", _COMPLEX: ">dd"}.get(tag)
    if fixed is not None:
        size = struct.calcsize(fixed)
        _need(buf, pos, size)
        parts = struct.unpack_from(fixed, buf, pos)
        return (complex(*parts) if tag == _COMPLEX else parts[0]), pos + size
    if tag in (_VECTOR, _TUPLE):
        _need(buf, pos, 4)
        (n,) = struct.unpack_from(">I", buf, pos)
        pos += 4
        items = []
        for _ in range(n):
            item, pos = _value(buf, pos, depth + 1)
            items.append(item)
        return tuple(items), pos
    if tag == _DICT:  # (key . value) pairs, each after a dictionary tag of its own, then nil
        out: dict[str, Any] = {}
        while True:
            _need(buf, pos, 1)
            if buf[pos] != _PAIR:
                raise PmtError(f"a dictionary entry at byte {pos} that is no pair")
            key, pos = _value(buf, pos + 1, depth + 1)
            value, pos = _value(buf, pos, depth + 1)
            if not isinstance(key, str):
                raise PmtError(f"a dictionary key that is no symbol ({key!r})")
            out.setdefault(key, value)  # the first of a repeated key is the latest added
            _need(buf, pos, 1)
            if buf[pos] == _NULL:
                return out, pos + 1
            if buf[pos] != _DICT:
                raise PmtError(f"a dictionary that does not end in nil at byte {pos}")
            pos += 1
    if tag == _PAIR:  # a list runs on through the second halves: read along them without recursion
        items = []
        while True:
            car, pos = _value(buf, pos, depth + 1)
            items.append(car)
            _need(buf, pos, 1)
            if buf[pos] != _PAIR:
                tail, pos = _value(buf, pos, depth + 1)
                return _Pairs(items, tail), pos
            pos += 1
    raise PmtError(f"type tag {tag:#04x} at byte {pos - 1}, which no header holds")


def _dict(value: Any) -> dict[str, Any]:
    """A PMT dictionary as a dict: serialised as one (GNU Radio 3.8 on), or as the list of
    (symbol . value) pairs older versions wrote, or nil (empty)."""
    if isinstance(value, dict):
        return value
    if value is None:
        return {}
    if not isinstance(value, _Pairs) or value.tail is not None:
        raise PmtError("not a dictionary")
    out: dict[str, Any] = {}
    for item in value.items:
        if not (isinstance(item, _Pairs) and len(item.items) == 1 and isinstance(item.items[0], str)):
            raise PmtError("a dictionary entry that is no (symbol . value) pair")
        out.setdefault(item.items[0], item.tail)  # the first of a repeated key is the latest added
    return out


@dataclass
class Segment:
    """One segment of a GNU Radio metadata recording.

    Attributes
    ----------
    header_at : int
        Where its header starts (in the recording, or in the ``.hdr`` file).
    header_bytes : int
        The header's length with its extras (``strt``).
    data_bytes : int
        Its samples, bytes (``bytes``; 0 when the sink never came back to fill it in).
    rate : float
        ``rx_rate``, Hz.
    center : float or None
        ``rx_freq`` of the extras, Hz.
    item_size, item_type : int
        ``size`` and ``type``.
    complex_items : bool
        ``cplx``.
    notes : list of str
        What could not be read.
    """

    header_at: int
    header_bytes: int
    data_bytes: int
    rate: float
    center: float | None
    item_size: int
    item_type: int
    complex_items: bool
    notes: list[str] = field(default_factory=list)


def _number(d: dict[str, Any], key: str, where: str) -> Any:
    v = d.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise RecordingError(f"{where}: GNU Radio header without a number {key!r} (got {v!r})")
    return v


def parse_segment(buf: bytes, at: int, where: str) -> Segment:
    """The segment whose header (and extras) ``buf`` holds from its start.

    Parameters
    ----------
    buf : bytes
        The header's bytes, its extras included (at least ``strt`` of them).
    at : int
        Where ``buf`` starts in its file.
    where : str
        The file, for messages.

    Returns
    -------
    Segment

    Raises
    ------
    RecordingError
        Bytes that are no header, or a header that lacks a field.
    """
    try:
        value, end = _value(buf, 0)
        header = _dict(value)
    except PmtError as exc:
        raise RecordingError(f"{where}: the GNU Radio header at byte {at} is unreadable: {exc}") from None
    strt, nbytes = _number(header, "strt", where), _number(header, "bytes", where)
    rate, size, kind = _number(header, "rx_rate", where), _number(header, "size", where), _number(header, "type", where)
    if not (end <= strt <= len(buf)):
        raise RecordingError(f"{where}: the GNU Radio header at byte {at} says its samples start at {strt}, inside it")
    notes = []
    center = None
    try:
        extras = _dict(_value(buf[:strt], end)[0]) if strt > end else {}
    except PmtError as exc:
        extras = {}
        notes.append(f"the extras of the GNU Radio header at byte {at} are unreadable ({exc}): not used")
    freq = extras.get("rx_freq")
    if isinstance(freq, (int, float)) and not isinstance(freq, bool) and math.isfinite(freq):
        center = float(freq)
    return Segment(
        at, int(strt), int(nbytes), float(rate), center, int(size), int(kind), header.get("cplx") is True, notes
    )


def _read_at(f: Any, at: int, n: int) -> bytes:
    f.seek(at)
    data: bytes = f.read(n)
    return data


def _looks_like_header(head: bytes) -> bool:
    """A dictionary (either serialisation) whose first key is one a header holds."""
    if len(head) < 5 or head[0] not in (_DICT, _PAIR) or head[1:3] != bytes([_PAIR, _SYMBOL]):
        return False
    n = int.from_bytes(head[3:5], "big")
    return head[5 : 5 + n] in _HEADER_KEYS


def _segment_at(f: Any, at: int, where: str) -> Segment:
    head = _read_at(f, at, _FIXED)
    if not _looks_like_header(head):
        raise RecordingError(f"{where}: no GNU Radio header at byte {at}")
    try:  # the fixed part first: it gives the length of the whole header
        value, _ = _value(head, 0)
        strt = _dict(value).get("strt")
    except PmtError as exc:
        raise RecordingError(f"{where}: the GNU Radio header at byte {at} is unreadable: {exc}") from None
    if isinstance(strt, bool) or not isinstance(strt, int) or not _FIXED <= strt <= _MAX_HEADER:
        raise RecordingError(f"{where}: the GNU Radio header at byte {at} gives no usable strt ({strt!r})")
    return parse_segment(head + _read_at(f, at + _FIXED, strt - _FIXED), at, where)


def is_gr_inline(path: str) -> bool:
    """True for a file that starts with a GNU Radio metadata header."""
    try:
        with open(path, "rb") as f:
            return _looks_like_header(f.read(16))
    except OSError:
        return False


def detached_header(path: str) -> tuple[str, str] | None:
    """(header file, data file) of a detached GNU Radio recording named by either, or None."""
    if path.lower().endswith(".hdr") and os.path.isfile(path[:-4]):
        return path, path[:-4]
    if os.path.isfile(path + ".hdr") and is_gr_inline(path + ".hdr"):
        return path + ".hdr", path
    return None


def _format(seg: Segment, where: str) -> tuple[str, int]:
    """The storage format and channel count of a segment's items."""
    known = _TYPES.get(seg.item_type)
    if known is None:
        name = _TYPE_NAMES.get(seg.item_type, f"type {seg.item_type}")
        raise RecordingError(f"{where}: GNU Radio items of {name} are not read (no SigMF datatype holds them)")
    width, code = known
    per = width * (2 if seg.complex_items else 1)
    if seg.item_size <= 0 or seg.item_size % per:
        raise RecordingError(
            f"{where}: GNU Radio items of {seg.item_size} bytes are no whole number of "
            f"{'complex ' if seg.complex_items else ''}{_TYPE_NAMES[seg.item_type]} values"
        )
    # The data is in the writing machine's order: little-endian on every machine GNU Radio runs on now.
    fmt = ("c" if seg.complex_items else "r") + code + ("_le" if width > 1 else "")
    return fmt, seg.item_size // per


def _segments(f: Any, size: int, where: str, inline: bool) -> list[Segment]:
    out, at = [], 0
    while at < size:
        seg = _segment_at(f, at, where)
        out.append(seg)
        if inline:
            if seg.data_bytes == 0:  # never filled in: the samples run to the end
                seg.data_bytes = size - at - seg.header_bytes
                seg.notes.append("the last GNU Radio segment's length was never written: read to the end of the file")
            if at + seg.header_bytes + seg.data_bytes > size:
                raise RecordingError(
                    f"{where}: the GNU Radio segment at byte {at} holds {seg.data_bytes} bytes of samples, "
                    f"the file {size - at - seg.header_bytes}: the file is cut short"
                )
            at += seg.header_bytes + seg.data_bytes
        else:
            at += seg.header_bytes
    return out


def _open_gr(
    path: str, format: str | None, rate: float | None, center: float | None, detached: tuple[str, str] | None
) -> Layout:
    """The layout of a GNU Radio metadata recording, inline (``detached`` None) or detached."""
    hdr, data = detached if detached is not None else (path, path)
    with open(hdr, "rb") as f:
        segments = _segments(f, os.path.getsize(hdr), hdr, detached is None)
    if not segments:
        raise RecordingError(f"{hdr}: GNU Radio header file without a header")
    first = segments[0]
    stored, channels = _format(first, hdr)
    for k, seg in enumerate(segments[1:], 1):
        if _format(seg, hdr) != (stored, channels) or seg.rate != first.rate:
            raise RecordingError(
                f"{hdr}: GNU Radio segment {k} changes the sample type or rate ({seg.rate:g} Hz after "
                f"{first.rate:g} Hz); kvaro reads one of each per recording"
            )
    if format is not None and format != stored:
        raise RecordingError(
            f"{hdr}: format={format!r} disagrees with the GNU Radio header ({stored}); leave format= out", "format"
        )
    rate = _agree(hdr, "rate", rate, first.rate, "rx_rate of the GNU Radio header")
    assert rate is not None
    notes = [n for seg in segments for n in seg.notes]
    sources = {"format": "GNU Radio header", "rate_hz": "GNU Radio header (rx_rate)"}
    center = _prefer_given("center", center, first.center, "GNU Radio header (rx_freq)", sources, notes)
    if detached is not None:
        size = os.path.getsize(data)
        total = sum(s.data_bytes for s in segments)
        if segments[-1].data_bytes == 0:
            segments[-1].data_bytes = size - total
            notes.append("the GNU Radio headers give no length for the last segment: read to the end of the file")
        elif total > size:
            raise RecordingError(
                f"{data}: the GNU Radio headers give {total} bytes of samples, the file holds {size}: cut short"
            )
        at = 0
        for seg in segments:  # where each segment's samples lie in the data file
            seg.header_at, seg.header_bytes, at = at, 0, at + seg.data_bytes
    # A capture per segment at a new frequency; inline, a capture per segment (headers lie between).
    frame, sample = first.item_size, 0
    captures: list[dict[str, Any]] = []
    runs: list[tuple[int, int]] = []
    for seg in segments:
        start, n = seg.header_at + seg.header_bytes, seg.data_bytes
        retuned = seg.center is not None and seg.center != captures[-1].get("core:frequency") if captures else True
        if detached is None or retuned:
            capture: dict[str, Any] = {"core:sample_start": sample}
            if seg.center is not None or center is not None:
                capture["core:frequency"] = seg.center if seg.center is not None else center
            captures.append(capture)
            runs.append((start, n))
        else:
            runs[-1] = (runs[-1][0], runs[-1][1] + n)
        sample += n // frame
    layout = Layout(
        path,
        data,
        runs[0][0],
        sum(n for _, n in runs),
        stored,
        rate,
        center,
        captures,
        segments=runs if len(runs) > 1 else None,
        channels=channels,
    )
    layout.sources.update(sources)
    layout.notes.extend(notes)
    return layout
