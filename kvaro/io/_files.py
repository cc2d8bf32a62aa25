"""One way to write a file: whole or not at all, durable, with the mode a new file gets.

A file is written to a temporary name beside it and renamed into place when complete. Inside
:func:`together`, the renames wait until the block ends, so that the files of one output (a
SigMF pair, a recording with its reference and truth) appear together or not at all. Errors
name the file asked for, never the temporary.
"""

from __future__ import annotations

import contextlib
import contextvars
import errno
import os
import shutil
import stat
from collections.abc import Callable, Iterator
from typing import IO

__all__ = ["atomic_write", "check_target", "produce", "scratch", "size_text", "together", "write_text"]

#: The renames :func:`together` holds back: (temporary, target), in the order written.
_pending: contextvars.ContextVar[list[tuple[str, str]] | None] = contextvars.ContextVar("_pending", default=None)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _named(e: OSError, path: str, tmp: str | None = None) -> OSError:
    """The error about the file asked for: one about no file or about the temporary as one
    about ``path`` (the constructor picks the subclass of its errno); one about another file (a
    source the writer reads) as it is."""
    if e.filename is not None and e.filename not in (tmp, path):
        return e
    if e.errno is None:
        return OSError(f"{path}: {e}")
    return OSError(e.errno, e.strerror or os.strerror(e.errno), path)


def _stream(path: str) -> bool:
    """Whether ``path`` is a pipe, a terminal or another device: written to as it is."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def check_target(path: str, streams: bool = False) -> None:
    """Refuse a target :func:`atomic_write` cannot replace, before any work is done for it.

    Parameters
    ----------
    path : str
        The file to be written.
    streams : bool, optional
        Whether a pipe or a device (``/dev/stdout``) is taken, to be written to as it is.

    Raises
    ------
    OSError
        Naming ``path``: ``ENOENT`` when its folder does not exist, ``EISDIR`` for a folder,
        ``EINVAL`` for a pipe or a device when ``streams`` is false.
    """
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a folder; name a file in it", path)
    if _stream(path):
        if not streams:
            raise OSError(errno.EINVAL, "is not a regular file; name a file", path)
        return
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, f"folder {folder} does not exist", path)


def _sync_folder(directory: str) -> None:
    dir_fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def atomic_write(path: str, write: Callable[[IO[bytes]], object], streams: bool = False) -> None:
    """Write `path` through a temporary file beside it, renamed into place when complete.

    A reader sees the old file or the new one, never a part; after a crash or power loss the new
    file is either all there or not there (its data and its directory entry are synced). Inside
    :func:`together` the rename waits for the end of the block.

    Parameters
    ----------
    path : str
        The file to write; its folder must exist.
    write : callable
        Called with the temporary file, opened for binary writing; writes the whole content.
    streams : bool, optional
        Take a pipe or a device as the target (``/dev/stdout``, a FIFO): it cannot be replaced,
        so it is written to as it is. False refuses it.

    Raises
    ------
    OSError
        Naming `path` (not the temporary): when the folder does not exist or cannot be written,
        `path` is a folder, or (without `streams`) a pipe or a device. Nothing is left behind.
    """

    def fill(tmp: str, fd: int) -> None:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())

    def direct() -> None:
        with open(path, "wb") as f:
            write(f)

    _replace(path, fill, direct, streams)


def produce(path: str, write: Callable[[str], object], streams: bool = True) -> None:
    """:func:`atomic_write` for a writer that takes a file name (a table's ``to_csv(path)``).

    Parameters
    ----------
    path : str
        The file to write; its folder must exist.
    write : callable
        Called with the temporary file's name; writes the whole content there.
    streams : bool, optional
        As for :func:`atomic_write` (here taken by default: the writer opens the name itself).

    Raises
    ------
    OSError
        As :func:`atomic_write`. Nothing is left behind.
    """

    def fill(tmp: str, fd: int) -> None:
        os.close(fd)
        write(tmp)
        synced = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(synced)
        finally:
            os.close(synced)

    _replace(path, fill, lambda: write(path), streams)


def _replace(path: str, fill: Callable[[str, int], None], direct: Callable[[], object], streams: bool) -> None:
    """The rest of :func:`atomic_write`: ``fill(tmp, fd)`` writes the temporary, ``direct()`` a
    pipe or a device."""
    check_target(path, streams)
    if _stream(path):
        try:
            direct()
        except OSError as e:
            raise _named(e, path) from None
        return
    import tempfile  # (and random with it) only once something is written

    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=".kvaro-", dir=directory)
    except OSError as e:
        raise _named(e, path) from None
    try:
        # mkstemp makes the file private; what kvaro writes gets the mode any new file would get.
        os.fchmod(fd, 0o666 & ~_umask())
        fill(tmp, fd)
        pending = _pending.get()
        if pending is not None:
            pending.append((tmp, path))
            return
        os.replace(tmp, path)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise _named(e, path, tmp) from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    try:
        _sync_folder(directory)
    except OSError as e:
        raise _named(e, path) from None


@contextlib.contextmanager
def together() -> Iterator[None]:
    """Hold back the renames of :func:`atomic_write` until the block ends: the files written in
    it appear together when it completes, and none of them when it raises.

    Nested blocks join the outermost one. Pipes and devices are written to at once.

    Yields
    ------
    None

    Raises
    ------
    OSError
        A rename failed, naming its file; the files not yet renamed are removed.
    """
    if _pending.get() is not None:
        yield
        return
    pending: list[tuple[str, str]] = []
    token = _pending.set(pending)
    try:
        yield
    except BaseException:
        for tmp, _ in pending:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        raise
    finally:
        _pending.reset(token)
    for i, (tmp, path) in enumerate(pending):
        try:
            os.replace(tmp, path)
        except OSError as e:
            for rest, _ in pending[i:]:
                with contextlib.suppress(OSError):
                    os.unlink(rest)
            raise _named(e, path, tmp) from None
    for directory in dict.fromkeys(os.path.dirname(os.path.abspath(p)) for _, p in pending):
        try:
            _sync_folder(directory)
        except OSError as e:
            raise _named(e, directory) from None


def write_text(path: str, text: str, streams: bool = False) -> None:
    """Write `text` (UTF-8) to `path` with :func:`atomic_write`.

    Parameters
    ----------
    path : str
        The file to write; its folder must exist.
    text : str
        The whole content.
    streams : bool, optional
        As for :func:`atomic_write`.

    Raises
    ------
    OSError
        As :func:`atomic_write`. Nothing is left behind.
    """
    data = text.encode("utf-8")
    atomic_write(path, lambda f: f.write(data), streams)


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
