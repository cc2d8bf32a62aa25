"""SigMF archives: a tar file (or zip) holding the metadata and the data of one recording.

An uncompressed archive (``.sigmf``) is read in place. A compressed one (``.sigmf.gz``,
``.sigmf.xz``, ``.sigmf.zip``) has its data unpacked into a temporary file first, once its
metadata has been read and validated and the temporary folder found to have room for it.

What an archive may hold is checked before anything is unpacked: exactly one ``.sigmf-meta`` and
one ``.sigmf-data`` member, both plain files (no links, folders or devices, nothing encrypted),
and metadata of at most 256 MiB.
"""

from __future__ import annotations

import errno
import lzma
import os
import shutil
import stat
import tarfile
import tempfile
import zipfile
import zlib
from collections.abc import Callable, Sequence
from typing import IO, Any

from ..errors import RecordingError
from ._files import scratch, size_text
from .names import DATA, META
from .raw import Layout, _not_found
from .sigmf import _QUOTED, _layout, _load_json, _sample_bounds, _sigmf_description, _validated, _verify
from .text import printable

__all__: list[str] = []

# Metadata members larger than this are refused unread: a few kilobytes of compressed archive
# could otherwise make gigabytes of JSON in memory.
_MAX_META_BYTES = 256 << 20

# The first bytes of the compressed kinds, to say what a misnamed archive is.
_MAGIC = {b"\x1f\x8b": ".sigmf.gz", b"\xfd7zXZ\x00": ".sigmf.xz", b"PK\x03\x04": ".sigmf.zip", b"BZh": "a .bz2"}

# What a damaged compressed stream raises, besides tarfile's and zipfile's own errors.
_DAMAGED = (tarfile.TarError, zipfile.BadZipFile, EOFError, zlib.error, lzma.LZMAError, NotImplementedError)


def _tar_fault(m: tarfile.TarInfo, in_place: bool) -> str | None:
    """Why a tar member cannot be a recording's file, or None for a plain file."""
    if m.issym():
        return f"is a symbolic link (to '{printable(m.linkname)}')"
    if m.islnk():
        return f"is a hard link (to '{printable(m.linkname)}')"
    if m.isdir():
        return "is a folder"
    if not m.isfile():
        return "is no regular file (a device or a pipe)"
    if in_place and m.issparse():
        return "is stored sparse, so it cannot be read in place"
    return None


def _zip_fault(i: zipfile.ZipInfo) -> str | None:
    """Why a zip member cannot be a recording's file, or None for a plain file."""
    if i.is_dir():
        return "is a folder"
    if stat.S_ISLNK(i.external_attr >> 16):
        return "is a symbolic link"
    if i.flag_bits & 0x1:
        return "is encrypted"
    return None


def _pick(members: Sequence[tuple[str, str | None, Any]], path: str) -> tuple[Any, Any]:
    """The metadata and the data member of (name, fault, member) triples."""
    metas = [m for m in members if m[0].endswith(META)]
    datas = [m for m in members if m[0].endswith(DATA)]
    if len(metas) != 1 or len(datas) != 1:
        raise RecordingError(
            f"{path}: a SigMF archive holds one {META} and one {DATA} member; this one has "
            f"{len(metas)} and {len(datas)}"
            + (" (collections of recordings are not read)" if max(len(metas), len(datas)) > 1 else "")
        )
    for name, fault, _ in (metas[0], datas[0]):
        if fault is not None:
            raise RecordingError(
                f"{path}: archive member '{printable(name)}' {fault}; "
                "a SigMF archive holds its metadata and data as plain files"
            )
    return metas[0][2], datas[0][2]


def _metadata(size: int, read: Callable[[], bytes], path: str) -> Any:
    """The validated sigmf.SigMFFile of a metadata member of ``size`` bytes."""
    if size > _MAX_META_BYTES:
        raise RecordingError(
            f"{path}: its metadata member holds {size_text(size)}, more than kvaro reads "
            f"({size_text(_MAX_META_BYTES)}); it is no SigMF metadata"
        )
    return _validated(_load_json(read(), path), path)


def _compressed_hint(path: str) -> str:
    with open(path, "rb") as f:
        head = f.read(6)
    for magic, name in _MAGIC.items():
        if head.startswith(magic):
            return f" (the file is compressed: name it {name})" if name.startswith(".") else " (it is compressed)"
    return ""


def _open_archive(path: str, format: str | None, rate: float | None, center: float | None, verify: bool) -> Layout:
    """An uncompressed archive: the samples read in place, where the data member's bytes lie."""
    if not os.path.isfile(path):
        raise _not_found(path, "SigMF archive")
    try:
        with tarfile.open(path, "r:") as tar:
            meta, data = _pick([(m.name, _tar_fault(m, True), m) for m in tar.getmembers()], path)
            handle = _metadata(meta.size, lambda: _tar_member(tar, meta).read(), path)
    except _DAMAGED as exc:
        raise RecordingError(
            f"{path}: not a readable SigMF archive{_compressed_hint(path)}: {printable(exc, _QUOTED)}"
        ) from None
    if data.offset_data + data.size > os.path.getsize(path):
        raise RecordingError(f"{path}: the archive is cut short: its data member ends past the end of the file")
    d = _sigmf_description(handle, path, format, rate, center)
    if verify:
        _verify(handle, path, data.offset_data, data.size, path)
    return _layout(path, path, _sample_bounds(path, data.size, data.offset_data, d), d)


def _tar_member(tar: tarfile.TarFile, member: tarfile.TarInfo) -> IO[bytes]:
    f = tar.extractfile(member)
    assert f is not None  # a plain file, checked by _pick
    return f


def _unpack(src: IO[bytes], size: int) -> str:
    """``size`` bytes of ``src`` copied into a temporary file; returns its name."""
    return scratch(lambda out: shutil.copyfileobj(src, out, 1 << 20), suffix=DATA, size=size)


def _open_compressed(path: str, format: str | None, rate: float | None, center: float | None, verify: bool) -> Layout:
    """A compressed archive: metadata read, validated and checked against the arguments, then
    the data unpacked."""
    if not os.path.isfile(path):
        raise _not_found(path, "SigMF archive")
    size = 0
    try:
        if path.lower().endswith(".zip"):
            with zipfile.ZipFile(path) as zf:
                meta, data = _pick([(i.filename, _zip_fault(i), i) for i in zf.infolist()], path)
                handle = _metadata(meta.file_size, lambda: zf.read(meta), path)
                d = _sigmf_description(handle, path, format, rate, center)
                size = data.file_size
                with zf.open(data) as src:
                    tmp = _unpack(src, size)
        else:
            with tarfile.open(path, "r:gz" if path.lower().endswith(".gz") else "r:xz") as tar:
                meta, data = _pick([(m.name, _tar_fault(m, False), m) for m in tar.getmembers()], path)
                handle = _metadata(meta.size, lambda: _tar_member(tar, meta).read(), path)
                d = _sigmf_description(handle, path, format, rate, center)
                size = data.size
                tmp = _unpack(_tar_member(tar, data), size)
    except OSError as exc:
        if exc.errno == errno.ENOSPC:
            raise RecordingError(
                f"{path}: unpacking its data needs {size_text(size)} in the temporary folder "
                f"{tempfile.gettempdir()}: {exc.strerror}; free some space there, or set TMPDIR to a folder with room"
            ) from None
        if isinstance(exc, (FileNotFoundError, PermissionError)):
            raise
        raise RecordingError(f"{path}: not a readable compressed SigMF archive: {printable(exc, _QUOTED)}") from None
    except _DAMAGED as exc:
        raise RecordingError(f"{path}: not a readable compressed SigMF archive: {printable(exc, _QUOTED)}") from None
    try:
        if verify:
            _verify(handle, tmp, 0, size, path)
        return _layout(path, tmp, _sample_bounds(path, os.path.getsize(tmp), 0, d), d, temporary=True)
    except BaseException:
        os.unlink(tmp)
        raise
