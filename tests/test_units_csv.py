"""Numbers with SI prefixes, and the CSV policy, checked against Python's own readers."""

import csv
import io
import math

import numpy as np
import pytest

from kvaro._csv import csv_text
from kvaro._units import si_value


@pytest.mark.parametrize(
    ("text", "unit", "value"),
    [
        ("2.4M", "Hz", 2.4e6),
        ("433.92MHz", "Hz", 433.92e6),
        ("-250k", "Hz", -250e3),
        ("1024K", "Hz", 1.024e6),
        ("2.4Msps", "Hz", 2.4e6),
        ("2MS/s", "Hz", 2e6),
        ("1.5G", "Hz", 1.5e9),
        ("100ms", "s", 0.1),
        ("250us", "s", 250e-6),
        ("1.5", "s", 1.5),
        ("2s", "s", 2.0),
        ("2.4e6", None, 2.4e6),
        ("1_000", None, 1000.0),
    ],
)
def test_si_values(text, unit, value):
    assert math.isclose(si_value(text, unit), value, rel_tol=1e-15)


@pytest.mark.parametrize(
    ("text", "unit", "message"),
    [
        ("2.4m", "Hz", "write 2.4M for mega"),
        ("100Ms", "s", "write 100ms for milli"),
        ("1kg", "Hz", "'g' is not a unit of this value"),
        ("5MHz", "s", "'Hz' is not a unit of this value"),
        ("abc", "Hz", "is not a number"),
        ("nan", "Hz", "'nan' is not a finite number"),
        ("1e400", None, "not a finite number"),
        ("3k", None, None),
    ],
)
def test_si_refusals(text, unit, message):
    if message is None:
        assert si_value(text, unit) == 3000.0
        return
    with pytest.raises(ValueError, match=message):
        si_value(text, unit)


def test_csv_round_trips_through_the_csv_module():
    rows = [
        {"time_s": 0.1, "power_dbfs": -3.0000000000000004, "ok": True, "count": np.int64(7)},
        {"time_s": np.float32(0.25), "power_dbfs": float("-inf"), "ok": np.bool_(False), "count": None},
    ]
    back = list(csv.DictReader(io.StringIO(csv_text(rows))))
    assert list(back[0]) == ["time_s", "power_dbfs", "ok", "count"]
    assert float(back[0]["power_dbfs"]) == -3.0000000000000004  # round trips exactly
    assert back[0]["ok"] == "true" and back[1]["ok"] == "false"
    assert back[1]["power_dbfs"] == "" and back[1]["count"] == ""  # not known: an empty cell
    assert back[1]["time_s"] == "0.25"


def test_csv_refuses_what_it_would_drop():
    with pytest.raises(ValueError, match="columns \\['extra'\\]"):
        csv_text([{"a_hz": 1}, {"a_hz": 2, "extra": 3}])
    with pytest.raises(TypeError, match="one value"):
        csv_text([{"a_hz": [1, 2]}])
    assert csv_text([], columns=["a_hz"]) == "a_hz\n"
