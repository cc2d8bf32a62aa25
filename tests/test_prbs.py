"""The PRBS patterns against a bit-by-bit shift register, in both conventions, their indices found
from any n bits, and their mapping to symbols."""

import numpy as np
import pytest

from kvaro import prbs
from kvaro.ber import BerMeter

# name: (stages, the two fed-back stages, output inverted): ITU-T O.150 (and the usual PRBS-7), and the
# reciprocal polynomials output as generated (what GNU Radio's glfsr_source_b emits).
PATTERNS = {
    "PRBS-7": (7, 6, False),
    "PRBS-9": (9, 5, False),
    "PRBS-11": (11, 9, False),
    "PRBS-15": (15, 14, True),
    "PRBS-20": (20, 3, False),
    "PRBS-23": (23, 18, True),
    "PRBS-31": (31, 28, True),
    "PRBS-7r": (7, 1, False),
    "PRBS-9r": (9, 4, False),
    "PRBS-11r": (11, 2, False),
    "PRBS-15r": (15, 1, False),
    "PRBS-20r": (20, 17, False),
    "PRBS-23r": (23, 5, False),
    "PRBS-31r": (31, 3, False),
}


def shift_register(stages, tap, inverted, count, state=None):
    """The register of the pattern, clocked bit by bit: stages `tap` and `stages` added modulo two
    and fed back into stage 1; the output is the last stage, starting from all ones (or `state`,
    stage 1 first)."""
    reg = [1] * stages if state is None else [int(v) for v in state]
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


@pytest.mark.parametrize("name", ["PRBS-7", "PRBS-9", "PRBS-11", "PRBS-15", "PRBS-7r", "PRBS-11r", "PRBS-15r"])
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


@pytest.mark.parametrize("n", [7, 9, 11, 15, 20, 23, 31])
def test_reciprocal_form_is_the_pattern_backwards_with_its_inversion_undone(n):
    stages, tap, inverted = PATTERNS[f"PRBS-{n}"]
    backwards = shift_register(stages, tap, inverted, 5000)[::-1] ^ np.uint8(inverted)
    # Any stretch of the reciprocal form's output: its own recurrence holds throughout.
    r_stages, r_tap, _ = PATTERNS[f"PRBS-{n}r"]
    assert not np.any(backwards[r_stages:] ^ backwards[r_stages - r_tap : -r_tap] ^ backwards[:-r_stages])
    assert prbs.canonical(f"prbs_{n}R") == f"PRBS-{n}r" and prbs.period(f"PRBS-{n}r") == 2**n - 1


@pytest.mark.parametrize("name", PATTERNS)
def test_any_n_bits_locate_the_register_and_a_generator_jumps_there(rng, name):
    stages, tap, inverted = PATTERNS[name]
    for _ in range(3):  # a register at a random state: the pattern at a random phase
        state = rng.integers(0, 2, stages)
        if not state.any():
            continue
        ref = shift_register(stages, tap, inverted, 400, state)
        p = prbs.locate(name, ref[:stages])
        assert 0 <= p < 2**stages - 1
        np.testing.assert_array_equal(prbs.bits(name, 400, start=p), ref)
        np.testing.assert_array_equal(prbs.bits(name, 400, start=p + 5 * (2**stages - 1)), ref)  # a jump
        assert not prbs.violations(name, ref).any()
    # The register never holds all zeros (before the output's inversion).
    assert prbs.locate(name, np.full(stages, int(inverted), np.uint8)) is None
    # One bit error breaks the recurrence where it is the newest, the tapped and the oldest bit
    # (flag t is bit t + n).
    flipped = ref.copy()
    flipped[200] ^= 1
    flags = np.flatnonzero(prbs.violations(name, flipped)).tolist()
    assert flags == sorted({200 - stages, 200 + tap - stages, 200})


def test_unknown_pattern_names_the_known_ones():
    with pytest.raises(ValueError, match="PRBS-7, PRBS-9, PRBS-11"):
        prbs.bits("PRBS-8", 10)
