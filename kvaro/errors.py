"""The errors kvaro raises for input it cannot use, in one tree.

Every error about the user's input derives from :class:`KvaroError`. A recording or checkpoint
that cannot be used is also a :class:`ValueError`, so code written against ``except ValueError``
keeps working. Anything else that escapes kvaro (a ``TypeError``, an ``AssertionError``) is a
fault in kvaro, not in the input, and the ``kvaro`` command reports it as such.
"""

from __future__ import annotations

__all__ = ["CheckpointError", "KvaroError", "RecordingError", "UsageError"]


class KvaroError(Exception):
    """Input that kvaro cannot use as given; the message says what to pass instead."""


class RecordingError(KvaroError, ValueError):
    """A recording, or an argument about it, that cannot be read as asked.

    Parameters
    ----------
    message : str
        What is wrong, naming the file.
    argument : str, optional
        The name of the keyword argument the error concerns (``"rate"``, ``"format"``, ...), so
        that a caller can name its own option for it; None when the file itself is at fault.
    """

    def __init__(self, message: str, argument: str | None = None) -> None:
        super().__init__(message)
        self.argument = argument


class CheckpointError(KvaroError, ValueError):
    """A checkpoint file that cannot be read or does not belong to this run."""


class UsageError(KvaroError):
    """Arguments that do not fit together (the ``kvaro`` command prints its usage line)."""
