"""2-channel WAV files as I/Q (I left, Q right): the header read, the samples left in place."""

from __future__ import annotations

import os
import struct

from ..errors import RecordingError
from .raw import Layout, _agree

# (format tag, bits) of the WAV encodings read as I/Q; 0xFFFE (extensible) names its tag in
# the first two bytes of its sub-format.
_WAV_FORMATS = {(1, 16): "ci16_le", (1, 8): "cu8", (3, 32): "cf32_le", (3, 64): "cf64_le"}


def _chunks(path: str) -> tuple[bytes, int, int]:
    """The format chunk, and the offset and declared size of the data chunk."""
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise RecordingError(f"{path}: not a RIFF/WAVE file")
        fmt: bytes | None = None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                raise RecordingError(f"{path}: WAV file without a data chunk")
            tag, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if tag == b"fmt ":
                fmt = f.read(size)
                if len(fmt) < 16:
                    raise RecordingError(f"{path}: WAV format chunk is cut short")
            elif tag == b"data":
                if fmt is None:
                    raise RecordingError(f"{path}: WAV data chunk before its format chunk")
                return fmt, f.tell(), size
            else:
                f.seek(size, os.SEEK_CUR)
            if size % 2:
                f.seek(1, os.SEEK_CUR)  # chunks are padded to even length


def _open_wav(path: str, format: str | None, rate: float | None, center: float | None) -> Layout:
    fmt, data_offset, size = _chunks(path)
    tag_id, channels, file_rate = struct.unpack("<HHI", fmt[:8])
    bits = struct.unpack("<H", fmt[14:16])[0]
    if tag_id == 0xFFFE and len(fmt) >= 26:
        tag_id = struct.unpack("<H", fmt[24:26])[0]
    if channels != 2:
        raise RecordingError(f"{path}: WAV with {channels} channel(s); I/Q needs exactly 2 (I left, Q right)")
    stored = _WAV_FORMATS.get((tag_id, bits))
    if stored is None:
        kind = {1: "integer PCM", 3: "float"}.get(tag_id, f"encoding {tag_id:#x}")
        raise RecordingError(
            f"{path}: {bits}-bit {kind} WAV is not read; kvaro reads 16-bit and 8-bit PCM and 32/64-bit float"
        )
    if format is not None and format != stored:
        raise RecordingError(
            f"{path}: format={format!r} disagrees with the WAV header ({stored}); leave format= out", "format"
        )
    # A rate of 0 is a writer's "not known", as a missing core:sample_rate is in SigMF.
    rate = _agree(path, "rate", rate, float(file_rate) if file_rate else None, "the WAV sample rate")
    if rate is None:
        raise RecordingError(f"{path}: the WAV header's sample rate is 0 Hz (not known): pass rate= (in Hz)", "rate")
    file_size = os.path.getsize(path)
    declared = size
    if declared in (0, 0xFFFFFFFF):  # a writer that never came back to fill in the length
        declared = file_size - data_offset
    if data_offset + declared > file_size:
        raise RecordingError(
            f"{path}: the WAV data chunk declares {declared} bytes but the file holds "
            f"{file_size - data_offset}: the file is cut short"
        )
    return Layout(path, path, data_offset, declared, stored, rate, center)
