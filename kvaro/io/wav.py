"""WAV files (RIFF, RF64 and BW64): the header read, the samples left in place.

Two channels are I/Q (I left, Q right), as every SDR program writes them; one channel, or a
channel chosen of several, is a real signal. A data length past 4 GiB is read from RF64's
``ds64`` chunk, or, in a plain RIFF file whose 32-bit length wrapped, from the file size. The
``auxi`` chunk that SDR#, HDSDR and SDRuno write gives the centre frequency and start time.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field
from typing import IO

from ..errors import RecordingError
from .raw import Layout, _agree, _named, _prefer_given

# (format tag, bits) -> the real format of one channel; 0xFFFE (extensible) names its tag in
# the first two bytes of its sub-format.
_WAV_FORMATS = {(1, 32): "ri32_le", (1, 16): "ri16_le", (1, 8): "ru8", (3, 32): "rf32_le", (3, 64): "rf64_le"}
_WRAP = 1 << 32
_NO_LENGTH = (0, 0xFFFFFFFF)  # what writers that never came back to fill in the length leave


@dataclass
class _Header:
    fmt: bytes
    data_offset: int
    declared: int  # the data chunk's length as the header gives it (ds64's for RF64)
    rf64: bool
    auxi: bytes | None = None
    notes: list[str] = field(default_factory=list)


def _ds64(f: IO[bytes], path: str, size: int) -> int:
    """RF64's data length, from the ds64 chunk (it must come first)."""
    body = f.read(size)
    if len(body) < 24:
        raise RecordingError(f"{path}: RF64 file whose ds64 chunk is cut short")
    return int(struct.unpack("<Q", body[8:16])[0])


def _chunks(path: str) -> _Header:
    """The format chunk, the auxi chunk, and where the data chunk starts and how long it says it is."""
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64", b"BW64") or head[8:12] != b"WAVE":
            raise RecordingError(f"{path}: not a RIFF/WAVE file")
        rf64 = head[:4] != b"RIFF"
        fmt: bytes | None = None
        auxi: bytes | None = None
        ds64: int | None = None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                raise RecordingError(f"{path}: WAV file without a data chunk")
            tag, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if tag == b"ds64":
                ds64 = _ds64(f, path, size)
            elif tag == b"fmt ":
                fmt = f.read(size)
                if len(fmt) < 16:
                    raise RecordingError(f"{path}: WAV format chunk is cut short")
            elif tag == b"auxi":
                auxi = f.read(size)
            elif tag == b"data":
                if fmt is None:
                    raise RecordingError(f"{path}: WAV data chunk before its format chunk")
                if rf64:
                    if ds64 is None:
                        raise RecordingError(f"{path}: RF64 file without its ds64 chunk, which holds the data length")
                    if size == 0xFFFFFFFF:
                        size = ds64
                return _Header(fmt, f.tell(), size, rf64, auxi)
            else:
                f.seek(size, os.SEEK_CUR)
            if size % 2:
                f.seek(1, os.SEEK_CUR)  # chunks are padded to even length


def _chunk_follows(path: str, at: int, file_size: int) -> bool:
    """True when a plausible chunk header (four printable characters, a length that fits) is at ``at``."""
    if at + 8 > file_size:
        return False
    with open(path, "rb") as f:
        f.seek(at)
        head = f.read(8)
    size = struct.unpack("<I", head[4:])[0]
    return all(32 <= c < 127 for c in head[:4]) and at + 8 + size <= file_size


def _data_length(path: str, h: _Header, file_size: int) -> int:
    """The data chunk's length in bytes, resolved where a 32-bit header cannot hold it."""
    remainder = file_size - h.data_offset
    declared = h.declared
    if not h.rf64 and declared in _NO_LENGTH:
        h.notes.append(f"the WAV data chunk declares no length ({declared:#x}): the samples run to the end of the file")
        return remainder
    if declared > remainder:
        raise RecordingError(
            f"{path}: the WAV data chunk declares {declared} bytes but the file holds "
            f"{remainder}: the file is cut short"
        )
    if h.rf64 or remainder < _WRAP:
        return declared
    # A plain RIFF file past 4 GiB: the 32-bit length holds the true one modulo 2**32.
    if (remainder - declared) % _WRAP in (0, 1):  # the data runs to the end (a pad byte after it at most)
        true = remainder - (remainder - declared) % _WRAP
        h.notes.append(
            f"the WAV data chunk's 32-bit length wrapped past 4 GiB (it declares {declared} bytes): "
            f"{true} bytes taken from the file size"
        )
        return true
    if _chunk_follows(path, h.data_offset + declared + declared % 2, file_size):
        return declared  # a short data chunk with long chunks after it
    raise RecordingError(
        f"{path}: the WAV data chunk declares {declared} bytes, but {remainder} bytes follow it, which are neither "
        "that length plus whole 4 GiB nor chunks after it: the length cannot be resolved (write RF64 instead)"
    )


def _auxi(body: bytes | None) -> tuple[float | None, str | None, list[str]]:
    """Centre frequency (Hz) and start time (ISO 8601, as the writer's clock had it) of an auxi chunk."""
    if body is None:
        return None, None, []
    if len(body) < 36:
        return None, None, [f"the auxi chunk holds {len(body)} bytes, too few for a start time and frequency: ignored"]
    year, month, _, day, hour, minute, second, ms = struct.unpack("<8H", body[:16])
    (frequency,) = struct.unpack("<I", body[32:36])
    start = None
    if 1900 <= year <= 9999 and 1 <= month <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60 and second < 61:
        start = f"{year:04d}-{month:02d}-{day:02d}T{hour:02d}:{minute:02d}:{second:02d}.{min(ms, 999):03d}"
    return (float(frequency) if frequency else None), start, []


def _encoding(path: str, fmt: bytes) -> tuple[int, float, str]:
    """Channels, rate and the real format of one channel, from the format chunk."""
    tag_id, channels, file_rate = struct.unpack("<HHI", fmt[:8])
    bits = struct.unpack("<H", fmt[14:16])[0]
    if tag_id == 0xFFFE and len(fmt) >= 26:
        tag_id = struct.unpack("<H", fmt[24:26])[0]
    if channels < 1:
        raise RecordingError(f"{path}: WAV header with 0 channels")
    stored = _WAV_FORMATS.get((tag_id, bits))
    if stored is None:
        kind = {1: "integer PCM", 3: "float"}.get(tag_id, f"encoding {tag_id:#x}")
        raise RecordingError(
            f"{path}: {bits}-bit {kind} WAV is not read; kvaro reads 32-, 16- and 8-bit PCM and 32/64-bit float"
        )
    return channels, float(file_rate), stored


def _open_wav(path: str, format: str | None, rate: float | None, center: float | None) -> Layout:
    h = _chunks(path)
    channels, file_rate, stored = _encoding(path, h.fmt)
    paired = channels == 2
    iq = "c" + stored[1:]
    if format is not None and format not in (stored, iq if paired else stored):
        shown = f"{iq} (I/Q), or {stored} per channel" if paired else stored
        raise RecordingError(
            f"{path}: format={format!r} disagrees with the WAV header ({shown}); leave format= out", "format"
        )
    # A rate of 0 is a writer's "not known", as a missing core:sample_rate is in SigMF.
    rate = _agree(path, "rate", rate, file_rate if file_rate else None, "the WAV sample rate")
    if rate is None:
        raise RecordingError(f"{path}: the WAV header's sample rate is 0 Hz (not known): pass rate= (in Hz)", "rate")
    nbytes = _data_length(path, h, os.path.getsize(path))
    auxi_center, start, notes = _auxi(h.auxi)
    sources: dict[str, str] = {}
    center = _prefer_given("center", center, auxi_center, "auxi chunk", sources, notes)
    if start is not None:
        sources["start_time"] = "auxi chunk (the writer's clock; the time zone is not recorded)"
    if format == stored:  # the channels' own format asked for: real channels, not I/Q
        paired = False
    layout = Layout(path, path, h.data_offset, nbytes, stored, rate, center, channels=channels, paired=paired)
    layout.sources.update(sources)
    layout.notes.extend(h.notes + notes)
    layout.start_time = start
    return layout if auxi_center is not None else _named(layout, rate, center)  # the chunk over the name
