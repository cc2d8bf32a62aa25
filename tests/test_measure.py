"""kvaro.measure: spectra against scipy.signal.welch and the PSD type, burst detection at every
offset against the frames, chunk independence and resumption from a saved state."""

import json

import numpy as np
import pytest
from scipy import signal

from kvaro import measure
from kvaro.spectral import PSD, blackman_harris_window, hann_window

RATE = 2.0e6
CENTER = 915.0e6


def tone_in_noise(rng, n, freq_norm, amp=0.5, noise=0.01):
    t = np.arange(n)
    x = amp * np.exp(2j * np.pi * freq_norm * t) + noise * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


def random_chunks(rng, x, pieces=25):
    """x cut at random places, some chunks empty, some shorter than a frame."""
    return np.split(x, np.sort(rng.integers(0, x.shape[0], pieces)))


@pytest.mark.parametrize(
    "bad, error, words",
    [
        (np.zeros(64, np.int16), TypeError, "kvaro.io.convert"),
        (np.zeros(64, np.float32), TypeError, "kvaro.io.convert"),
        (np.zeros((32, 2), np.float32), ValueError, "1-D"),
        (np.zeros((8, 8), np.complex64), ValueError, "1-D"),
        (np.zeros(8, "U1"), TypeError, "complex"),
        ("capture.cs16", TypeError, "kvaro.io.open"),
    ],
)
def test_input_that_would_be_misread_is_refused_with_what_to_pass(bad, error, words):
    for call in (lambda: measure.spectrum(bad, nfft=16), lambda: measure.detect(bad, np.ones(4, np.complex64), 3.0)):
        with pytest.raises(error, match=words):
            call()
    with pytest.raises(error, match=words):
        measure.spectrum([np.zeros(16, np.complex64), bad], nfft=16)  # a bad chunk inside a stream too


@pytest.mark.parametrize("dtype", [np.complex128, ">c8"])
def test_other_complex_dtypes_are_rounded_to_complex64(rng, dtype):
    x = tone_in_noise(rng, 8192, 0.1)
    a = measure.spectrum(x.astype(dtype), nfft=256)
    b = measure.spectrum(x, nfft=256)
    np.testing.assert_array_equal(a.dbfs, b.dbfs)


def _window(name, n):
    w = np.zeros(n, np.float32)
    (hann_window if name == "hann" else blackman_harris_window)(w)
    return w.astype(np.float64)


@pytest.mark.parametrize(
    "nfft, overlap, window",
    [
        (1024, 0.0, "hann"),
        (1024, 0.5, "hann"),
        (512, 0.75, "blackman-harris"),
        (1024, 0.3, "hann"),
        (256, 0.9, "hann"),
    ],
)
def test_spectrum_levels_match_welch(rng, nfft, overlap, window):
    x = tone_in_noise(rng, 200_003, 0.1234)
    s = measure.spectrum(x, nfft=nfft, overlap=overlap, window=window, rate=RATE, center=CENTER)
    common = dict(
        fs=RATE, window=_window(window, nfft), nperseg=nfft, noverlap=nfft - s.hop, detrend=False, return_onesided=False
    )
    f, p = signal.welch(x, scaling="spectrum", **common)
    _, d = signal.welch(x, scaling="density", **common)
    np.testing.assert_allclose(s.freqs, np.fft.fftshift(f) + CENTER)
    np.testing.assert_allclose(s.dbfs, 10 * np.log10(np.fft.fftshift(p)), atol=0.05)
    np.testing.assert_allclose(s.dbfs_per_hz, 10 * np.log10(np.fft.fftshift(d)), atol=0.05)
    frames = (x.shape[0] - nfft) // s.hop + 1
    assert s.frames == frames
    assert s.samples_used == (frames - 1) * s.hop + nfft
    assert s.samples_used + s.samples_unused == x.shape[0]
    ((peak_hz, _),) = s.peaks(1)
    assert abs(peak_hz - (CENTER + 0.1234 * RATE)) <= RATE / nfft


def test_spectrum_without_overlap_is_the_psd_of_whole_frames(rng):
    x = tone_in_noise(rng, 50_000, -0.2)
    psd = PSD(n=2048, fs=RATE)
    psd.accumulate(x)
    s = measure.spectrum(random_chunks(rng, x), nfft=2048, overlap=0, rate=RATE)
    np.testing.assert_array_equal(s.dbfs, psd.psd_db())
    np.testing.assert_array_equal(s.dbfs_per_hz, psd.psd_dbhz())
    assert s.rbw == pytest.approx(psd.rbw, rel=1e-12)
    assert s.noise_floor_db == psd.noise_floor()
    assert s.snr(-0.25 * RATE, -0.15 * RATE) == psd.snr(-0.25 * RATE, -0.15 * RATE)
    assert s.band_power(-0.3 * RATE, 0.1 * RATE) == pytest.approx(
        psd.band_power(np.array([-0.3 * RATE, 0.1 * RATE]))[0], abs=1e-4
    )
    assert s.occupied_bw(0.99) == psd.occupied_bw(0.99)
    assert s.frames == psd.count == 24 and s.samples_unused == 50_000 - 24 * 2048


@pytest.mark.parametrize("average, pick", [("max", np.max), ("min", np.min)])
def test_hold_spectra_match_the_per_frame_extremes(rng, average, pick):
    nfft, hop = 256, 128
    x = tone_in_noise(rng, 20_000, 0.3, noise=0.1)
    s = measure.spectrum(random_chunks(rng, x), nfft=nfft, overlap=0.5, average=average)
    w = _window("hann", nfft)
    frames = np.lib.stride_tricks.sliding_window_view(x.astype(np.complex128), nfft)[::hop]
    power = np.abs(np.fft.fftshift(np.fft.fft(frames * w, axis=1), axes=1)) ** 2 / w.sum() ** 2
    np.testing.assert_allclose(s.dbfs, 10 * np.log10(pick(power, axis=0)), atol=1e-3)


@pytest.mark.parametrize("overlap", [0.0, 0.5, 0.75, 0.3])
def test_spectrum_is_the_same_for_any_chunking_and_after_a_resume(rng, overlap):
    x = tone_in_noise(rng, 30_000, 0.05)
    whole = measure.spectrum(x, nfft=512, overlap=overlap)
    assert np.array_equal(measure.spectrum(random_chunks(rng, x), nfft=512, overlap=overlap).dbfs, whole.dbfs)
    first = measure.SpectrumAccumulator(512, overlap=overlap)
    for chunk in random_chunks(rng, x[:11_111], 5):
        first.push(chunk)
    resumed = measure.SpectrumAccumulator(512, overlap=overlap)
    resumed.set_state(first.get_state())
    resumed.push(x[11_111:])
    assert np.array_equal(resumed.result().dbfs, whole.dbfs)
    assert resumed.samples_seen == x.shape[0]


# exact: a hold over runs of frames is the hold over all of them, where one pass too combines the
# traces of its estimators; a mean, or one pass's single estimator (hop not dividing nfft), keeps
# its own float32 rounding.
@pytest.mark.parametrize(
    "average, overlap, workers, exact",
    [
        ("mean", 0.75, 4, False),
        ("max", 0.75, 4, True),
        ("min", 0.5, 0, True),
        ("min", 0.3, 0, False),
        ("mean", 0.0, 2, False),
    ],
)
def test_spectrum_split_among_threads_is_the_same_spectrum(rng, average, overlap, workers, exact):
    x = tone_in_noise(rng, 100_001, 0.2).astype(np.complex128)  # rounded to complex64 once for all threads
    whole = measure.spectrum(x, nfft=1024, overlap=overlap, average=average)
    split = measure.spectrum(x, nfft=1024, overlap=overlap, average=average, workers=workers)
    assert (split.frames, split.samples_used, split.samples_unused) == (
        whole.frames,
        whole.samples_used,
        whole.samples_unused,
    )
    if exact:
        np.testing.assert_array_equal(split.power, whole.power)
    else:
        np.testing.assert_allclose(split.power, whole.power, rtol=2e-6, atol=0)
        np.testing.assert_allclose(split.dbfs, whole.dbfs, rtol=0, atol=1e-5)


def test_workers_on_an_iterable_of_chunks_measure_in_one_pass(rng, monkeypatch):
    from kvaro.measure import _parts

    def threads(*args):
        raise AssertionError("an iterable of chunks was split among threads")

    monkeypatch.setattr(_parts, "in_threads", threads)
    x = tone_in_noise(rng, 40_000, 0.2)
    pieces = random_chunks(rng, x)
    for workers in (4, 0):
        assert (
            measure.spectrum(iter(pieces), nfft=512, workers=workers).to_dict()
            == measure.spectrum(x, nfft=512).to_dict()
        )


def test_a_part_that_fails_stops_the_measurement_with_its_error(rng, tmp_path):
    io = pytest.importorskip("kvaro.io")
    meta = io.write_sigmf(str(tmp_path / "short"), tone_in_noise(rng, 200_000, 0.2), RATE)
    with io.open(meta) as rec:
        data = tmp_path / "short.sigmf-data"
        with open(data, "r+b") as f:
            f.truncate(data.stat().st_size // 2)  # the file shrinks under the open recording
        with pytest.raises(io.RecordingError, match="shrank"):
            measure.spectrum(rec, nfft=1024, workers=3)


@pytest.mark.parametrize(
    "kwargs, words",
    [
        (dict(nfft=1000), "power of two"),
        (dict(overlap=1.0), "overlap"),
        (dict(average="exp"), "could not merge"),
        (dict(average="rms"), "average must be"),
        (dict(window="hamming"), "window"),
    ],
)
def test_spectrum_arguments_are_checked(kwargs, words):
    with pytest.raises(ValueError, match=words):
        measure.spectrum(np.zeros(4096, np.complex64), **kwargs)


def test_state_of_another_configuration_is_refused():
    a = measure.SpectrumAccumulator(512)
    with pytest.raises(ValueError, match="built with"):
        measure.SpectrumAccumulator(1024).set_state(a.get_state())
    with pytest.raises(ValueError, match="not of a detect"):
        measure.DetectAccumulator(np.ones(8, np.complex64), 3.0).set_state(a.get_state())
    with pytest.raises(ValueError):
        a.set_state(b"KVMA\x01\x00garbage")
    others = (measure.SpectrogramAccumulator(256), measure.BerAccumulator("PRBS-9"), measure.AgcAccumulator())
    for acc in others:
        with pytest.raises(ValueError, match="not of a"):
            acc.set_state(a.get_state())
    with pytest.raises(ValueError, match="built with"):
        measure.BerAccumulator("PRBS-15").set_state(others[1].get_state())


def test_results_are_json_ready(rng):
    x = tone_in_noise(rng, 10_000, 0.1)
    ref = x[1000:1064].copy()
    results = (
        measure.spectrum(x, nfft=256),
        measure.detect(x, ref, 5.0),
        measure.spectrum(x[:10], nfft=256),
        measure.spectrogram(x, nfft=256),
        measure.spectrogram(x[:10], nfft=256),
        measure.agc(x),
        measure.ber(x[:100], "PRBS-7"),
    )  # the last: too short to align
    for result in results:
        json.dumps(result.to_dict(), allow_nan=False)


# -- detection ---------------------------------------------------------------------------------

REF_LEN = 100


@pytest.fixture
def reference(rng):
    return np.exp(2j * np.pi * rng.random(REF_LEN)).astype(np.complex64)


def bursts_at(rng, reference, starts, n, amp=1.0, noise=0.3):
    x = (noise * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    for s in starts:
        x[s : s + reference.shape[0]] += amp * reference
    return x


def offset_classes(frame, hop, length):
    """Offsets of a burst start from a frame start: both ends of the kept lags, the middle, and
    the places where the burst straddles the frame's end (the next frame's start)."""
    return sorted(
        {
            0,
            1,
            hop // 2,
            hop - 2,
            hop - 1,
            frame - length,
            frame - length + 1,
            frame - 2 * length // 3,
            frame - 1,
            hop + 1,
        }
    )


def test_every_burst_is_found_once_at_its_sample_whatever_its_offset(rng, reference):
    acc = measure.DetectAccumulator(reference, 6.0)
    frame, hop = acc.frame, acc.hop
    starts = []
    for k, offset in enumerate(offset_classes(frame, hop, REF_LEN)):
        starts.append(3 * k * frame + frame + offset)  # well apart, each at its offset from a frame start
    x = bursts_at(rng, reference, starts, starts[-1] + 2 * frame)
    for source in (x, random_chunks(rng, x, 40)):
        got = measure.detect(source, reference, 6.0)
        assert [d.sample for d in got.detections] == starts
    d = got.detections[0]
    assert d.time == d.sample / 1.0 and d.stat == pytest.approx(d.peak / d.noise, rel=1e-6)


def test_detection_at_the_edges_of_the_stream(rng, reference):
    n = 3000
    x = bursts_at(rng, reference, [0, n - REF_LEN], n)
    assert [d.sample for d in measure.detect(x, reference, 6.0, rate=RATE).detections] == [0, n - REF_LEN]
    cut = x[: n - 1]  # the last burst no longer lies wholly inside the data
    assert [d.sample for d in measure.detect(cut, reference, 6.0).detections] == [0]


def test_noise_alone_gives_no_detection(rng, reference):
    x = bursts_at(rng, reference, [], 200_000, noise=1.0)
    result = measure.detect(x, reference, 6.0)
    assert result.detections == []
    assert result.frame_stat.shape == result.frame_starts.shape and result.frame_stat.max() < 6.0


def test_dwell_integrates_repetitions_of_the_reference(rng, reference):
    period = 150
    starts = [1234, 9000]
    x = (0.9 * (rng.standard_normal(20_000) + 1j * rng.standard_normal(20_000))).astype(np.complex64)
    for s in starts:
        for rep in range(4):
            x[s + rep * period : s + rep * period + REF_LEN] += 0.5 * reference
    once = measure.detect(x, reference, 7.0)
    four = measure.detect(x, reference, 7.0, dwell=4, period=period)
    assert [d.sample for d in four.detections] == starts
    assert min(d.stat for d in four.detections) > max([d.stat for d in once.detections], default=0.0)


def test_detection_is_the_same_for_any_chunking_and_after_a_resume(rng, reference):
    starts = sorted(rng.choice(np.arange(0, 60_000, 2 * REF_LEN), 40, replace=False).tolist())
    x = bursts_at(rng, reference, starts, 60_000 + REF_LEN)
    whole = measure.detect(x, reference, 6.0)
    assert [d.sample for d in whole.detections] == starts
    chunked = measure.detect(random_chunks(rng, x, 60), reference, 6.0)
    assert chunked.to_dict() == whole.to_dict()
    first = measure.DetectAccumulator(reference, 6.0)
    for chunk in random_chunks(rng, x[:23_456], 7):
        first.push(chunk)
    resumed = measure.DetectAccumulator(reference, 6.0)
    resumed.set_state(first.get_state())
    resumed.push(x[23_456:])
    assert resumed.result().to_dict() == whole.to_dict()


def test_detections_in_parts_are_those_of_one_pass_at_every_part_edge(rng):
    # A constant reference correlates as a wide triangle, so the lags of a burst that pass the
    # threshold run across the edge of the parts it straddles; one burst sits on every edge.
    # The parts here run on threads, as kvaro.parallel runs the same parts on Dask.
    from kvaro.measure import _parts
    from kvaro.measure.detect import DetectJob

    ref = np.ones(200, np.complex64)
    n, frame, workers = 400_000, 1024, 6
    job = DetectJob(dict(reference=ref, threshold=4.0, frame=frame), n)
    edges = [start for start, _ in job.spans(workers)[1:]]  # one part per thread
    starts = [e - 20 for e in edges] + [n - 900]  # and one in the frame that ends with the data
    x = bursts_at(rng, ref, starts, n, amp=1.0, noise=0.05)
    one = measure.detect(x, ref, 4.0, frame=frame)
    # Once each; the sample of the largest statistic may lie a little after the start, where a
    # frame holding less of the triangle has a lower noise estimate.
    assert len(one.detections) == len(starts)
    assert all(0 <= d.sample - s < 200 for d, s in zip(one.detections, starts, strict=False))
    got = _parts.in_threads(job, x, workers, False, "detect")
    assert got.detections == one.detections
    np.testing.assert_array_equal(got.frame_starts, one.frame_starts)
    np.testing.assert_array_equal(got.frame_stat, one.frame_stat)
    assert got.samples_seen == n


# -- spectrogram -------------------------------------------------------------------------------


def frame_powers(x, nfft, hop, window="hann"):
    w = _window(window, nfft)
    frames = np.lib.stride_tricks.sliding_window_view(x.astype(np.complex128), nfft)[::hop]
    return np.abs(np.fft.fftshift(np.fft.fft(frames * w, axis=1), axes=1)) ** 2 / w.sum() ** 2


@pytest.mark.parametrize("hop, max_rows", [(128, 1000), (128, 40), (300, 7), (256, 1)])
def test_spectrogram_rows_average_frames_and_stay_bounded(rng, hop, max_rows):
    n = 60_000
    chirp = np.exp(1j * np.pi * 0.8 * np.arange(n) ** 2 / n - 0.4j * np.pi * np.arange(n)).astype(np.complex64)
    x = chirp + tone_in_noise(rng, n, 0.0, amp=0.0, noise=0.05)
    s = measure.spectrogram(random_chunks(rng, x), nfft=256, hop=hop, max_rows=max_rows, rate=RATE, center=CENTER)
    p = frame_powers(x, 256, hop)
    assert s.frames.sum() == p.shape[0] and s.db.shape[0] <= max_rows
    assert s.frames_per_row == 1 or s.db.shape[0] >= max_rows // 2  # merged only when it had to
    f = s.frames_per_row
    expected = np.array([p[i : i + f].mean(axis=0) for i in range(0, p.shape[0], f)])
    # Single-precision transforms: compare in power, to a part in 1e6 of the strongest bin.
    np.testing.assert_allclose(10 ** (s.db / 10), expected, rtol=1e-3, atol=1e-6 * expected.max())
    assert s.times[0] == pytest.approx(((s.frames[0] - 1) * hop + 256) / 2 / RATE)
    np.testing.assert_array_equal(s.db, measure.spectrogram(x, nfft=256, hop=hop, max_rows=max_rows).db)
    first = measure.SpectrogramAccumulator(256, hop, max_rows=max_rows)
    first.push(x[:20_001])
    resumed = measure.SpectrogramAccumulator(256, hop, max_rows=max_rows)
    resumed.set_state(first.get_state())
    resumed.push(x[20_001:])
    np.testing.assert_array_equal(resumed.result().db, s.db)
    from kvaro.measure import _parts  # the parts kvaro.parallel.spectrogram cuts, here on threads
    from kvaro.measure.spectrogram import SpectrogramJob

    args = dict(nfft=256, hop=hop, max_rows=max_rows, rate=RATE, center=CENTER)
    split = _parts.in_threads(SpectrogramJob(args, n), x, 3, False, "spectrogram")
    assert split.frames_per_row == s.frames_per_row
    np.testing.assert_array_equal(split.frames, s.frames)
    np.testing.assert_array_equal(split.times, s.times)
    np.testing.assert_allclose(split.db, s.db, rtol=0, atol=1e-4)


# -- error rates -------------------------------------------------------------------------------


def psk(symbols, m, rotation=0.0):
    theta0 = np.pi / 4 if m == 4 else 0.0
    return np.exp(1j * (2 * np.pi * symbols / m + theta0 + rotation))


def received(rng, truth, m, lag, esn0_db, count, rotation=0.3):
    sym = truth[lag : lag + count] if lag >= 0 else np.concatenate([rng.integers(0, m, -lag), truth[: count + lag]])
    sigma = np.sqrt(10 ** (-esn0_db / 10) / 2)
    noise = sigma * (rng.standard_normal(count) + 1j * rng.standard_normal(count))
    return (psk(sym, m, rotation) + noise).astype(np.complex64), sym


@pytest.mark.parametrize("m, lag, truth_kind", [(4, 37, "prbs"), (2, -15, "array"), (8, 0, "prbs")])
def test_error_rates_against_a_truth(rng, m, lag, truth_kind):
    from kvaro import prbs
    from kvaro.ber import ber_theory_ser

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
    marker = np.zeros(count, bool)
    marker[200 - lag : 200 - lag + 256] = True  # t0 = lag_span = 200 by default
    scored = ~marker & (np.arange(count) + lag >= 0)
    errors = np.count_nonzero((decided != sym)[scored])
    assert (r.symbols, r.ser.errors) == (np.count_nonzero(scored), errors)
    assert r.skipped == count - r.symbols
    assert r.ser.lo <= errors / r.symbols <= r.ser.hi
    assert r.esn0_db == pytest.approx(esn0_db, abs=0.15)
    assert r.ser_theory == pytest.approx(ber_theory_ser(m, 10 ** (r.esn0_db / 10)))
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


# -- gain control ------------------------------------------------------------------------------


def test_agc_run_matches_the_agc_and_writes_its_output(rng, tmp_path):
    sigmf = pytest.importorskip("sigmf")
    from kvaro.agc import AGC

    n = 70_003
    x = (np.where(np.arange(n) < 30_000, 4.0, 0.25) * np.exp(0.02j * np.pi * np.arange(n))).astype(np.complex64)
    r = measure.agc(random_chunks(rng, x), out=str(tmp_path / "agc_out"), loop_bw=0.01, rate=RATE, center=CENTER)
    ref = AGC(loop_bw=0.01)
    y = ref.steps(x)  # one call: whole blocks of 8, then the last 3 samples
    assert r.final_gain_db == ref.gain_db and r.samples_out == n
    assert r.sample.shape == r.gain_db.shape == (n // 8 + 1,) and r.sample[-1] == n
    step = AGC(loop_bw=0.01)
    step.steps(x[: 8 * 100])
    assert r.gain_db[99] == np.float32(step.gain_db) and r.sample[99] == 800
    meta = sigmf.sigmffile.fromfile(r.out)
    np.testing.assert_array_equal(meta.read_samples(), y)
    assert meta.get_global_field("core:sample_rate") == RATE
    assert meta.get_captures()[0]["core:frequency"] == CENTER
    thin = measure.agc(x, loop_bw=0.01, trace_decim=5)
    np.testing.assert_array_equal(thin.gain_db, r.gain_db[4::5])


def test_agc_resumes_exactly(rng):
    x = (rng.standard_normal(40_000) + 1j * rng.standard_normal(40_000)).astype(np.complex64)
    whole = measure.AgcAccumulator(loop_bw=0.02)
    whole.push(x)
    first = measure.AgcAccumulator(loop_bw=0.02)
    first.push(x[:9_999])
    resumed = measure.AgcAccumulator(loop_bw=0.02)
    resumed.set_state(first.get_state())
    resumed.push(x[9_999:])
    assert resumed.result().to_dict() == whole.result().to_dict()


# -- a recording on disk -------------------------------------------------------------------------


def test_sigmf_ci16_recording_is_measured_in_absolute_hz(rng, tmp_path):
    sigmf = pytest.importorskip("sigmf")
    io = pytest.importorskip("kvaro.io")
    n, rate, center, offset = 300_000, 2.4e6, 433.92e6, 312_500.0  # the tone: 434.2325 MHz
    t = np.arange(n)
    x = 0.4 * np.exp(2j * np.pi * offset / rate * t) + 0.002 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    iq = np.empty(2 * n, np.int16)
    iq[0::2], iq[1::2] = np.round(x.real * 32767), np.round(x.imag * 32767)
    data = tmp_path / "tone.sigmf-data"
    iq.tofile(data)
    meta = sigmf.SigMFFile(data_file=str(data), global_info={"core:datatype": "ci16_le", "core:sample_rate": rate})
    meta.add_capture(0, metadata={"core:frequency": center})
    meta.tofile(str(tmp_path / "tone.sigmf-meta"))

    with io.open(str(tmp_path / "tone.sigmf-meta")) as rec:
        s = measure.spectrum(rec, nfft=4096)
        split = measure.spectrum(rec, nfft=4096, workers=3)  # runs of frames read by three threads
    assert (split.frames, split.samples_unused) == (s.frames, s.samples_unused)
    np.testing.assert_allclose(split.dbfs, s.dbfs, atol=1e-4)
    ((peak_hz, _),) = s.peaks(1)
    assert abs(peak_hz - (center + offset)) <= rate / 4096
    assert s.freqs[2048] == center
    samples = iq.astype(np.float64).view(np.complex128) / 32768  # the same samples, independently scaled
    f, p = signal.welch(
        samples,
        fs=rate,
        window=_window("hann", 4096),
        nperseg=4096,
        noverlap=2048,
        detrend=False,
        return_onesided=False,
        scaling="spectrum",
    )
    np.testing.assert_allclose(s.dbfs, 10 * np.log10(np.fft.fftshift(p)), atol=0.05)
    np.testing.assert_allclose(s.freqs, np.fft.fftshift(f) + center)


# -- presentation ------------------------------------------------------------------------------


def test_every_result_plots_and_says_what_to_install_without_matplotlib(rng, monkeypatch):
    import sys

    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kvaro import prbs

    x = tone_in_noise(rng, 20_000, 0.1)
    rx, _ = received(rng, prbs.symbols("PRBS-9", 4, 6000), 4, 0, 6.0, 5000)
    results = [
        measure.spectrum(x, nfft=256),
        measure.spectrogram(x, nfft=256),
        measure.detect(x, x[100:164].copy(), 5.0),
        measure.ber(rx, "PRBS-9"),
        measure.agc(x),
    ]
    for r in results:
        fig, ax = plt.subplots()
        assert r.plot(ax) is ax
        plt.close(fig)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r'pip install "kvaro\[plot\]"'):
        results[0].plot()


@pytest.mark.parametrize("workers", [1, 3])
def test_progress_bar_goes_to_stderr(rng, capsys, workers):
    x = tone_in_noise(rng, 50_000, 0.1)
    measure.spectrum(x, nfft=256, progress=True, workers=workers)
    out, err = capsys.readouterr()
    assert out == "" and "50.0k/50.0k" in err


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
        first.result(_parts(rng, rx, "PRBS-7", [0, 5_000, 10_000])[1])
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
