"""The PRBS patterns against a bit-by-bit shift register, and their mapping to symbols."""

import numpy as np
import pytest

from kvaro import prbs
from kvaro.ber import BerMeter

# name: (stages, the two fed-back stages, output inverted)
PATTERNS = {
    "PRBS-7": (7, 6, False),
    "PRBS-9": (9, 5, False),
    "PRBS-15": (15, 14, True),
    "PRBS-23": (23, 18, True),
    "PRBS-31": (31, 28, True),
}


def shift_register(stages, tap, inverted, count):
    """The register of the pattern, clocked bit by bit: stages `tap` and `stages` added modulo two
    and fed back into stage 1; the output is the last stage, starting from all ones."""
    reg = [1] * stages
    out = []
    for _ in range(count):
        out.append(reg[-1] ^ inverted)
        feedback = reg[tap - 1] ^ reg[stages - 1]
        reg = [feedback] + reg[:-1]
    return np.array(out, np.uint8)


@pytest.mark.parametrize("name", PATTERNS)
def test_pattern_is_the_shift_register_output(name):
    ref = shift_register(*PATTERNS[name], 70_000)
    np.testing.assert_array_equal(prbs.bits(name, 70_000), ref)
    np.testing.assert_array_equal(prbs.bits(name, 999, start=68_001), ref[68_001:69_000])
    gen = prbs.Prbs(name)  # a running generator continues across calls of any size
    got = np.concatenate([gen.bits(k) for k in (1, 0, 6, 5000, 33_000, 31_993)])
    np.testing.assert_array_equal(got, ref)


@pytest.mark.parametrize("name", ["PRBS-7", "PRBS-9", "PRBS-15"])
def test_pattern_has_maximal_period(name):
    n = PATTERNS[name][0]
    period = (1 << n) - 1
    b = prbs.bits(name, period + n)
    np.testing.assert_array_equal(b[period:], b[:n])
    words = np.lib.stride_tricks.sliding_window_view(b, n)[:period] @ (1 << np.arange(n, dtype=np.int64))
    assert np.unique(words).size == period  # every non-degenerate register state once per period
    np.testing.assert_array_equal(prbs.bits(name, 50, start=3 * period + 7), b[7:57])


def test_generator_resumes_from_its_state():
    gen = prbs.Prbs("PRBS-23")
    gen.bits(123_457)
    other = prbs.Prbs("PRBS-23")
    other.set_state(gen.get_state())
    np.testing.assert_array_equal(other.bits(40_000), gen.bits(40_000))
    assert other.position == gen.position == 163_457


@pytest.mark.parametrize("m", [2, 4, 8])
def test_symbols_carry_the_bits_as_the_meters_gray_labels(m):
    b = prbs.bits_per_symbol(m)
    sym = prbs.symbols("PRBS-15", m, 3000)
    labels = sym ^ (sym >> 1)
    bits = ((labels[:, None] >> np.arange(b - 1, -1, -1)) & 1).astype(np.uint8).ravel()
    np.testing.assert_array_equal(bits, prbs.bits("PRBS-15", 3000 * b))
    # The meter counts a one-sector error as one bit error: the labels are its Gray code.
    theta0 = np.pi / 4 if m == 4 else 0.0
    rx_sym = sym.astype(np.int64)
    rx_sym[500::97] += 1
    rx = np.exp(1j * (2 * np.pi * (rx_sym % m) / m + theta0)).astype(np.complex64)
    meter = BerMeter(m=m)
    meter.set_truth(sym)
    meter.score(rx, 0, 3000)
    rx_labels = (rx_sym % m) ^ ((rx_sym % m) >> 1)
    expected = sum(bin(int(v)).count("1") for v in (rx_labels ^ labels)[256:])
    assert meter.bit_errors == expected and meter.errors == np.count_nonzero(rx_sym[256:] % m != sym[256:])


def test_unknown_pattern_names_the_known_ones():
    with pytest.raises(ValueError, match="PRBS-7, PRBS-9, PRBS-11"):
        prbs.bits("PRBS-8", 10)
