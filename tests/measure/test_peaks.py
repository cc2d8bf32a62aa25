"""Peaks by prominence against scipy.signal.find_peaks and peak_prominences, the peak table of
a spectrum with a noise-like band and tones, and each peak's SNR per bin and per Hz against the
tone and noise the test builds."""

import math

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import measure
from kvaro.measure import peaks

signal = pytest.importorskip("scipy.signal")

RATE, N = 1.0e6, 1 << 19


def traces():
    rng = np.random.default_rng(11)
    yield rng.standard_normal(500).cumsum()  # a random walk: peaks inside peaks
    yield np.round(rng.standard_normal(400) * 2) / 2  # plateaus of every width, at the ends too
    yield np.array([0.0, 1.0, 1.0, 0.0, 2.0, 2.0, 2.0, 2.0, 1.0, 3.0])
    yield np.array([5.0, 5.0, 5.0])
    yield 10 * np.log10(np.abs(np.fft.fft(complex_noise(rng, 1024))) ** 2)


@pytest.mark.parametrize("x", list(traces()))
def test_maxima_and_prominences_are_scipys(x):
    at = peaks.local_maxima(x)
    want, _ = signal.find_peaks(x)
    np.testing.assert_array_equal(at, want)
    np.testing.assert_allclose(peaks.prominences(x, at), signal.peak_prominences(x, want)[0], rtol=0, atol=1e-12)


@pytest.fixture(scope="module")
def band_and_tones():
    """A flat noise-like band 300 kHz wide 30 dB over the floor, and two tones beside it."""
    rng = np.random.default_rng(2)
    f = np.fft.fftfreq(N, 1 / RATE)
    shaped = complex_noise(rng, N) * (np.abs(f + 50e3) < 150e3)
    x = np.fft.ifft(shaped) * math.sqrt(N) * 10 ** (-30 / 20) * math.sqrt(RATE / 300e3)
    t = np.arange(N)
    x += 0.1 * np.exp(2j * np.pi * 250e3 / RATE * t) + 0.01 * np.exp(2j * np.pi * 380.3e3 / RATE * t)
    x += 1e-3 * complex_noise(rng, N) / math.sqrt(2)
    return x.astype(np.complex64)


def test_the_peak_table_lists_what_stands_out_not_the_bands_ripple(band_and_tones):
    sp = measure.spectrum(band_and_tones, nfft=4096, rate=RATE)
    s = sp.summary(peaks=5, min_snr_db=10.0, min_prominence_db=6.0)
    floor = s.noise_floor_dbfs
    at, props = signal.find_peaks(sp.dbfs, height=floor + 10.0, prominence=6.0)
    top = at[np.argsort(-sp.dbfs[at], kind="stable")][:5]
    assert [p["freq_hz"] for p in s.peaks] == pytest.approx(sp.freqs[top], abs=RATE / sp.nfft)
    prom = dict(zip(at, props["prominences"], strict=True))
    assert [p["prominence_db"] for p in s.peaks] == pytest.approx([prom[k] for k in top])
    in_band = [p for p in s.peaks if -200e3 <= p["freq_hz"] <= 100e3]
    assert [round(p["freq_hz"], -3) for p in s.peaks if p not in in_band] == [250e3, 380e3]
    assert len(in_band) <= 1  # the band's highest point, not its ripple
    # Every local maximum over the floor would have listed the ripple.
    ripple = [f for f, _ in sp.peaks(5, floor + 10.0) if -200e3 <= f <= 100e3]
    assert len(ripple) >= 2


@pytest.mark.parametrize("nfft", [1024, 16384])
def test_a_tones_snr_per_hz_does_not_move_with_nfft_and_per_bin_says_its_rbw(nfft):
    rng = np.random.default_rng(4)
    sigma = 1e-3
    x = 0.1 * np.exp(2j * np.pi * 0.123 * np.arange(N)) + sigma * complex_noise(rng, N) / math.sqrt(2)
    sp = measure.spectrum(x.astype(np.complex64), nfft=nfft, window="blackman-harris", rate=RATE)
    (p,) = sp.summary(peaks=1).peaks
    c_n0 = 10 * math.log10(0.1**2 / (sigma**2 / RATE))  # tone power over the noise density
    assert p["snr_db_hz"] == pytest.approx(c_n0, abs=0.6)  # the peak bin's scalloping, at most
    assert p["snr_per_bin_db"] == pytest.approx(p["snr_db_hz"] - 10 * math.log10(sp.rbw))
    assert p["snr_db"] == p["snr_per_bin_db"]
