"""One way to write a file: whole or not at all, durable, with the mode a new file gets."""

from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Callable
from typing import IO

__all__ = ["atomic_write", "scratch", "write_text"]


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


def scratch(write: Callable[[IO[bytes]], object], suffix: str = "") -> str:
    """Write a private temporary file in the system's temporary folder; returns its name.

    For working copies (an archive's data unpacked to be mapped) that the caller removes when
    done: not synced, since nothing has to survive a crash.

    Parameters
    ----------
    write : callable
        Called with the file, opened for binary writing; writes the whole content.
    suffix : str, optional
        The end of the file's name.

    Returns
    -------
    str
        The file's name.

    Raises
    ------
    OSError
        When the file cannot be written. Whatever ``write`` raises goes through too; nothing is
        left behind either way.
    """
    fd, tmp = tempfile.mkstemp(prefix="kvaro-", suffix=suffix)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    return tmp
