"""Text from a recording's file made safe to print: :func:`printable`.

Metadata strings (``core:label``, ``core:description``, archive member names) come from the file,
and a crafted one can hold terminal control sequences that clear the screen, retitle the window
or hide what follows. Whatever kvaro prints of them goes through :func:`printable` first.
"""

from __future__ import annotations

__all__ = ["printable"]

_SHORT = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}


def _escape(ch: str) -> str:
    short = _SHORT.get(ch)
    if short is not None:
        return short
    code = ord(ch)
    if code < 0x100:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def printable(value: object, limit: int | None = None) -> str:
    """``value`` as one line of text that a terminal shows as it is and does not act on.

    Every character that is not printable (control characters such as ESC and BEL, line and
    paragraph breaks, format characters such as the bidirectional overrides, unassigned and
    private-use code points, lone surrogates, and every space but the plain one) is written as
    a Python-style escape: ``\\x1b``, ``\\n``, ``\\u202e``. A backslash is doubled, so that the
    result reads back one way only. Printable text, in any script, is left as it is.

    Parameters
    ----------
    value : object
        A string; anything else is taken as ``str(value)``.
    limit : int, optional
        Keep at most this many characters of ``value``; the rest is replaced by a note of how
        many characters were left out. None keeps them all.

    Returns
    -------
    str
        The escaped text, on one line.

    Examples
    --------
    >>> from kvaro.io import printable
    >>> printable("burst\\x1b[2J\\x1b]0;owned\\x07")
    'burst\\\\x1b[2J\\\\x1b]0;owned\\\\x07'
    >>> printable("Überlagerung 433 MHz")
    'Überlagerung 433 MHz'
    >>> printable("a" * 10, limit=4)
    'aaaa… (6 more characters)'
    """
    text = value if isinstance(value, str) else str(value)
    cut = ""
    if limit is not None and len(text) > limit:
        text, cut = text[: max(0, limit)], f"… ({len(text) - max(0, limit)} more characters)"
    if text.isprintable() and "\\" not in text:
        return text + cut
    return "".join(ch if ch.isprintable() and ch != "\\" else _escape(ch) for ch in text) + cut
