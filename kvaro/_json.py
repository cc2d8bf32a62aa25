"""How kvaro writes JSON: one policy for every result, report and command.

Values become plain JSON types (numpy scalars and arrays included). JSON has no NaN or
infinity, so a non-finite number is written as null: a rate that is not known, a level of a
band holding no power. Keys carry their units (``freq_hz``, ``level_dbfs``, ``time_s``).
"""

from __future__ import annotations

import json
import math
from typing import Any

import numpy as np

__all__ = ["dumps", "jsonable"]


def jsonable(value: Any) -> Any:
    """`value` as plain JSON types, with every non-finite number as None.

    Parameters
    ----------
    value : object
        Dicts, lists, tuples, numpy arrays and scalars, numbers, strings, booleans and None, nested
        in any way.

    Returns
    -------
    object
        The same structure of dict, list, str, int, float, bool and None; dict keys become str.
    """
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if isinstance(value, np.ndarray):
        return jsonable(value.tolist())
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        v = float(value)
        return v if math.isfinite(v) else None
    return value


def dumps(value: Any) -> str:
    """`value` as indented JSON text with a final newline, after :func:`jsonable`.

    Parameters
    ----------
    value : object
        What to write; see :func:`jsonable`.

    Returns
    -------
    str
        The document.
    """
    return json.dumps(jsonable(value), indent=2, allow_nan=False) + "\n"
