"""One interval type written one way: the rates of a symbol-rate run and of a run over bursts
carry the same keys, never above 1, never NaN."""

import json
import math

import numpy as np
import pytest
from conftest import random_chunks

from kvaro import ber as native
from kvaro import io, measure, prbs
from kvaro.measure.bursts import bursts
from kvaro.modulation import psk_points

RATE_KEYS = {"p_hat", "lo", "hi", "conf", "errors", "count", "estimator"}


def symbol_stream(rng, m, esn0_db, count, truth="PRBS-15"):
    sym = prbs.symbols(truth, m, count)
    sigma = math.sqrt(10 ** (-esn0_db / 10) / 2)
    noise = sigma * (rng.standard_normal(count) + 1j * rng.standard_normal(count))
    return (psk_points(m)[sym] * np.exp(0.4j) + noise).astype(np.complex64)


@pytest.mark.parametrize(
    "errors, count",
    [(0, 0), (0, 10), (3, 10), (10, 10), (7, 1_000_000)],
    ids=["nothing", "none", "some", "all", "rare"],
)
def test_a_rate_is_written_with_its_interval_capped_and_without_nan(errors, count):
    with native.BerMeter(m=4, conf=0.95) as meter:
        iv = meter.interval(errors, count)
    d = measure.Rate.of(iv).to_dict()
    assert set(d) == RATE_KEYS
    json.dumps(d, allow_nan=False)
    assert (d["errors"], d["count"], d["conf"]) == (errors, count, 0.95)
    if count:
        assert 0.0 <= d["lo"] <= d["p_hat"] <= d["hi"] <= 1.0
        # A rate over a count that ended on the data: errors over count (not the meter's (r-1)/(N-1)).
        assert (d["p_hat"], d["lo"], d["hi"]) == (errors / count, iv.lo, min(iv.hi, 1.0))
        assert d["estimator"] == "r/N"


def test_symbol_rate_and_burst_results_write_their_rates_alike(rng, noisy_bursts):
    plain = measure.ber(symbol_stream(rng, 4, 7.0, 30_000), "PRBS-15", "qpsk").to_dict()
    with io.open(noisy_bursts.meta) as rec:
        over = bursts(rec, noisy_bursts.synthesized.truth, marker=(64, 64), esn0_db=7.0).to_dict()
    for d in (plain, over):
        for name in ("ser", "ber"):
            assert set(d[name]) == RATE_KEYS | {"theory"}, name
        assert d["ber"]["count"] == 2 * d["ser"]["count"]  # QPSK: bits for a BER
        assert {"m", "modulation", "phase_rad", "esn0_db"} <= set(d)
    assert plain["ser"]["theory"] == plain["ser_theory"] and plain["ber"]["theory"] == plain["ber_theory"]
    assert plain["ser"]["conf"] == plain["conf"]
    assert set(over["fer"]) == RATE_KEYS | {"theory"}
    assert math.degrees(plain["phase_rad"]) == pytest.approx(math.degrees(0.4), abs=2.0)


def test_a_run_without_an_esn0_writes_nulls(rng):
    noise = (rng.standard_normal(3000) + 1j * rng.standard_normal(3000)).astype(np.complex64)
    d = measure.ber(noise, "PRBS-9").to_dict()
    json.dumps(d, allow_nan=False)
    assert d["ser"]["count"] == 0 and d["ser"]["theory"] is None and d["esn0_db"] is None


# -- a BER tester: PRBS sync at any phase, slips, the estimator, exact theory, the claim -----------


def register_stream(rng, name, m, count, esn0_db, phase):
    """`count` M-PSK symbols of a PRBS from an independent shift register at a random state: bits
    taken log2(m) at a time, first one the most significant, as a Gray label; the samples at
    Es/N0 `esn0_db` turned by `phase`, the symbols and the bits sent."""
    from test_prbs import PATTERNS, shift_register

    k = int(math.log2(m))
    stages, tap, inverted = PATTERNS[name]
    state = np.zeros(stages, int)
    while not state.any():
        state = rng.integers(0, 2, stages)
    bits = shift_register(stages, tap, inverted, count * k, state)
    labels = bits.reshape(count, k) @ (1 << np.arange(k - 1, -1, -1))
    of_label = {t ^ (t >> 1): t for t in range(m)}
    sym = np.array([of_label[v] for v in labels])
    points = np.exp(1j * (2 * np.pi * sym / m + (np.pi / 4 if m == 4 else 0.0) + phase))
    sigma = math.sqrt(10 ** (-esn0_db / 10) / 2)
    noise = sigma * (rng.standard_normal(count) + 1j * rng.standard_normal(count))
    return (points + noise).astype(np.complex64), sym, bits


def decisions(rx, m, phase):
    """Nearest-point decisions after turning back by `phase`, counted here."""
    turn = np.pi / 4 if m == 4 else 0.0
    return np.round((np.angle(rx * np.exp(-1j * phase)) - turn) * m / (2 * np.pi)).astype(int) % m


@pytest.mark.parametrize(
    "m, name, truth, esn0_db",
    [
        (2, "PRBS-7", "PRBS-7", 3.0),
        (2, "PRBS-11r", "auto", 3.0),
        (4, "PRBS-15", "PRBS-15", 6.0),
        (4, "PRBS-15r", "PRBS-15r", 6.0),
        (4, "PRBS-23", "auto", 0.0),
        (8, "PRBS-31", "PRBS-31", 11.0),
        (8, "PRBS-20r", "auto", 11.0),
    ],
)
def test_a_prbs_is_found_at_any_phase_and_carrier_turn(rng, m, name, truth, esn0_db):
    count = 20_000
    phase = rng.uniform(-np.pi, np.pi)
    rx, sym, bits = register_stream(rng, name, m, count, esn0_db, phase)
    r = measure.ber(random_chunks(rng, rx), truth, m)
    assert r.aligned and r.pattern == name and r.sync_losses == r.slips == 0
    assert abs(np.angle(np.exp(1j * (r.phase - phase)))) < 0.05
    # The phase found: rx bit j carries bit j + lag_bits of the pattern from its all-ones start.
    k = int(math.log2(m))
    np.testing.assert_array_equal(prbs.bits(name, 300, start=r.lag_bits % prbs.period(name)), bits[:300])
    assert r.lag == (r.lag_bits // k if r.lag_bits % k == 0 else None)
    # Scored from the end of the 2n bits the register was loaded from, every symbol after it.
    n = prbs.POLYNOMIALS[name.lower().replace("-", "")][0]
    assert r.unsynced == r.skipped == count - r.symbols and r.unsynced * k < 4096 + 2 * n + k
    scored = slice(count - r.symbols, None)
    assert r.ser.errors == np.count_nonzero(decisions(rx, m, r.phase)[scored] != sym[scored])
    assert r.ser.estimator == "r/N" and r.ser.p_hat == r.ser.errors / r.symbols


def test_sync_lost_at_a_slip_is_found_again_and_counted(rng):
    rx, sym, _ = register_stream(rng, "PRBS-15", 4, 40_000, 6.0, 0.5)
    cut, dropped = 17_333, 5  # samples lost: everything after sits elsewhere in the pattern
    slipped = np.concatenate([rx[:cut], rx[cut + dropped :]])
    sent = np.concatenate([sym[:cut], sym[cut + dropped :]])
    wrong = decisions(slipped, 4, 0.5) != sent  # the errors of each stretch against its own truth
    whole = measure.BerAccumulator("PRBS-15", "qpsk")
    for chunk in random_chunks(rng, slipped[:20_000]):
        whole.push(chunk)
    resumed = measure.BerAccumulator("PRBS-15", "qpsk")  # a checkpoint across the slip
    resumed.set_state(whole.get_state())
    for chunk in random_chunks(rng, slipped[20_000:]):
        resumed.push(chunk)
    r = resumed.result()
    assert r.to_dict() == measure.ber(slipped, "PRBS-15", "qpsk").to_dict()
    assert (r.sync_losses, r.slips) == (1, 1) and r.aligned
    before = measure.ber(slipped[:cut], "PRBS-15", "qpsk").unsynced  # the first sync's
    at_slip = r.unsynced - before
    assert 0 <= at_slip < 200  # the bits a register is loaded from, and a few symbols of the slip
    # The slip is not counted as errors: the count is that of both stretches, each against its own
    # truth, but for the symbols at the slip not scored.
    expected = int(np.count_nonzero(wrong[before:]))
    assert expected - at_slip <= r.ser.errors <= expected + 3


def test_a_fade_loses_sync_without_a_slip(rng):
    rx, _, _ = register_stream(rng, "PRBS-9", 2, 30_000, 6.0, 0.0)
    rx[12_000:13_000] = (rng.standard_normal(1000) + 1j * rng.standard_normal(1000)).astype(np.complex64)
    r = measure.ber(rx, "PRBS-9", "bpsk")
    assert (r.sync_losses, r.slips) == (1, 0) and 1000 <= r.unsynced < 1000 + 4096 + 200


def test_the_other_convention_is_named_when_the_asked_one_is_absent(rng):
    rx, _, _ = register_stream(rng, "PRBS-15r", 4, 10_000, 10.0, 1.0)
    r = measure.ber(rx, "PRBS-15", "qpsk")
    assert not r.aligned and r.symbols == 0 and r.unsynced == 10_000
    assert r.other_pattern == "PRBS-15r" and "PRBS-15r" in r.sync_note
    noise = (rng.standard_normal(10_000) + 1j * rng.standard_normal(10_000)).astype(np.complex64)
    r = measure.ber(noise, "auto", "qpsk")
    assert not r.aligned and r.other_pattern is None and r.pattern is None
    with pytest.raises(ValueError, match="a PRBS is found from its own bits"):
        measure.BerAccumulator("PRBS-15", t0=0)


@pytest.mark.parametrize("m, target", [(2, 40), (4, 25), (8, 2)])
def test_a_run_stopped_at_its_target_ends_at_that_error_and_says_so(rng, m, target):
    rx, sym, _ = register_stream(rng, "PRBS-23", m, 30_000, {2: 4.0, 4: 7.0, 8: 12.0}[m], 0.2)
    r = measure.ber(random_chunks(rng, rx), "PRBS-23", m, target_errors=target, stop=True)
    first = r.unsynced
    wrong = decisions(rx, m, r.phase)[first:] != sym[first:]
    n = int(np.flatnonzero(wrong)[target - 1]) + 1  # the symbol of the target-th error, counted here
    assert r.stopped and (r.ser.errors, r.symbols) == (target, n) and r.skipped == r.symbols_seen - n
    k = int(math.log2(m))
    assert r.ser.estimator == "(r-1)/(N-1)" and r.ser.p_hat == pytest.approx((target - 1) / (n - 1), rel=1e-15)
    assert r.ber.estimator == ("(r-1)/(N-1)" if m == 2 else "(r-1)/(N-1)*b/(k*r)")
    assert r.ber.p_hat == pytest.approx((target - 1) / (n - 1) * r.ber.errors / (k * target), rel=1e-15)
    assert r.ser.lo <= r.ser.p_hat <= r.ser.hi
    ended = measure.ber(rx[:5000], "PRBS-23", m, target_errors=10**6, stop=True)  # ended on the data
    assert not ended.stopped and ended.ser.estimator == ended.ber.estimator == "r/N"


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("esn0_db", [-5.0, 0.0, 4.0, 9.0, 14.0, 20.0])
def test_theory_is_the_exact_m_psk_error_probability(m, esn0_db):
    import psk_oracle

    from kvaro.measure import _theory

    g = 10 ** (esn0_db / 10)
    assert _theory.ser(m, g) == pytest.approx(psk_oracle.ser(m, g), rel=1e-10)
    assert _theory.ber(m, g) == pytest.approx(psk_oracle.ber(m, g), rel=1e-9)
    p = _theory.sector_probabilities(m, g)
    np.testing.assert_allclose(p[1:], psk_oracle.sector_probabilities(m, g)[1:], rtol=1e-8, atol=1e-300)
    assert _theory.esn0_db_for_ser(m, _theory.ser(m, g)) == pytest.approx(esn0_db, abs=1e-7)
    # The core's theory is the nearest-neighbour bound, at or above the exact rate.
    assert native.ber_theory_ser(m, g) >= _theory.ser(m, g) * (1 - 1e-12)


def test_the_loss_of_an_ideal_channel_is_nil_at_low_es_n0(rng):
    rx, _, _ = register_stream(rng, "PRBS-15", 4, 200_000, 0.0, 0.0)
    r = measure.ber(rx, "PRBS-15", "qpsk")
    assert r.ser_theory == pytest.approx(0.2921, abs=2e-3)  # 2Q - Q^2 (the bound says 0.3166)
    assert abs(r.implementation_loss_db) < 0.05


@pytest.mark.parametrize("errors, count", [(0, 3_000_000), (0, 2_000_000), (4, 10_000_000), (25, 2_000_000)])
def test_a_claim_is_the_one_sided_poisson_bound(errors, count):
    from scipy import stats

    from kvaro.measure.ber import claim

    c = claim(errors, count, 1e-6, conf=0.95, per_symbol=2)
    upper = stats.chi2.ppf(0.95, 2 * (errors + 1)) / 2  # the mean of the Poisson bound
    assert c.upper == pytest.approx(upper / count, rel=1e-9)
    assert c.shown == (upper / count <= 1e-6)
    if not c.shown:  # the bits still needed: enough, and one fewer is not
        assert (upper / (count + c.more) <= 1e-6) and upper / (count + c.more - 1) > 1e-6
        assert c.more_symbols == -(-c.more // 2) and "more symbols needed with no errors" in c.line()
    else:
        assert c.more == 0 and "shown" in c.line()
    d = c.to_dict()
    assert set(d) == {"limit", "conf", "upper", "shown", "more_bits", "more_symbols", "errors", "bits"}


@pytest.mark.parametrize(
    "key, forge, words",
    [
        ("counts", lambda v: {**v, "slips": v["losses"] + 1}, "counts.slips"),
        ("counts", lambda v: {**v, "unsynced": v["unsynced"] + 1}, "counts.unsynced"),
        ("lost_at", lambda v: None, "lost_at"),
        ("align", lambda v: {**v, "lag_bits": 2**15}, "align.lag_bits"),
        ("align", lambda v: {**v, "pattern": "PRBS-9"}, "align.pattern"),
        ("note", lambda v: "no PRBS-15 found", "note"),
    ],
)
def test_a_state_searching_again_after_a_loss_restores_or_is_refused(rng, key, forge, words):
    from kvaro.measure._state import pack_state, unpack_state

    rx, _, _ = register_stream(rng, "PRBS-15", 4, 30_000, 8.0, 0.2)
    rx[12_000:14_000] = 0.05  # the signal gone: sync lost, searched for again
    acc = measure.BerAccumulator("PRBS-15", "qpsk")
    acc.push(rx[:13_000])
    blob = acc.get_state()
    fields, blobs = unpack_state(blob, "ber", acc._config())
    assert fields["stage"] == "sync" and fields["counts"]["losses"] == 1 and fields["lost_at"] is not None
    again = measure.BerAccumulator("PRBS-15", "qpsk")
    again.set_state(blob)
    again.push(rx[13_000:])
    acc.push(rx[13_000:])
    assert again.result() == acc.result() and (acc.result().sync_losses, acc.result().slips) == (1, 0)
    target = measure.BerAccumulator("PRBS-15", "qpsk")
    before = target.get_state()
    forged = pack_state("ber", acc._config(), {**fields, key: forge(fields[key])}, blobs)
    with pytest.raises(ValueError, match=f"state refused: .*{words}"):
        target.set_state(forged)
    assert target.get_state() == before
