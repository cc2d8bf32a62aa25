"""One interval type written one way: the rates of a symbol-rate run and of a run over bursts
carry the same keys, never above 1, never NaN."""

import json
import math

import numpy as np
import pytest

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
