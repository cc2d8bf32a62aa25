"""The one modulation table against what the native meter decides: its points are the meter's,
a neighbouring point costs one bit (the Gray labels), and every spelling resolves alike."""

import numpy as np
import pytest

from kvaro import modulation
from kvaro.ber import BerMeter


@pytest.mark.parametrize("m", [2, 4, 8])
def test_the_points_are_the_meters(m):
    rng = np.random.default_rng(m)
    truth = rng.integers(0, m, 2000).astype(np.uint8)
    points = modulation.psk_points(m)
    assert np.allclose(np.abs(points), 1.0)
    for turn, errors_each in ((0, 0), (1, 1)):  # the points themselves; each turned one sector on
        with BerMeter(m=m) as meter:
            meter.set_truth(truth)
            meter.score(points[(truth + turn) % m].astype(np.complex64), 0, truth.size)
            assert meter.symbols == truth.size - 256  # the meter never aligned skips truth 0 .. 255
            assert (meter.errors, meter.bit_errors) == (errors_each * meter.symbols, errors_each * meter.symbols)
    assert modulation.bits_per_symbol(m) == int(np.log2(m))


@pytest.mark.parametrize(
    "given, name, m",
    [("bpsk", "bpsk", 2), ("QPSK", "qpsk", 4), ("8psk", "8psk", 8), (2, "bpsk", 2), (np.int64(8), "8psk", 8)],
)
def test_a_modulation_resolves_from_its_name_or_order(given, name, m):
    assert modulation.order(given) == (name, m)
    assert modulation.MODULATIONS[name] == m


@pytest.mark.parametrize("bad", ["16qam", 16, 3, True, 4.5, None])
def test_other_modulations_are_refused_naming_the_known_ones(bad):
    with pytest.raises(ValueError, match='"bpsk", "qpsk" or "8psk"'):
        modulation.order(bad)


@pytest.mark.parametrize("bad", [1, 3, 16, True])
def test_other_orders_have_no_points(bad):
    with pytest.raises(ValueError, match="m must be 2, 4 or 8"):
        modulation.psk_points(bad)
