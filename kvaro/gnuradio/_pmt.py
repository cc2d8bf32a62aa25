"""Results as PMT values: one conversion for every message and tag the blocks publish.

A value first goes through kvaro's JSON policy (:func:`kvaro._json.jsonable`: numpy types to
plain ones, a non-finite number to None), so a message carries what ``--json`` would write:
dicts become PMT dicts keyed by symbols, None becomes nil, and a list of floats becomes an
``f64vector`` (``pmt.to_python`` gives it back as a float64 array); other lists become PMT
vectors.
"""

from __future__ import annotations

from typing import Any

import pmt  # type: ignore[import-not-found]

from .._json import jsonable

__all__ = ["to_pmt"]


def _convert(value: Any) -> Any:
    if isinstance(value, dict):
        d = pmt.make_dict()
        for k, v in value.items():
            d = pmt.dict_add(d, pmt.intern(k), _convert(v))
        return d
    if isinstance(value, list):
        if value and all(type(v) is float for v in value):
            return pmt.init_f64vector(len(value), value)
        vec = pmt.make_vector(len(value), pmt.PMT_NIL)
        for i, v in enumerate(value):
            pmt.vector_set(vec, i, _convert(v))
        return vec
    if value is None:
        return pmt.PMT_NIL
    if isinstance(value, bool):
        return pmt.from_bool(value)
    if isinstance(value, int):
        return pmt.from_long(value)
    if isinstance(value, float):
        return pmt.from_double(value)
    return pmt.intern(str(value))


def to_pmt(value: Any) -> Any:
    """``value`` as a PMT, after the JSON policy.

    Parameters
    ----------
    value : object
        Dicts, lists, tuples, numpy arrays and scalars, numbers, strings, booleans and None.

    Returns
    -------
    pmt.pmt_t
        The PMT: dict, f64vector, vector, integer, real, bool, symbol or nil.
    """
    return _convert(jsonable(value))
