"""kvaro.measure.spectrum against scipy.signal.welch and the PSD type: levels, holds, chunk
independence, resumption and the parts measured on threads."""

import importlib

import numpy as np
import pytest
from conftest import random_chunks, tone_in_noise, window_values
from scipy import signal

from kvaro import measure
from kvaro.spectral import PSD

RATE = 2.0e6
CENTER = 915.0e6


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
        fs=RATE,
        window=window_values(window, nfft),
        nperseg=nfft,
        noverlap=nfft - s.hop,
        detrend=False,
        return_onesided=False,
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
    w = window_values("hann", nfft)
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
@pytest.mark.threads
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


@pytest.mark.threads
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


@pytest.mark.parametrize(
    "total, workers, threads",
    [
        (0, 8, 1),
        ((1 << 21) - 1, 8, 1),  # shorter than one part: one pass
        (1 << 22, 8, 2),
        (5 << 21, 4, 4),  # as many as offered when the recording has runs enough
        (1 << 30, 1, 1),
    ],
)
def test_useful_threads_are_one_per_run_of_min_part_samples_at_most(total, workers, threads):
    from kvaro.measure.spectrum import MIN_PART, useful_threads

    assert MIN_PART == 1 << 21
    assert useful_threads(total, workers) == threads


def test_useful_threads_offered_as_zero_are_the_cpus(monkeypatch):
    module = importlib.import_module("kvaro.measure.spectrum")  # the module, not the function

    monkeypatch.setattr(module.os, "cpu_count", lambda: 6)
    assert module.useful_threads(1 << 30, 0) == 6
    assert module.useful_threads(3 << 21, -1) == 3
