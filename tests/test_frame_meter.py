"""Frame meter: outcome counting, rates, stop condition, snapshots and the Python type."""

import math
import struct

import ber_native as nat
import pytest
from scipy import stats

from kvaro.ber import BerInterval, BerMeter, FrameMeter


def test_counts_follow_sync_and_crc():
    fm = FrameMeter(target_errors=10)
    fm.add(1, 0)
    assert (fm.frames, fm.errors) == (1, 1)
    fm.reset()
    assert (fm.frames, fm.errors, fm.sync_detected, fm.crc_passed) == (0, 0, 0, 0)
    for sync_ok, crc in ((1, 1), (1, 0), (0, 0), (1, -1)):
        assert fm.add(sync_ok, crc) is None
    assert (fm.frames, fm.sync_detected, fm.crc_passed, fm.errors) == (4, 3, 1, 2)
    fm.add(sync_ok=5, crc=7)  # any positive CRC is a pass, any non-zero sync a detection
    fm.add(1, -5)  # a frame without CRC is delivered, not checked
    fm.add(0, 1)  # never found: an error whatever the CRC says
    assert (fm.frames, fm.sync_detected, fm.crc_passed, fm.errors) == (7, 5, 2, 3)


def test_enough_and_frame_error_rate():
    fm = FrameMeter(target_errors=4)
    for i in range(20):
        fm.add(1, 0 if i % 5 == 0 else 1)
    assert fm.enough == 1 and type(fm.enough) is int
    rec = fm.fer()
    assert isinstance(rec, BerInterval)
    assert round(rec.p_hat, 3) == 0.158 and rec.lo < rec.p_hat < rec.hi
    ref = nat.ber_confidence(4, 20, 0.99)
    assert tuple(rec) == (ref.p_hat, ref.lo, ref.hi, ref.rel, 0.99, 4, 20)


def test_sync_miss_rate():
    fm = FrameMeter()
    for i in range(50):
        fm.add(0 if i % 10 == 0 else 1, 1)
    assert (fm.frames, fm.sync_detected) == (50, 45)
    rec = fm.sync_miss()
    assert round(rec.p_hat, 3) == 0.082 and rec.hi > rec.p_hat
    assert (rec.errors, rec.symbols) == (5, 50)
    assert fm.sync_miss(1, 2, 3).p_hat == rec.p_hat  # extra positional arguments are ignored


def test_fresh_meter_rates_have_no_trials():
    rec = FrameMeter().fer()
    assert math.isnan(rec.p_hat) and (rec.lo, rec.hi) == (0.0, 1.0)


def test_frame_error_rate_interval_stays_within_one():
    # 95 frames lost in 117: the Gamma quantile alone would put the upper limit at 1.043.
    fm = FrameMeter()
    for i in range(117):
        fm.add(1, 0 if i < 95 else 1)
    rec = fm.fer()
    assert rec.lo == pytest.approx(stats.gamma.ppf(0.005, 95) / 117, rel=1e-10, abs=0)
    assert rec.lo < rec.p_hat < rec.hi == 1.0
    assert fm.sync_miss().hi < 1.0


def test_create_rules():
    with pytest.raises(ValueError, match=r"^conf must lie in \(0, 1\)$"):
        FrameMeter(conf=1.5)
    with pytest.raises(ValueError, match=r"^conf must lie in \(0, 1\)$"):
        FrameMeter(conf=-0.1)
    with pytest.raises(ValueError, match=r"conf must lie"):
        FrameMeter(conf=1.0)
    assert FrameMeter(conf=math.nan).fer().conf == 0.99  # NaN selects the default here...
    with pytest.raises(ValueError):
        BerMeter(conf=math.nan)  # ...and is refused by the BER meter
    assert FrameMeter(conf=0.9).fer().conf == 0.9
    for conf, expected in ((0.0, 0.99), (math.nan, 0.99), (0.95, 0.95)):
        fm = nat.frame_meter_create(0, conf)
        try:
            assert (nat.frame_meter_get_target_errors(fm), nat.frame_meter_get_conf(fm)) == (200, expected)
        finally:
            nat.frame_meter_destroy(fm)
    assert nat.frame_meter_create(0, 1.0) is None and nat.frame_meter_create(0, -0.1) is None


def test_enough_needs_target_errors():
    fm = FrameMeter(target_errors=0)  # 0 selects 200
    for _ in range(199):
        fm.add(0, 0)
    assert fm.enough == 0
    fm.add(1, 0)
    assert fm.enough == 1


def test_snapshot_round_trip_and_rejection():
    a = FrameMeter(target_errors=3)
    for sync_ok, crc in ((1, 1), (0, 0), (1, 0), (1, -1), (1, 1)):
        a.add(sync_ok, crc)
    blob = a.get_state()
    assert a.state_bytes() == len(blob) == 48 and blob[:4] == b"FRMM"
    assert struct.unpack("<4Q", blob[16:]) == (5, 4, 2, 2)
    b = FrameMeter(target_errors=1)
    b.set_state(blob)
    assert (b.frames, b.sync_detected, b.crc_passed, b.errors) == (5, 4, 2, 2)
    assert b.enough == 1  # target_errors stays the receiver's own
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(b"BERM" + blob[4:])
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        b.set_state(blob + b"\0")
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        b.set_state(bytearray(blob))
    b.add(1, 1)
    assert b.frames == 6


def test_destroyed():
    with FrameMeter() as fm:
        fm.add(1, 1)
    for action in (
        lambda: fm.frames,
        lambda: fm.add(1, 1),
        lambda: fm.fer(),
        lambda: fm.get_state(),
        lambda: fm.reset(),
        lambda: fm.enough,
    ):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            action()
    assert fm.destroy() is None


def test_interval_record_type():
    assert BerInterval.__doc__.startswith("Error-rate point estimate")
    assert BerInterval.__name__ == "BerInterval"
    assert BerInterval.n_sequence_fields == 7
    rec = FrameMeter().fer()
    p_hat, lo, hi, rel, conf, errors, symbols = rec
    assert (rec.errors, rec.symbols, errors, symbols) == (0, 0, 0, 0)
    assert type(rec.errors) is int and type(rec.conf) is float


def test_module_docstring_and_example():
    import doctest

    import kvaro.ber

    assert kvaro.ber.__doc__.startswith(
        "Bit-error-rate measurement: a BerMeter that aligns a recovered bit stream to a reference and scores errors."
    )
    assert BerMeter.__doc__.startswith("Create a meter for constellation m stopping at target_errors.")
    assert FrameMeter.__doc__.startswith("Create an accumulator.")
    assert (BerMeter.__name__, FrameMeter.__name__) == ("BerMeter", "FrameMeter")
    assert doctest.testmod(kvaro.ber).failed == 0


def _frames(outcomes, target_errors=200, conf=0.99):
    fm = FrameMeter(target_errors, conf)
    for sync_ok, crc in outcomes:
        fm.add(sync_ok, crc)
    return fm


def test_merged_runs_count_as_one_meter():
    outcomes = [(i % 7 != 0, (1, 0, -1)[i % 3]) for i in range(100)]
    whole = _frames(outcomes, 4)
    a, b = _frames(outcomes[:37], 4), _frames(outcomes[37:], 4)
    assert a.merge(b) is None
    brute = (
        len(outcomes),
        sum(s for s, _ in outcomes),
        sum(s and c == 1 for s, c in outcomes),
        sum((not s) or c == 0 for s, c in outcomes),
    )
    assert (
        (a.frames, a.sync_detected, a.crc_passed, a.errors)
        == brute
        == (whole.frames, whole.sync_detected, whole.crc_passed, whole.errors)
    )
    assert a.get_state() == whole.get_state() and tuple(a.fer()) == tuple(whole.fer()) and a.enough == 1
    assert (b.frames, b.errors) == (63, brute[3] - _frames(outcomes[:37]).errors)  # other left as it was


def test_merge_refusals_change_nothing():
    a = _frames([(1, 0), (0, 1), (1, 1)], 5, 0.9)
    before = a.get_state()
    full = FrameMeter(5, 0.9)
    full.set_state(before[:16] + struct.pack("<4Q", *([2**64 - 2] * 3), 0))  # every frame delivered
    for other, exc, message in [
        (a, ValueError, "^cannot merge a meter into itself"),
        (FrameMeter(6, 0.9), ValueError, "target_errors 5 and 6"),
        (FrameMeter(5, 0.95), ValueError, "conf 0.9 and 0.95"),
        (BerMeter(), TypeError, "^merge expects a ber.FrameMeter, got ber.BerMeter$"),
        (full, OverflowError, "would pass"),
    ]:
        with pytest.raises(exc, match=message):
            a.merge(other)
    assert a.get_state() == before
    assert nat.frame_meter_merge(None, None) == -4
