"""Ctrl-C while the command loads a module: exit 130 at once, never a traceback.

Python raises KeyboardInterrupt wherever the main thread is when Ctrl-C arrives. In the middle of
an import that exception comes out as whatever the importing code makes of it (numpy's: an
ImportError about ``datetime``), so the command would report a fault, or a missing extra, for a
Ctrl-C. While the command runs, SIGINT therefore ends the process at once, with status 130, when
it arrives inside an import, and raises KeyboardInterrupt as usual everywhere else (where the
command saves its checkpoint and removes what it had begun to write).
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
from collections.abc import Iterator
from types import FrameType

EXIT_INTERRUPTED = 130


def _importing(frame: FrameType | None) -> bool:
    while frame is not None:
        if frame.f_code.co_filename.startswith("<frozen importlib._bootstrap"):
            return True
        frame = frame.f_back
    return False


def on_sigint(signum: int, frame: FrameType | None) -> None:
    """The command's SIGINT handler: KeyboardInterrupt, or inside an import the exit itself."""
    if _importing(frame):
        with contextlib.suppress(Exception):  # the report so far (a reentrant write may refuse)
            sys.stdout.flush()
        os.write(2, b"kvaro: interrupted\n")
        os._exit(EXIT_INTERRUPTED)
    raise KeyboardInterrupt


@contextlib.contextmanager
def handled() -> Iterator[None]:
    """:func:`on_sigint` handles SIGINT in the block, where Python's own handler did.

    A SIGINT that is ignored (a background job's) or handled otherwise stays so, as it does in
    a thread other than the main one (where no handler can be set).

    Yields
    ------
    None
    """
    try:
        mine = signal.getsignal(signal.SIGINT) is signal.default_int_handler
        if mine:
            signal.signal(signal.SIGINT, on_sigint)
    except ValueError:  # not the main thread
        mine = False
    try:
        yield
    finally:
        if mine and signal.getsignal(signal.SIGINT) is on_sigint:
            signal.signal(signal.SIGINT, signal.default_int_handler)
