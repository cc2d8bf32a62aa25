"""kvaro.measure.ber over a stream: the rates against decisions counted here, stopping when
enough errors are seen, resumption, and parts that combine into one pass."""

import json

import numpy as np
import pytest
from conftest import random_chunks, received

from kvaro import measure

RATE = 2.0e6
CENTER = 915.0e6

# -- error rates -------------------------------------------------------------------------------


@pytest.mark.parametrize("m, lag, truth_kind", [(4, 37, "prbs"), (2, -15, "array"), (8, 0, "prbs")])
def test_error_rates_against_a_truth(rng, m, lag, truth_kind):
    import psk_oracle

    from kvaro import prbs

    count, esn0_db = 60_000, {2: 5.0, 4: 8.0, 8: 13.0}[m]
    truth = prbs.symbols("PRBS-15", m, count + 500)
    rx, sym = received(rng, truth, m, lag, esn0_db, count)
    r = measure.ber(random_chunks(rng, rx), "PRBS-15" if truth_kind == "prbs" else truth, m)
    assert r.aligned and r.lag == lag and r.phase == pytest.approx(0.3, abs=0.05)
    # The decisions, counted here independently: nearest constellation point after the rotation found.
    decided = (
        np.round((np.angle(rx * np.exp(-1j * r.phase)) - (np.pi / 4 if m == 4 else 0)) * m / (2 * np.pi)).astype(int)
        % m
    )
    if truth_kind == "prbs":  # found from its own bits: scored from the end of the bits it was loaded from
        scored = np.arange(count) >= count - r.symbols
        assert r.unsynced == count - r.symbols < 200 and r.pattern == "PRBS-15"
    else:
        marker = np.zeros(count, bool)
        marker[200 - lag : 200 - lag + 256] = True  # t0 = lag_span = 200 by default
        scored = ~marker & (np.arange(count) + lag >= 0)
    errors = np.count_nonzero((decided != sym)[scored])
    assert (r.symbols, r.ser.errors) == (np.count_nonzero(scored), errors)
    assert r.skipped == count - r.symbols
    assert r.ser.lo <= errors / r.symbols <= r.ser.hi
    assert r.esn0_db == pytest.approx(esn0_db, abs=0.15)
    assert r.ser_theory == pytest.approx(psk_oracle.ser(m, 10 ** (r.esn0_db / 10)), rel=1e-10)
    assert r.ber_theory == pytest.approx(psk_oracle.ber(m, 10 ** (r.esn0_db / 10)), rel=1e-10)
    assert abs(r.implementation_loss_db) < 0.3  # additive noise alone: the theory's channel
    json.dumps(r.to_dict(), allow_nan=False)


def test_error_rate_run_stops_when_enough_and_resumes_exactly(rng):
    from kvaro import prbs

    truth = prbs.symbols("PRBS-9", 4, 50_500)
    rx, _ = received(rng, truth, 4, 3, 6.0, 50_000)
    stopped = measure.ber(rx, "PRBS-9", "qpsk", target_errors=300, stop=True)
    assert stopped.stopped and stopped.enough and stopped.symbols < 40_000
    assert stopped.symbols + stopped.skipped == 50_000
    whole = measure.ber(rx, "PRBS-9", "qpsk")
    first = measure.BerAccumulator("PRBS-9", "qpsk")
    first.push(rx[:12_345])
    resumed = measure.BerAccumulator("PRBS-9", "qpsk")
    resumed.set_state(first.get_state())
    resumed.push(rx[12_345:])
    assert resumed.result().to_dict() == whole.to_dict()


def test_error_rate_without_the_marker_reports_no_alignment(rng):
    rx = (rng.standard_normal(5000) + 1j * rng.standard_normal(5000)).astype(np.complex64)
    r = measure.ber(rx, "PRBS-7", "qpsk")
    assert not r.aligned and r.symbols == 0 and r.skipped == 5000


@pytest.mark.parametrize(
    "truth, modulation, error",
    [
        ("PRBS-8", "qpsk", ValueError),
        (np.array([0, 1, 4]), "qpsk", ValueError),
        (np.zeros((2, 2), int), "qpsk", TypeError),
        ("PRBS-7", "16qam", ValueError),
    ],
)
def test_error_rate_arguments_are_checked(truth, modulation, error):
    with pytest.raises(error):
        measure.BerAccumulator(truth, modulation)


def _parts(rng, rx, truth, cuts, **kw):
    """A run over rx[:cuts[1]] that finds the alignment, and runs over the later parts taking it."""
    first = measure.BerAccumulator(truth, "qpsk", **kw)
    for chunk in random_chunks(rng, rx[: cuts[1]]):
        first.push(chunk)
    others = []
    for a, b in zip(cuts[1:-1], cuts[2:], strict=False):
        acc = measure.BerAccumulator(truth, "qpsk", start=a, alignment=first.alignment, **kw)
        for chunk in random_chunks(rng, rx[a:b], 5):
            acc.push(chunk)
        others.append(acc)
    return first, [p for o in others for p in o.partials()]


@pytest.mark.parametrize("truth_kind", ["prbs", "array"])
def test_error_rates_of_parts_combine_into_one_pass(rng, truth_kind):
    from kvaro import prbs

    count, lag = 30_000, 21
    truth = prbs.symbols("PRBS-15", 4, count + 500)
    rx, sym = received(rng, truth, 4, lag, 6.0, count)
    t = "PRBS-15" if truth_kind == "prbs" else truth
    whole = measure.ber(rx, t, "qpsk", target_errors=100)
    first, extra = _parts(rng, rx, t, [0, 7_001, 7_002, 19_999, count], target_errors=100)
    r = first.result(extra)
    # The decisions, counted here independently, for the whole capture.
    decided = np.round((np.angle(rx * np.exp(-1j * r.phase)) - np.pi / 4) * 2 / np.pi).astype(int) % 4
    scored = np.ones(count, bool)
    if truth_kind == "prbs":
        scored[: count - r.symbols] = False  # before the sync
    else:
        scored[200 - lag : 200 - lag + 256] = False
    assert (r.symbols, r.ser.errors) == (np.count_nonzero(scored), np.count_nonzero((decided != sym)[scored]))
    assert r.ber.count == 2 * r.symbols and r.skipped == count - r.symbols and r.symbols_seen == count
    # One pass's counts and intervals exactly; Es/N0 to the rounding of sums cut elsewhere.
    exact = (
        "symbols_seen",
        "symbols",
        "skipped",
        "ser",
        "ber",
        "aligned",
        "lag",
        "phase",
        "align_margin_db",
        "enough",
        "stopped",
        "alignments",
    )
    assert {k: getattr(r, k) for k in exact} == {k: getattr(whole, k) for k in exact}
    for k in ("esn0_db", "ser_theory", "ber_theory", "implementation_loss_db"):
        assert getattr(r, k) == pytest.approx(getattr(whole, k), rel=1e-9)
    assert first.result().symbols < r.symbols  # the run's own result is still its own


def test_error_rate_parts_refuse_what_does_not_add(rng):
    from kvaro import prbs

    truth = prbs.symbols("PRBS-9", 4, 10_500)
    rx, _ = received(rng, truth, 4, 3, 6.0, 10_000)
    first, extra = _parts(rng, rx, "PRBS-9", [0, 5_000, 10_000])
    with pytest.raises(ValueError, match="conf 0.99 here, 0.9 there"):
        first.result(_parts(rng, rx, "PRBS-9", [0, 5_000, 10_000], conf=0.9)[1])
    with pytest.raises(ValueError, match="truth 'PRBS-9' here, 'PRBS-7' there"):
        first.result(_parts(rng, rx, "PRBS-7", [0, 5_000, 10_000], sync_span=4096)[1])
    with pytest.raises(TypeError, match="BerPartial"):
        first.result(extra + ["not a part"])  # type: ignore[list-item]
    stopping = measure.BerAccumulator("PRBS-9", "qpsk", stop=True)
    with pytest.raises(ValueError, match="stop=True"):
        stopping.partials()
    with pytest.raises(ValueError, match="stop=True"):
        stopping.result(extra)
    with pytest.raises(ValueError, match="pass alignment="):
        measure.BerAccumulator("PRBS-9", "qpsk", start=5_000)
    with pytest.raises(TypeError, match="BerAlignment"):
        measure.BerAccumulator("PRBS-9", "qpsk", start=5_000, alignment={"lag": 3})
    assert measure.BerAccumulator("PRBS-9").alignment is None  # nothing seen yet


def test_error_rate_parts_at_other_alignments_add_counts(rng):
    from kvaro import prbs

    truth = prbs.symbols("PRBS-9", 4, 10_500)
    rx, _ = received(rng, truth, 4, 3, 6.0, 10_000)
    other = (rx * np.complex64(1j))[:6_000]  # another capture: its own rotation
    a, b = measure.ber(rx, "PRBS-9"), measure.ber(other, "PRBS-9")
    run = measure.BerAccumulator("PRBS-9")
    run.push(rx)
    extra = measure.BerAccumulator("PRBS-9")
    extra.push(other)
    r = run.result(extra.partials())
    assert (r.symbols, r.ser.errors, r.ber.errors) == (
        a.symbols + b.symbols,
        a.ser.errors + b.ser.errors,
        a.ber.errors + b.ber.errors,
    )
    assert r.alignments == 2 and (r.lag, r.phase) == (a.lag, a.phase) and r.aligned
    failed = measure.BerAccumulator("PRBS-9", start=10_000, alignment=measure.BerAlignment(False, 0, 0.0, -1.0))
    failed.push(rx[:500])
    f = run.result(failed.partials())
    assert not f.aligned and f.symbols == a.symbols and f.skipped == a.skipped + 500 and f.align_margin_db == -1.0
