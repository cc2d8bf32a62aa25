"""Values that start with a minus sign are taken as values, as radio users write them."""

import pytest

from .conftest import run, run_json


def test_a_band_below_the_centre_is_a_value(recording):
    meta, _ = recording
    spaced = run_json(["psd", meta, "--band", "-400k:-300k"])["result"]["bands"]
    joined = run_json(["psd", meta, "--band=-400k:-300k"])["result"]["bands"]
    assert spaced == joined and len(spaced) == 1


@pytest.mark.parametrize("argv", [["--min-snr", "-3"], ["--min-snr", "-.5"]])
def test_negative_numbers_parse(recording, argv):
    meta, _ = recording
    rc, _, err = run(["psd", meta, *argv, "--quiet"])
    assert rc == 0, err


def test_an_unknown_option_is_still_one(recording):
    meta, _ = recording
    rc, _, err = run(["psd", meta, "-x"])
    assert rc == 2 and "unrecognized arguments: -x" in err
