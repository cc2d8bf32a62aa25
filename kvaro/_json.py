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

__all__ = ["SCHEMA", "document", "dumps", "jsonable"]

#: Version of the document every command (and the demo's report.json) writes; raised when a
#: change would break a reader (docs/cli-json.md).
SCHEMA = 2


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


def document(
    command: str,
    settings: dict[str, Any],
    result: dict[str, Any],
    recording: dict[str, Any] | None = None,
    figures: list[str] | None = None,
    outputs: list[str] | None = None,
) -> dict[str, Any]:
    """The JSON document of a command's run: the envelope of docs/cli-json.md around its result.

    Parameters
    ----------
    command : str
        The command's name (``"psd"``, ``"demo"``, ...).
    settings : dict
        Its settings after defaults.
    result : dict
        The result, JSON-ready (units in the keys).
    recording : dict, optional
        The recording measured (``Recording.to_dict()``).
    figures, outputs : list of str, optional
        The PNG files and the other files written.

    Returns
    -------
    dict
        ``schema``, ``kvaro_version``, ``command``, ``recording``, ``settings``, ``result``,
        ``figures``, ``outputs``.
    """
    from . import __version__

    return {
        "schema": SCHEMA,
        "kvaro_version": __version__,
        "command": command,
        "recording": recording,
        "settings": settings,
        "result": result,
        "figures": list(figures or []),
        "outputs": list(outputs or []),
    }
