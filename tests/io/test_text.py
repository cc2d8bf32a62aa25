"""kvaro.io.text: metadata strings made safe to print, checked against Python's own unescaping."""

import codecs

import numpy as np
import pytest

io = pytest.importorskip("kvaro.io")


@pytest.mark.parametrize(
    "text, shown",
    [
        ("burst \x1b[2J\x1b]0;owned\x07", "burst \\x1b[2J\\x1b]0;owned\\x07"),  # clear screen, retitle the window
        ("two\nlines\r\tand a tab", "two\\nlines\\r\\tand a tab"),
        ("\x9b31m C1 CSI, DEL\x7f", "\\x9b31m C1 CSI, DEL\\x7f"),
        ("evil\u202etxt.exe\u200b", "evil\\u202etxt.exe\\u200b"),  # bidirectional override, zero-width space
        ("lone \ud800 surrogate", "lone \\ud800 surrogate"),
        ("C:\\captures\\x1b", "C:\\\\captures\\\\x1b"),  # a backslash doubled: the result reads back one way
        ("Überlagerung 433 MHz 日本 📡", "Überlagerung 433 MHz 日本 📡"),
        (433.92e6, "433920000.0"),
    ],
)
def test_printable_escapes_what_a_terminal_would_act_on(text, shown):
    assert io.printable(text) == shown


def test_printable_is_one_line_of_printable_text_that_reads_back_as_the_original(rng):
    # Random code points of every plane, control characters and surrogates among them.
    points = np.concatenate([rng.integers(0, 0x250, 3000), rng.integers(0, 0x110000, 3000), [0x1B, 0x5C, 0x0A]])
    text = "".join(map(chr, rng.permutation(points)))
    shown = io.printable(text)
    assert shown.isprintable() and "\x1b" not in shown and "\n" not in shown
    assert codecs.decode(shown.encode("ascii", "backslashreplace"), "unicode_escape") == text


def test_printable_limit_says_how_much_it_left_out():
    assert io.printable("\x1b" * 10, limit=3) == "\\x1b\\x1b\\x1b… (7 more characters)"
    assert io.printable("short", limit=5) == "short"
