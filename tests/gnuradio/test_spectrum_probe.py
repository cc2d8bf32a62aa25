"""kvaro.gnuradio.spectrum_probe in a flowgraph against kvaro.measure.spectrum and numpy."""

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import numpy as np
import pytest
from flowgraph import complex_noise, run_flowgraph

import kvaro.gnuradio as kg
from kvaro import measure, spectral

RATE, CENTER, NFFT = 2.0e6, 433.92e6, 512
TONE_BIN = 77  # the tone sits on a bin: its level reads its power exactly


@pytest.fixture
def capture(rng):
    n = 150_001
    t = np.arange(n)
    x = complex_noise(rng, n, 0.01)
    x += (0.1 * np.exp(2j * np.pi * TONE_BIN / NFFT * t)).astype(np.complex64)
    x += (0.02 * np.exp(-2j * np.pi * 0.31 * t)).astype(np.complex64)
    return x


def probe(**kw):
    args = dict(samp_rate=RATE, center_freq=CENTER, nfft=NFFT, frames=8)
    args.update(kw)
    return kg.spectrum_probe(**args)


def measure_args(blk):
    return dict(nfft=blk.nfft, rate=RATE, center=CENTER, overlap=blk._args["overlap"], window=blk._args["window"])


def assert_report(msg, want, start):
    assert np.array_equal(msg["level_dbfs"], want.dbfs)
    assert np.array_equal(msg["freq_hz"], want.freqs)
    assert np.array_equal(msg["density_dbfs_per_hz"], want.dbfs_per_hz)
    whole = want.to_dict()
    scalars = {k: v for k, v in whole.items() if not isinstance(v, list)}
    assert {k: msg[k] for k in scalars} == scalars
    assert msg["peaks"] == whole["peaks"] and list(msg["occupied_band_hz"]) == whole["occupied_band_hz"]
    assert msg["sample_start"] == start and msg["time_s"] == start / RATE


@pytest.mark.parametrize(
    "overlap, average, window",
    [(0.0, "mean", "hann"), (0.5, "max", "hann"), (0.3, "mean", "blackman-harris"), (0.75, "min", "kaiser")],
)
def test_each_report_is_the_spectrum_of_its_frames(capture, overlap, average, window):
    blk = probe(overlap=overlap, average=average, window=window)
    run = run_flowgraph(blk, [capture], port="spectrum")
    hop, frames = blk.hop, blk.frames
    span = (frames - 1) * hop + NFFT
    assert len(run.messages) == (capture.size - span) // (frames * hop) + 1 == blk.reports
    for k, msg in enumerate(run.messages):
        a = k * frames * hop
        want = measure.spectrum(capture[a : a + span], average=average, **measure_args(blk))
        assert msg["report"] == k and msg["frames"] == frames
        assert_report(msg, want, a)


def test_levels_peaks_and_bands_against_numpy(capture):
    band = (CENTER + TONE_BIN * RATE / NFFT - 5e3, CENTER + TONE_BIN * RATE / NFFT + 5e3)
    blk = probe(overlap=0.0, frames=16, peaks=2, min_snr_db=20.0, bands=[band])
    msg = run_flowgraph(blk, [capture], port="spectrum").messages[0]
    w = np.zeros(NFFT, np.float32)
    spectral.hann_window(w)
    frames = capture[: 16 * NFFT].astype(np.complex128).reshape(16, NFFT) * w
    power = np.mean(np.abs(np.fft.fft(frames, axis=1)) ** 2, axis=0) / np.sum(w.astype(np.float64)) ** 2
    np.testing.assert_allclose(msg["level_dbfs"], np.fft.fftshift(10 * np.log10(power)), atol=1e-3)
    tone_hz = CENTER + (TONE_BIN - 0) * RATE / NFFT  # DC-centred axis: bin k of the FFT is k * rate / nfft
    (peak,) = [p for p in msg["peaks"] if abs(p["freq_hz"] - tone_hz) < RATE / NFFT]
    assert peak == msg["peaks"][0]  # the strongest
    assert peak["level_dbfs"] == pytest.approx(-20.0, abs=0.05)
    assert peak["snr_db"] == pytest.approx(peak["level_dbfs"] - msg["noise_floor_dbfs"])
    assert all(p["snr_db"] >= 20.0 for p in msg["peaks"])
    (b,) = msg["bands"]
    assert (b["low_hz"], b["high_hz"]) == band
    assert b["power_dbfs"] == pytest.approx(-20.0, abs=0.2)  # the tone's power, 0.1**2


def test_cumulative_reports_average_from_the_start(capture):
    blk = probe(overlap=0.5, frames=6, cumulative=True)
    run = run_flowgraph(blk, [capture], port="spectrum")
    assert run.messages
    for k, msg in enumerate(run.messages):
        used = ((k + 1) * 6 - 1) * blk.hop + NFFT
        want = measure.spectrum(capture[:used], **measure_args(blk))
        assert msg["frames"] == (k + 1) * 6
        assert_report(msg, want, 0)


@pytest.mark.parametrize("cumulative", [False, True])
@pytest.mark.parametrize("vector_out", [False, True])
def test_reports_start_over_at_a_retune(capture, cumulative, vector_out):
    # A tuned source tags the first sample at the new centre: no report mixes the two centres.
    at, new = 70_001, 868.3e6
    blk = probe(cumulative=cumulative, vector_out=vector_out)
    run = run_flowgraph(blk, [capture], port="spectrum", tags=[(at, "rx_freq", new), (90_000, "rx_freq", "x")])
    hop, frames = blk.hop, blk.frames
    span = (frames - 1) * hop + NFFT
    (retune,) = [m for m in run.messages if m.get("event") == "retune"]
    reports = [m for m in run.messages if "report" in m]
    before = [m for m in reports if m["sample_start"] < at]
    after = [m for m in reports if m["sample_start"] >= at]
    assert before and after and reports == before + after
    assert [m["report"] for m in reports] == list(range(len(reports)))
    if cumulative:
        last = ((len(before) * frames - 1) * hop + NFFT) if before else 0
        for k, m in enumerate(after):
            want = measure.spectrum(
                capture[at : at + ((k + 1) * frames - 1) * hop + NFFT], **measure_args(blk) | {"center": new}
            )
            assert_report(m, want, at)
    else:
        last = (len(before) - 1) * frames * hop + span
        assert all(m["sample_start"] + span <= at for m in before)  # wholly before the retune
        for k, m in enumerate(after):
            a = at + k * frames * hop
            want = measure.spectrum(capture[a : a + span], **measure_args(blk) | {"center": new})
            assert_report(m, want, a)
    assert all(m["center_hz"] == CENTER for m in before)
    assert retune == {"event": "retune", "sample": at, "center_hz": new, "samples_dropped": at - last}
    s = blk.summary()
    assert (s["retunes"], s["samples_dropped"], s["bad_retune_tags"]) == (1, at - last, 1)
    if vector_out:
        assert run.out.shape == (len(reports), NFFT)


@pytest.mark.parametrize("cumulative", [False, True])
def test_state_survives_stop_and_start(capture, cumulative):
    one = run_flowgraph(probe(cumulative=cumulative), [capture], port="spectrum").messages
    cut = 33_333  # inside a frame and an interval
    blk = probe(cumulative=cumulative)
    two = run_flowgraph(blk, [capture[:cut], capture[cut:]], port="spectrum").messages
    assert len(two) == len(one) == blk.reports
    for a, b in zip(one, two, strict=True):
        assert np.array_equal(a["level_dbfs"], b["level_dbfs"])
        assert (a["sample_start"], a["frames"], a["samples_used"]) == (
            b["sample_start"],
            b["frames"],
            b["samples_used"],
        )


def test_vector_output_carries_each_report(capture):
    blk = probe(vector_out=True)
    run = run_flowgraph(blk, [capture], port="spectrum")
    assert run.out.shape == (len(run.messages), NFFT)
    for vec, msg in zip(run.out, run.messages, strict=True):
        assert np.array_equal(vec, msg["level_dbfs"].astype(np.float32))
    # With nobody on the message port the reports are not built, yet the vectors and the last
    # report are the same.
    alone = probe(vector_out=True)
    assert np.array_equal(run_flowgraph(alone, [capture]).out, run.out)
    last = alone.last_report()
    assert np.array_equal(last.pop("level_dbfs"), run.messages[-1]["level_dbfs"])
    assert {k: last[k] for k in ("report", "sample_start", "frames", "noise_floor_dbfs")} == {
        k: run.messages[-1][k] for k in ("report", "sample_start", "frames", "noise_floor_dbfs")
    }


def test_centre_changes_label_later_reports(capture):
    blk = probe()
    run = run_flowgraph(
        blk, [capture[:40_000], capture[40_000:]], port="spectrum", between=lambda i: blk.set_center_freq(1e9)
    )
    first_late = next(k for k, m in enumerate(run.messages) if m["center_hz"] == 1e9)
    assert first_late > 0
    for msg in run.messages:
        offset = msg["freq_hz"] - (np.arange(NFFT) - NFFT // 2) * (RATE / NFFT)
        np.testing.assert_allclose(offset, msg["center_hz"], rtol=0, atol=1e-3)


@pytest.mark.parametrize(
    "kwargs, words",
    [
        (dict(frames=0), "frames"),
        (dict(nfft=1000), "power of two"),
        (dict(overlap=1.0), "overlap"),
        (dict(bands=[(1.0, 2.0, 3.0)]), "band"),
        (dict(peaks=-1), "peaks"),
        (dict(average="exp"), "exponential"),
    ],
)
def test_refused_arguments_say_what_to_pass(kwargs, words):
    with pytest.raises(ValueError, match=words):
        probe(**kwargs)
