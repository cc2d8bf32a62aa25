"""Checkpoint files of resumable command-line runs.

A checkpoint holds what a streaming measurement needs to carry on: the accumulators' state
blobs and the position reached in the recording, behind a header that names the command, its
settings and the recording (path, size, modification time, and those of a SigMF data file). A
checkpoint written by other settings or over another recording is refused, never silently resumed.

Layout: the 8-byte magic ``KVAROCKP``, a little-endian uint32 header length, the header as
UTF-8 JSON, then the blobs one after another (their lengths are in the header), and a
little-endian CRC-32 of everything before it. The file is written to a temporary name in the
same directory, synced, renamed over the old one and the directory synced, so that a run killed
at any moment leaves either the previous checkpoint or the new one, never a torn file.
"""

from __future__ import annotations

import json
import os
import stat
import struct
import zlib
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from kvaro.errors import CheckpointError as CheckpointError  # re-exported: its home before the error tree
from kvaro.io._files import atomic_write
from kvaro.io.names import recording_identity

MAGIC = b"KVAROCKP"
VERSION = 1
HEADER_KEYS = frozenset({"version", "command", "settings", "recording", "position", "extra", "states"})


@dataclass
class Checkpoint:
    """What a resumable run saved.

    Attributes
    ----------
    command : str
        The ``kvaro`` command that ran (``"psd"``, ...).
    settings : dict
        Its settings, JSON-ready; a resume needs the same.
    recording : dict
        :func:`identity` of the recording it read.
    position : int
        Samples of the recording consumed.
    states : dict of str to bytes
        The accumulators' state blobs, by name.
    extra : dict
        JSON-ready bookkeeping of the command.
    """

    command: str
    settings: dict[str, Any]
    recording: dict[str, Any]  # identity(): path, size, mtime_ns
    position: int  # samples of the recording consumed
    states: dict[str, bytes] = field(default_factory=dict)
    extra: dict[str, Any] = field(default_factory=dict)  # JSON-ready bookkeeping of the command


def identity(path: str) -> dict[str, Any]:
    """What tells one recording from another: :func:`kvaro.io.names.recording_identity`.

    Parameters
    ----------
    path : str
        The recording's file (for a SigMF pair its metadata file).

    Returns
    -------
    dict
        ``path`` (absolute), ``size`` (bytes), ``mtime_ns`` (ns since the epoch), and for SigMF
        metadata ``data_size`` (bytes) and ``data_mtime_ns`` (ns) of its data file.

    Raises
    ------
    FileNotFoundError
        When the file does not exist.
    """
    return recording_identity(path)


def encode(ckpt: Checkpoint) -> bytes:
    """The checkpoint file's bytes.

    Parameters
    ----------
    ckpt : Checkpoint
        What to save; its settings, recording and extra must be JSON-ready.

    Returns
    -------
    bytes
        Magic, header length, header, state blobs and CRC-32, as the module describes.

    Raises
    ------
    TypeError
        When the settings, recording or extra hold what JSON cannot carry.
    """
    names = sorted(ckpt.states)
    header = {
        "version": VERSION,
        "command": ckpt.command,
        "settings": ckpt.settings,
        "recording": ckpt.recording,
        "position": ckpt.position,
        "extra": ckpt.extra,
        "states": [[name, len(ckpt.states[name])] for name in names],
    }
    head = json.dumps(header, sort_keys=True).encode()
    body = MAGIC + struct.pack("<I", len(head)) + head + b"".join(ckpt.states[n] for n in names)
    return body + struct.pack("<I", zlib.crc32(body))


def _bad(path: str, why: str) -> CheckpointError:
    return CheckpointError(f"{path}: not a usable checkpoint ({why}); delete it to start over")


def _whole(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _header_fields(header: Any, path: str) -> tuple[list[tuple[str, int]], dict[str, Any]]:
    """The states' names and sizes and the other fields of a header, each of its type."""
    if not isinstance(header, dict):
        raise _bad(path, "the header is no JSON object")
    missing = sorted(HEADER_KEYS - set(header))
    if missing:
        raise _bad(path, f"the header has no {', '.join(missing)}")
    if not _whole(header["version"]) or header["version"] != VERSION:
        raise _bad(path, f"format version {header['version']!r}, this kvaro reads {VERSION}")
    kinds = {"command": str, "settings": dict, "recording": dict, "extra": dict, "states": list}
    for key, kind in kinds.items():
        if not isinstance(header[key], kind):
            raise _bad(path, f"{key} is no {kind.__name__}")
    if not _whole(header["position"]):
        raise _bad(path, f"position {header['position']!r} is no whole number of 0 or more")
    states: list[tuple[str, int]] = []
    for entry in header["states"]:
        if not (isinstance(entry, list) and len(entry) == 2 and isinstance(entry[0], str) and _whole(entry[1])):
            raise _bad(path, f"state entry {entry!r} is no [name, size]")
        states.append((entry[0], entry[1]))
    if len({name for name, _ in states}) != len(states):
        raise _bad(path, "a state is named twice")
    return states, header


def decode(blob: bytes, path: str = "checkpoint") -> Checkpoint:
    """A checkpoint from its file's bytes.

    Every field of the header is checked for its type (the position a whole number of 0 or
    more, the states' sizes adding up to the bytes there are); whether the fields fit the run
    and the recording is for the run to check.

    Parameters
    ----------
    blob : bytes
        The whole file.
    path : str, optional
        The file's name, for messages.

    Returns
    -------
    Checkpoint
        What was saved.

    Raises
    ------
    CheckpointError
        For bytes that are no kvaro checkpoint, fail the checksum, come from another version, or
        hold a header field of the wrong type.
    """
    if len(blob) < len(MAGIC) + 8 or not blob.startswith(MAGIC):
        raise _bad(path, "no kvaro checkpoint header")
    body, (crc,) = blob[:-4], struct.unpack("<I", blob[-4:])
    if zlib.crc32(body) != crc:
        raise _bad(path, "checksum mismatch")
    (n,) = struct.unpack_from("<I", body, len(MAGIC))
    start = len(MAGIC) + 4
    if start + n > len(body):
        raise _bad(path, "the header runs past the end")
    try:
        header = json.loads(body[start : start + n].decode())
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise _bad(path, f"damaged header: {e}") from None
    sizes, fields = _header_fields(header, path)
    states, offset = {}, start + n
    for name, size in sizes:
        states[name] = body[offset : offset + size]
        offset += size
    if offset != len(body):
        raise _bad(path, "state sizes do not add up")
    return Checkpoint(
        command=fields["command"],
        settings=fields["settings"],
        recording=fields["recording"],
        position=fields["position"],
        states=states,
        extra=fields["extra"],
    )


def save(path: str, ckpt: Checkpoint) -> None:
    """Write ``ckpt`` to ``path`` atomically and durably.

    Parameters
    ----------
    path : str
        The checkpoint file; its folder must exist.
    ckpt : Checkpoint
        What to save.

    Raises
    ------
    OSError
        Naming ``path``: the folder cannot be written, or ``path`` is a folder, a pipe or a
        device; the previous checkpoint, if any, stays whole.
    """
    data = encode(ckpt)
    atomic_write(path, lambda f: f.write(data))


def load(path: str) -> Checkpoint:
    """Read a checkpoint file.

    Only a regular file is read (a device or a pipe could be read forever), and only as many
    bytes as it had when opened.

    Parameters
    ----------
    path : str
        The checkpoint file.

    Returns
    -------
    Checkpoint
        What was saved.

    Raises
    ------
    FileNotFoundError
        When there is no such file.
    CheckpointError
        When the file is no regular file or no usable checkpoint.
    OSError
        When it cannot be read.
    """
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))  # a FIFO must not block the open
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise CheckpointError(f"{path}: not a regular file, so no checkpoint; name a file with --checkpoint")
    with os.fdopen(fd, "rb") as f:
        head = f.read(len(MAGIC))
        if head != MAGIC:  # not read further: a large file of something else stays unread
            raise _bad(path, "no kvaro checkpoint header")
        blob = head + f.read(max(st.st_size - len(head), 0))
    return decode(blob, path)


def check_belongs(
    ckpt: Checkpoint, path: str, command: str, settings: Mapping[str, Any], recording: Mapping[str, Any]
) -> None:
    """Refuse a checkpoint of another command, other settings or another recording.

    Parameters
    ----------
    ckpt : Checkpoint
        The loaded checkpoint.
    path : str
        Its file's name, for messages.
    command : str
        The command about to run.
    settings : mapping
        Its settings (compared as they come back from JSON).
    recording : mapping
        :func:`identity` of the recording it is about to read.

    Raises
    ------
    CheckpointError
        Naming what differs: the command, the settings that changed, or the recording's key.
    """
    if ckpt.command != command:
        raise CheckpointError(
            f"{path}: checkpoint of 'kvaro {ckpt.command}', not of 'kvaro {command}'; use another --checkpoint file"
        )
    settings = json.loads(json.dumps(dict(settings)))  # as they come back from the file
    changed = sorted(k for k in set(ckpt.settings) | set(settings) if ckpt.settings.get(k) != settings.get(k))
    if changed:
        raise CheckpointError(
            f"{path}: checkpoint was made with other settings "
            f"({', '.join(changed)}); run with the same options or delete it"
        )
    for key in sorted(set(ckpt.recording) | set(recording)):  # the data file's too, if any
        if ckpt.recording.get(key) != recording.get(key):
            raise CheckpointError(
                f"{path}: checkpoint belongs to {ckpt.recording.get('path')} "
                f"as it was then ({key} differs); delete it to start over"
            )
