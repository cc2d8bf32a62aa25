"""kvaro.measure.heatmap on sweep CSVs written here line by line in the forms of rtl_power,
hackrf_sweep and soapy_power, against the levels the test wrote."""

import datetime as dt

import numpy as np
import pytest

from kvaro.errors import KvaroError, RecordingError
from kvaro.measure.heatmap import heatmap

LOW, HIGH = 88.0e6, 92.0e6
NOISE, SIGNAL = -60.0, -30.0
SWEEPS = 10
T0 = dt.datetime(2027, 1, 2, 23, 59, 58)  # the sweeps run past midnight


def level(f, sweep):
    """What the air held: noise, and 90.0 to 90.2 MHz occupied in the odd sweeps."""
    busy = (f >= 90.0e6) & (f < 90.2e6) & (sweep % 2 == 1)
    return np.where(busy, SIGNAL, NOISE)


def rtl_power(path, rolloff=True):
    """rtl_power's form: 1.25 MHz hops every 1 MHz (their edges overlap by 0.125 MHz each side,
    where the tuner rolls off to -100 dB), 1 kHz bins, a whole-second time shared by the sweep."""
    with open(path, "w") as f:
        for s in range(SWEEPS):
            when = T0 + dt.timedelta(seconds=s)
            for h in range(4):
                low = LOW + h * 1e6 - 125e3
                centres = low + (np.arange(1250) + 0.5) * 1e3
                db = level(centres, s)
                if rolloff:
                    db[:125] = db[-125:] = -100.0
                values = ", ".join(f"{v:.2f}" for v in db)
                f.write(f"{when:%Y-%m-%d}, {when:%H:%M:%S}, {low:.0f}, {low + 1.25e6:.0f}, 1000.00, 16000, {values}\n")


def hackrf_sweep(path):
    """hackrf_sweep's form: 1 MHz lines of 100 kHz bins, out of frequency order within a sweep,
    each with its own time to the microsecond."""
    with open(path, "w") as f:
        for s in range(SWEEPS):
            for k, h in enumerate((0, 2, 1, 3)):
                when = T0 + dt.timedelta(seconds=s, microseconds=250 * k)
                low = LOW + h * 1e6
                db = level(low + (np.arange(10) + 0.5) * 1e5, s)
                values = ", ".join(f"{v:.2f}" for v in db)
                f.write(f"{when:%Y-%m-%d}, {when:%H:%M:%S.%f}, {low:.0f}, {low + 1e6:.0f}, 100000.00, 20, {values}\n")


def soapy_power(path):
    """soapy_power's form of the same: one 4 MHz hop per sweep, 10 kHz bins, a time with its
    fraction, a comment line and blank lines between."""
    with open(path, "w") as f:
        f.write("# soapy_power sweep\n")
        for s in range(SWEEPS):
            when = T0 + dt.timedelta(seconds=s, microseconds=123456)
            db = level(LOW + (np.arange(400) + 0.5) * 1e4, s)
            values = ",".join(f"{v:.1f}" for v in db)
            f.write(f"{when:%Y-%m-%d},{when:%H:%M:%S.%f},{LOW:.1f},{HIGH:.1f},10000.0,1000,{values}\n\n")


@pytest.mark.parametrize(
    "write, crop",
    [(rtl_power, 0.2), (hackrf_sweep, 0.0), (soapy_power, 0.0)],
    ids=["rtl_power", "hackrf_sweep", "soapy_power"],
)
def test_sweeps_stitched_and_channels_against_what_was_written(tmp_path, write, crop):
    path = tmp_path / "sweep.csv"
    write(path)
    r = heatmap([path], crop=crop, channel_hz=200e3, max_columns=4000)  # a column per bin
    assert r.sweeps == SWEEPS and (r.low_hz, r.high_hz) == pytest.approx((LOW, HIGH))
    assert abs(r.noise_floor_db - NOISE) <= 0.01 and r.peak_db == SIGNAL
    assert r.occupancy.shape == (20,)
    busy = np.flatnonzero(r.occupancy)
    assert busy.tolist() == [10]  # 90.0 to 90.2 MHz
    assert r.occupancy[10] == 0.5 and r.max_db[10] == pytest.approx(SIGNAL)
    assert r.mean_db[10] == pytest.approx(10 * np.log10((10 ** (SIGNAL / 10) + 10 ** (NOISE / 10)) / 2))
    np.testing.assert_allclose(np.delete(r.max_db, 10), NOISE)
    assert np.all(r.channel_sweeps == SWEEPS)
    # The waterfall: every cell noise or signal, none of a rolled-off edge, the rows a sweep each.
    cells = r.grid_db[np.isfinite(r.grid_db)]
    assert np.all((np.abs(cells - NOISE) < 1e-3) | (np.abs(cells - SIGNAL) < 1e-3))
    np.testing.assert_allclose(r.row_time_s, np.arange(SWEEPS), atol=1e-3)  # across midnight
    assert r.start.startswith("2027-01-02 23:59:58") and r.end.startswith("2027-01-03 00:00:07")


def test_without_the_crop_the_rolled_off_edges_show(tmp_path):
    path = tmp_path / "sweep.csv"
    rtl_power(path)
    r = heatmap([path], channel_hz=200e3)
    assert (r.low_hz, r.high_hz) == pytest.approx((LOW - 125e3, HIGH + 125e3))
    assert r.sweeps == SWEEPS  # overlapping hops are still one sweep
    assert np.nanmin(r.grid_db) < -95  # the outer edges, which no other hop covers
    # The first channel: 125 rolled-off bins and 75 of noise, below the threshold.
    assert r.occupancy[0] == 0.0 and r.max_db[0] == pytest.approx(10 * np.log10((125e-10 + 75e-6) / 200))


def test_the_grid_stays_bounded_and_rows_hold_runs_of_sweeps(tmp_path):
    path = tmp_path / "many.csv"
    with open(path, "w") as f:
        for s in range(1000):
            when = T0 + dt.timedelta(seconds=s)
            values = ", ".join("-50.00" if (s >= 500 and k == 7) else "-70.00" for k in range(64))
            f.write(f"{when:%Y-%m-%d}, {when:%H:%M:%S}, 100000000, 100640000, 10000.00, 8, {values}\n")
    r = heatmap([path, path], max_rows=64, max_columns=16)  # the file twice: one sequence of 2000 sweeps
    assert r.lines == 2000 and r.sweeps == 2000
    assert r.grid_db.shape == (63, 16) and r.sweeps_per_row == 32
    assert r.column_hz == 40e3 and r.occupancy.shape == (16,)
    # Column 1 holds bin 7 (-50 dB) with three of -70 dB, in the second half of each file's sweeps.
    want = 10 * np.log10((10**-5 + 3 * 10**-7) / 4)
    np.testing.assert_allclose(r.grid_db[[10, 20, 40, 50], 1], [-70, want, -70, want], atol=1e-3)
    assert r.occupancy[1] == 0.5 and r.threshold_db == pytest.approx(-60, abs=0.01)


@pytest.mark.parametrize(
    "line, match",
    [
        ("2027-01-02, 10:00:00, 100, 200, 10, 5, 1, 2", "10 levels, .* make|levels, but"),
        ("2027-01-02, 10:00:00, 200, 100, 10, 5, " + ", ".join(["1"] * 10), "must lie above Hz low"),
        ("2027-01-02, 10:00, 100, 200, 10, 5, " + ", ".join(["1"] * 10), "no date and time"),
        ("2027-01-02, 10:00:00, 100, 200, 10, 5, " + ", ".join(["1"] * 9) + ", x", "no number"),
        ("2027-01-02, 10:00:00, 100, 200", "a sweep line has date, time"),
    ],
)
def test_a_line_not_of_the_form_is_named(tmp_path, line, match):
    path = tmp_path / "bad.csv"
    path.write_text("2027-01-02, 09:59:59, 100, 200, 10, 5, " + ", ".join(["-1"] * 10) + "\n" + line + "\n")
    with pytest.raises(RecordingError, match=match) as e:
        heatmap([path])
    assert f"{path}:2:" in str(e.value)


def test_what_it_refuses_before_reading_far(tmp_path):
    path = tmp_path / "sweep.csv"
    hackrf_sweep(path)
    with pytest.raises(KvaroError, match="more than 100000: give a channel width of 40 Hz or more"):
        heatmap([path], channel_hz=1.0)
    empty = tmp_path / "empty.csv"
    empty.write_text("# nothing\n\n")
    with pytest.raises(KvaroError, match="no sweep lines"):
        heatmap([empty])
