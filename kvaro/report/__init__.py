"""Reports to hand on: one self-contained HTML file from the JSON documents kvaro writes.

:func:`render` turns documents (what ``kvaro ... --json`` writes) into one HTML page: the
settings, the results as tables, the figures drawn again from the numbers as inline SVG, the
recordings' identities, the verdicts, and the versions of kvaro and the libraries behind it.
The page loads nothing from anywhere (no script, no style sheet, font or image outside it), so
it opens offline and archives as one file; a print style sheet lays it out for paper.
"""

from __future__ import annotations

from ._page import render, write_report

__all__ = ["render", "write_report"]
