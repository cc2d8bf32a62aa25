"""Error rates over annotated bursts: every burst found at the sample the synthesiser put it,
rates next to link theory, a burst annotated twice scored once, and a run continued from its
state equal to one pass."""

import json
import math

import numpy as np
import psk_oracle
import pytest
from conftest import burst_capture

from kvaro import io
from kvaro.errors import RecordingError
from kvaro.measure.bursts import BurstsAccumulator, annotated, bursts

MARKER = (64, 64)  # kvaro.synth's bursts: 64 preamble symbols, then the marker


def scored_per_burst(written):
    return written.synthesized.truth.size - MARKER[1]


def test_every_burst_is_scored_at_its_sample_without_errors(clean_bursts):
    with io.open(clean_bursts.meta) as rec:
        r = bursts(rec, clean_bursts.synthesized.truth, marker=MARKER, esn0_db=25.0)
    sent = clean_bursts.synthesized.burst_starts
    assert r.starts == sent and r.burst_errors == [0] * len(sent)
    assert (r.bursts, r.missed, r.ser.errors, r.fer.errors) == (len(sent), 0, 0, 0)
    assert r.ser.count == len(sent) * scored_per_burst(clean_bursts)
    assert (r.ber.count, r.fer.count) == (2 * r.ser.count, len(sent))
    assert math.degrees(r.phase) == pytest.approx(40.0, abs=1.0)
    assert r.evm_db < -20.0
    assert np.mean(np.abs(r.constellation) ** 2) == pytest.approx(1.0, rel=0.05)


def test_rates_agree_with_theory_and_the_json_is_the_unified_schema(noisy_bursts):
    with io.open(noisy_bursts.meta) as rec:
        r = bursts(rec, noisy_bursts.synthesized.truth, marker=MARKER, target_errors=10**6, esn0_db=7.0)
        estimated = bursts(rec, noisy_bursts.synthesized.truth, marker=MARKER, target_errors=10**6)
    assert estimated.esn0_source == "EVM" and estimated.esn0_db == pytest.approx(-estimated.evm_db)
    assert estimated.esn0_db == pytest.approx(7.0, abs=1.0)  # decisions bias the EVM low at this Es/N0
    ser = psk_oracle.ser(4, 10**0.7)
    assert r.esn0_source == "given" and r.theory["ser"] == pytest.approx(ser, rel=1e-10)
    assert r.theory["ber"] == pytest.approx(psk_oracle.ber(4, 10**0.7), rel=1e-10)
    assert r.ser.lo <= ser <= r.ser.hi and r.ser.errors > 100
    assert r.bursts == len(noisy_bursts.synthesized.burst_starts) and not r.enough
    assert sum(r.burst_errors) == r.ser.errors and r.fer.errors == sum(e > 0 for e in r.burst_errors)
    assert math.degrees(r.phase) == pytest.approx(-120.0, abs=1.0)
    d = json.loads(json.dumps(r.to_dict(), allow_nan=False))
    for name in ("ser", "ber", "fer"):
        assert set(d[name]) == {"p_hat", "lo", "hi", "conf", "errors", "count", "estimator", "theory"}, name
        assert d[name]["estimator"] == "r/N" and d[name]["p_hat"] == d[name]["errors"] / d[name]["count"]
        assert d[name]["lo"] <= d[name]["p_hat"] <= d[name]["hi"] <= 1.0
    assert d["m"] == 4 and d["modulation"] == "qpsk"
    assert d["phase_rad"] == pytest.approx(r.phase) and "phase_deg" not in d and "modulation_order" not in d
    assert d["loss_db"]["lo"] <= 0.0 <= d["loss_db"]["hi"]  # additive noise alone: the theory's channel


def test_the_run_stops_once_enough_errors_are_counted(noisy_bursts):
    with io.open(noisy_bursts.meta) as rec:
        r = bursts(rec, noisy_bursts.synthesized.truth, marker=MARKER, target_errors=30)
        whole = bursts(rec, noisy_bursts.synthesized.truth, marker=MARKER, target_errors=30, stop=False)
    assert r.enough and r.ser.errors >= 30 and r.bursts < whole.bursts
    assert r.ser.errors - r.burst_errors[-1] < 30  # the burst before the last was not enough
    assert whole.enough and whole.bursts == len(noisy_bursts.synthesized.burst_starts)


def test_a_burst_annotated_twice_is_scored_once(clean_bursts, tmp_path):
    # A detection of the preamble beside the annotation of the whole burst, under one label.
    again = [
        {"core:sample_start": s + 37, "core:sample_count": 256, "core:label": "burst"}
        for s in clean_bursts.synthesized.burst_starts
    ]
    twice = io.annotate(clean_bursts.meta, again, out=str(tmp_path / "twice"), append=True)  # beside synth's
    with io.open(twice) as rec:
        assert len(annotated(rec, "burst")) == 2 * len(again)
        r = bursts(rec, clean_bursts.synthesized.truth, marker=MARKER)
    assert r.starts == clean_bursts.synthesized.burst_starts and r.missed == 0


def test_a_window_without_a_burst_is_a_sync_miss(rng):
    truth = rng.integers(0, 4, 320).astype(np.uint8)
    acc = BurstsAccumulator(truth, marker=MARKER)
    noise = (rng.standard_normal(4000) + 1j * rng.standard_normal(4000)).astype(np.complex64)
    b = acc.push(noise, 1000)
    assert not b.aligned and b.symbols == 0 and b.start == -1
    r = acc.result()
    assert (r.bursts, r.missed, r.fer.errors, r.fer.count, r.ser.count) == (0, 1, 1, 1, 0)
    json.dumps(r.to_dict(), allow_nan=False)  # nothing measured: nulls, never NaN


def test_a_carrier_near_180_degrees_averages_there(tmp_path):
    # The phases of the bursts fall on both sides of +-180 deg; their mean must not.
    w = burst_capture(tmp_path, esn0_db=6.0, phase_deg=179.5)
    with io.open(w.meta) as rec:
        r = bursts(rec, w.synthesized.truth, marker=MARKER, stop=False)
    assert r.bursts == len(w.synthesized.burst_starts)
    assert abs(math.remainder(math.degrees(r.phase) - 179.5, 360.0)) < 1.0


@pytest.mark.parametrize("cut", [1, 17, 41])
def test_a_run_continued_from_its_state_is_one_pass(noisy_bursts, cut):
    truth = noisy_bursts.synthesized.truth
    with io.open(noisy_bursts.meta) as rec:
        marks = annotated(rec, "burst")
        whole = BurstsAccumulator(truth, marker=MARKER, target_errors=10**6)
        first = BurstsAccumulator(truth, marker=MARKER, target_errors=10**6)
        for i, mark in enumerate(marks):
            whole.push_annotation(rec, *mark)
            if i < cut:
                first.push_annotation(rec, *mark)
        resumed = BurstsAccumulator(truth, marker=MARKER, target_errors=10**6)
        resumed.set_state(first.get_state())
        for mark in marks[cut:]:
            resumed.push_annotation(rec, *mark)
    a, b = whole.result(), resumed.result()
    assert a.to_dict() == b.to_dict()
    assert (a.starts, a.burst_errors) == (b.starts, b.burst_errors)
    np.testing.assert_array_equal(a.constellation, b.constellation)


def test_state_of_another_configuration_is_refused(rng):
    truth = rng.integers(0, 4, 320).astype(np.uint8)
    state = BurstsAccumulator(truth, marker=MARKER).get_state()
    for other in (
        BurstsAccumulator(truth, marker=(0, 64)),
        BurstsAccumulator(truth[::-1].copy(), marker=MARKER),
        BurstsAccumulator(truth, marker=MARKER, sps=8),
    ):
        with pytest.raises(ValueError, match="built with"):
            other.set_state(state)
    with pytest.raises(ValueError, match="not a kvaro.measure state"):
        BurstsAccumulator(truth, marker=MARKER).set_state(b"nonsense")


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        ({"truth": np.zeros((4, 80), np.uint8)}, TypeError, "1-D integer array"),
        ({"truth": np.full(320, 4, np.uint8)}, ValueError, "0 .. 3"),
        ({"truth": np.zeros(320, np.uint8), "marker": (300, 64)}, ValueError, "inside the 320 truth symbols"),
        ({"truth": np.zeros(320, np.uint8), "modulation": "16qam"}, ValueError, '"bpsk", "qpsk" or "8psk"'),
        ({"truth": np.zeros(320, np.uint8), "rolloff": 1.5}, ValueError, "rolloff"),
    ],
)
def test_arguments_are_checked(kwargs, error, words):
    with pytest.raises(error, match=words):
        BurstsAccumulator(**kwargs)


def test_a_label_no_annotation_has_is_named(clean_bursts):
    with io.open(clean_bursts.meta) as rec, pytest.raises(RecordingError, match="no annotation labelled 'detection'"):
        bursts(rec, clean_bursts.synthesized.truth, label="detection")


def test_a_burst_run_interrupted_by_ctrl_c_resumes_from_its_checkpoint(noisy_bursts, tmp_path):
    # The command's loop (kvaro.measure._run.drive), one burst per step: the checkpoint holds
    # the accumulator's own state, and the resumed run ends where one pass does.
    import signal

    from kvaro.measure import _run

    truth, ckpt = noisy_bursts.synthesized.truth, str(tmp_path / "bursts.ckpt")

    def run_over(rec, ctrl_c_at=None):
        marks = annotated(rec, "burst")
        acc = BurstsAccumulator(truth, marker=MARKER, target_errors=10**6)
        run = _run.Run("ber", {"marker": list(MARKER)}, rec, {"bursts": acc}, checkpoint=ckpt, every_s=3600.0)

        def step(i):
            acc.push_annotation(rec, *marks[i])
            if i + 1 == ctrl_c_at:
                signal.raise_signal(signal.SIGINT)
            return i + 1

        _run.drive(run, lambda pos: iter(range(pos, len(marks))), step, len(marks), False, None)
        return acc.result()

    with io.open(noisy_bursts.meta) as rec:
        with pytest.raises(_run.Interrupted):
            run_over(rec, ctrl_c_at=13)
        resumed = run_over(rec)
        whole = bursts(rec, truth, marker=MARKER, target_errors=10**6)
    assert resumed.to_dict() == whole.to_dict() and resumed.starts == whole.starts
    assert not (tmp_path / "bursts.ckpt").exists()
