"""How kvaro writes CSV: one policy for every table a command or result writes.

Columns are named as the JSON keys are, with their units (``freq_hz``, ``power_dbfs``,
``time_s``), so a spreadsheet or ``pandas.read_csv`` reads the same names the JSON has. Numbers
are written to round trip (``repr``); a number that is not known (NaN, an infinity, None) is an
empty cell, which spreadsheets and pandas read as missing; booleans are ``true``/``false``.
"""

from __future__ import annotations

import csv
import io
import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

__all__ = ["cell", "csv_text"]


def cell(value: Any) -> str:
    """One value as CSV cell text, by the policy of this module.

    Parameters
    ----------
    value : object
        A number (numpy scalars included), a string, a boolean or None.

    Returns
    -------
    str
        The cell's text.

    Raises
    ------
    TypeError
        For a list, dict or array: a table's cell holds one value.
    """
    if value is None:
        return ""
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        v = float(value)
        return repr(v) if math.isfinite(v) else ""
    if isinstance(value, str):
        return value
    raise TypeError(f"a CSV cell holds one value, not {type(value).__name__}")


def csv_text(rows: Iterable[Mapping[str, Any]], columns: Sequence[str] | None = None) -> str:
    """`rows` as CSV text with a header line.

    Parameters
    ----------
    rows : iterable of mapping
        One mapping per row, keyed by column name.
    columns : sequence of str, optional
        The columns in order; by default the first row's keys (then an empty table has no
        columns). A key a row lacks is an empty cell.

    Returns
    -------
    str
        The table, lines ended by ``\\n``.

    Raises
    ------
    ValueError
        When a row has a key that is not a column: no value is dropped unseen.
    """
    rows = list(rows)
    names = list(columns) if columns is not None else (list(rows[0]) if rows else [])
    known = set(names)
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(names)
    for i, row in enumerate(rows):
        extra = [k for k in row if k not in known]
        if extra:
            raise ValueError(f"row {i} has columns {extra} that the table does not have")
        w.writerow([cell(row.get(k)) for k in names])
    return out.getvalue()
