"""Messages follow kvaro's JSON policy: non-finite numbers become nil; runs of floats a vector."""

import math

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import numpy as np
import pmt

from kvaro.gnuradio._pmt import to_pmt


def test_values_convert_by_the_json_policy():
    value = {
        "levels": np.array([-10.0, -200.0]),
        "rates": [0.5, math.nan, 1.0],
        "sample": [3, 4],
        "gain": np.float32(2.5),
        "missing": math.inf,
        "peaks": [{"freq_hz": 1e6, "snr_db": 12.0}],
        "ok": True,
        "name": "pre",
        "none": None,
    }
    got = pmt.to_python(to_pmt(value))
    assert pmt.is_f64vector(pmt.dict_ref(to_pmt(value), pmt.intern("levels"), pmt.PMT_NIL))
    assert np.array_equal(got.pop("levels"), [-10.0, -200.0])
    assert got == {
        "rates": [0.5, None, 1.0],
        "sample": [3, 4],
        "gain": 2.5,
        "missing": None,
        "peaks": [{"freq_hz": 1e6, "snr_db": 12.0}],
        "ok": True,
        "name": "pre",
        "none": None,
    }
