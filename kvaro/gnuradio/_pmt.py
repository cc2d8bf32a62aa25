"""Results as PMT values: one conversion for every message and tag the blocks publish.

Every value follows kvaro's JSON policy (:func:`kvaro._json.jsonable`: numpy types to plain
ones, a non-finite number to None), so a message carries what ``--json`` would write: dicts
become PMT dicts keyed by symbols, None becomes nil, and a list or array of numbers that starts
with a float becomes an ``f64vector`` when all its numbers are finite (``pmt.to_python`` gives
it back as a float64 array); other lists (of integers, dicts, or with a non-finite number, nil
in its place) become PMT vectors.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pmt  # type: ignore[import-not-found]

from .._json import jsonable

__all__ = ["listened", "to_pmt"]


def _floats(value: list[Any] | tuple[Any, ...] | np.ndarray) -> Any:
    """An f64vector of ``value`` when it is a run of finite floats, else None."""
    if isinstance(value, np.ndarray):
        if value.ndim != 1 or value.dtype.kind != "f" or not value.size:
            return None
        arr = value
    else:
        if not value or not isinstance(value[0], (float, np.floating)):
            return None
        try:
            arr = np.asarray(value, np.float64)
        except (TypeError, ValueError):
            return None
        if arr.ndim != 1:
            return None
    if not np.isfinite(arr).all():
        return None  # the policy turns each non-finite number into nil, in a vector
    # A spectrum's thousands of levels: one conversion, not one PMT (or policy call) per number.
    return pmt.init_f64vector(arr.shape[0], arr.tolist())


def to_pmt(value: Any) -> Any:
    """``value`` as a PMT, by the JSON policy.

    Parameters
    ----------
    value : object
        Dicts, lists, tuples, numpy arrays and scalars, numbers, strings, booleans and None.

    Returns
    -------
    pmt.pmt_t
        The PMT: dict, f64vector, vector, integer, real, bool, symbol or nil.
    """
    if isinstance(value, dict):
        d = pmt.make_dict()
        for k, v in value.items():
            d = pmt.dict_add(d, pmt.intern(str(k)), to_pmt(v))
        return d
    if isinstance(value, (list, tuple, np.ndarray)):
        fast = _floats(value)
        if fast is not None:
            return fast
        items = jsonable(value) if isinstance(value, np.ndarray) else value
        vec = pmt.make_vector(len(items), pmt.PMT_NIL)
        for i, v in enumerate(items):
            pmt.vector_set(vec, i, to_pmt(v))
        return vec
    leaf = jsonable(value)
    if leaf is None:
        return pmt.PMT_NIL
    if isinstance(leaf, bool):
        return pmt.from_bool(leaf)
    if isinstance(leaf, int):
        return pmt.from_long(leaf)
    if isinstance(leaf, float):
        return pmt.from_double(leaf)
    return pmt.intern(str(leaf))


def listened(block: Any, port: str) -> bool:
    """Whether a block subscribes to the message port ``port`` of ``block``: GNU Radio knows once
    the flowgraph starts (from the block's ``start()`` on), so a block can skip building
    messages that nobody receives.

    Parameters
    ----------
    block : gr.basic_block
        The publishing block.
    port : str
        Its message port.

    Returns
    -------
    bool
    """
    return not pmt.is_null(block.message_subscribers(pmt.intern(port)))
