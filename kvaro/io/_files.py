"""One way to write a file: whole or not at all, durable, with the mode a new file gets."""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
from collections.abc import Callable
from typing import IO

__all__ = ["atomic_write", "scratch", "size_text", "write_text"]


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def atomic_write(path: str, write: Callable[[IO[bytes]], object]) -> None:
    """Write `path` through a temporary file beside it, renamed into place when complete.

    A reader sees the old file or the new one, never a part; after a crash or power loss the new
    file is either all there or not there (its data and its directory entry are synced).

    Parameters
    ----------
    path : str
        The file to write; its folder must exist.
    write : callable
        Called with the temporary file, opened for binary writing; writes the whole content.

    Raises
    ------
    OSError
        When the folder does not exist or cannot be written. Nothing is left behind.
    """
    import tempfile  # (and random with it) only once something is written

    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".kvaro-", dir=directory)
    try:
        # mkstemp makes the file private; what kvaro writes gets the mode any new file would get.
        os.fchmod(fd, 0o666 & ~_umask())
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    dir_fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def write_text(path: str, text: str) -> None:
    """Write `text` (UTF-8) to `path` with :func:`atomic_write`.

    Parameters
    ----------
    path : str
        The file to write; its folder must exist.
    text : str
        The whole content.

    Raises
    ------
    OSError
        When the folder does not exist or cannot be written. Nothing is left behind.
    """
    data = text.encode("utf-8")
    atomic_write(path, lambda f: f.write(data))


def size_text(nbytes: int) -> str:
    """A size for a message: ``"19200 bytes"``, ``"314.6 MB"``, ``"4.3 GB"`` (powers of 1000).

    Parameters
    ----------
    nbytes : int
        The size in bytes.

    Returns
    -------
    str
        The size, with its unit.
    """
    if nbytes < 1_000_000:
        return f"{nbytes} bytes"
    return f"{nbytes / 1e6:.1f} MB" if nbytes < 1e9 else f"{nbytes / 1e9:.1f} GB"


def scratch(write: Callable[[IO[bytes]], object], suffix: str = "", size: int | None = None) -> str:
    """Write a private temporary file in the system's temporary folder; returns its name.

    For working copies (an archive's data unpacked to be read) that the caller removes when
    done: not synced, since nothing has to survive a crash.

    Parameters
    ----------
    write : callable
        Called with the file, opened for binary writing; writes the whole content.
    suffix : str, optional
        The end of the file's name.
    size : int, optional
        How many bytes ``write`` will write, when known: a temporary folder with less free space
        is refused before anything is written.

    Returns
    -------
    str
        The file's name.

    Raises
    ------
    OSError
        When the file cannot be written; ``errno.ENOSPC`` when the folder has no room for
        ``size`` bytes (its message says how much it has). Whatever ``write`` raises goes through
        too; nothing is left behind either way.
    """
    import tempfile

    folder = tempfile.gettempdir()
    if size is not None:
        free = shutil.disk_usage(folder).free
        if free < size:
            raise OSError(errno.ENOSPC, f"it has {size_text(free)} free", folder)
    fd, tmp = tempfile.mkstemp(prefix="kvaro-", suffix=suffix, dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    return tmp
