"""A SigMF archive written in one pass: the data streamed into the tar file (hashed on the way),
then the metadata that holds the hash. The members lie in a folder named after the archive, as
the ``sigmf`` library lays them out, data first."""

from __future__ import annotations

import hashlib
import tarfile
import time
from collections.abc import Iterable, Iterator
from typing import IO, Any

from ._files import atomic_write
from .names import stem
from .sigmf import _hashed, _meta_bytes

__all__ = ["write_archive"]


class _Blocks:
    """A file-like reader over byte blocks, for :meth:`tarfile.TarFile.addfile`."""

    def __init__(self, blocks: Iterator[bytes]) -> None:
        self._blocks = blocks
        self._rest = b""

    def read(self, n: int = -1) -> bytes:
        while n < 0 or len(self._rest) < n:
            block = next(self._blocks, None)
            if block is None:
                break
            self._rest += block
        if n < 0:
            n = len(self._rest)
        out, self._rest = self._rest[:n], self._rest[n:]
        return out


def _member(name: str, size: int) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.size, info.mode, info.mtime = size, 0o644, int(time.time())
    return info


def write_archive(path: str, handle: Any, blocks: Iterable[bytes], nbytes: int) -> str:
    """Write ``handle``'s metadata and the data ``blocks`` (``nbytes`` in all) as an archive.

    Parameters
    ----------
    path : str
        The archive, ``NAME.sigmf``.
    handle : sigmf.SigMFFile
        The validated metadata; ``core:sha512`` is set from the data.
    blocks : iterable of bytes
        The data file's content.
    nbytes : int
        Its length: a tar member's size comes before its content.

    Returns
    -------
    str
        ``path``.

    Raises
    ------
    OSError
        When the archive cannot be written, or the blocks hold another length than ``nbytes``.
    """
    name = stem(path)
    digest = hashlib.sha512()

    def write(f: IO[bytes]) -> None:
        with tarfile.open(fileobj=f, mode="w", format=tarfile.PAX_FORMAT) as tar:
            tar.addfile(_member(f"{name}/{name}.sigmf-data", nbytes), _Blocks(iter(_hashed(blocks, digest))))
            handle.set_global_field("core:sha512", digest.hexdigest())
            meta = _meta_bytes(handle)
            tar.addfile(_member(f"{name}/{name}.sigmf-meta", len(meta)), _Blocks(iter([meta])))

    atomic_write(path, write)
    return path
