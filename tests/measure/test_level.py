"""kvaro.measure.level against numpy: per-interval power of the samples, band power from a plain
FFT of each interval, the noise density of white noise of known variance."""

import math

import numpy as np
import pytest

from kvaro.measure.level import LevelAccumulator, level

RATE = 1.0e6
EVERY = 50_000
SIGMA2 = 1e-4  # noise variance: -100 dBFS/Hz at 1 MHz


def noise(rng, n, var=SIGMA2):
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * math.sqrt(var / 2)


def tone(n, f, amplitude, start=0):
    x = np.zeros(n, complex)
    t = np.arange(start, n)
    x[start:] = amplitude * np.exp(2j * np.pi * f / RATE * t)
    return x


@pytest.fixture
def stepped(rng):
    """Noise, and a tone at 100 kHz of -20 dBFS switched on at the start of the third interval;
    310k samples: six whole intervals and a short seventh."""
    n = 310_000
    return (noise(rng, n) + tone(n, 100e3, 0.1, start=2 * EVERY)).astype(np.complex64)


def intervals(x):
    return [x[i : i + EVERY].astype(np.complex128) for i in range(0, x.size, EVERY)]


@pytest.mark.parametrize("chunk", [None, 777, 65_536])
def test_whole_band_power_is_each_intervals_mean_power(stepped, chunk):
    source = stepped if chunk is None else [stepped[i : i + chunk] for i in range(0, stepped.size, chunk)]
    r = level(source, EVERY, rate=RATE)
    want = [10 * np.log10(np.mean(np.abs(seg) ** 2)) for seg in intervals(stepped)]
    np.testing.assert_allclose(r.power_dbfs, want, atol=1e-6)
    np.testing.assert_array_equal(r.samples, [EVERY] * 6 + [10_000])
    np.testing.assert_allclose(r.time_s, np.arange(7) * EVERY / RATE)
    assert r.samples_seen == stepped.size and r.samples_unused == 0


def test_band_power_follows_a_plain_fft_of_each_interval(stepped):
    r = level(stepped, EVERY, band=(90e3, 110e3), rate=RATE)
    lo, hi = r.band_edges
    assert (lo, hi) == (90e3, 110e3)  # bins the band covers in part count by their share
    want = []
    for seg in intervals(stepped):
        f = np.fft.fftfreq(seg.size, 1 / RATE)
        spectrum = np.abs(np.fft.fft(seg)) ** 2 / seg.size**2  # Parseval: sums to the mean power
        want.append(10 * np.log10(np.sum(spectrum[(f >= lo) & (f < hi)])))
    # With the tone: its level; before it: the noise in the band, to the scatter of the estimates.
    np.testing.assert_allclose(r.power_dbfs[2:], want[2:], atol=0.05)
    np.testing.assert_allclose(r.power_dbfs[:2], want[:2], atol=0.6)
    # A frame across the switch-on is left out: the second interval holds no trace of the tone.
    assert r.power_dbfs[1] < 10 * np.log10(SIGMA2 * (hi - lo) / RATE) + 0.6


@pytest.mark.parametrize("nfft, window", [(256, "hann"), (1024, "hann"), (4096, "blackman-harris")])
def test_noise_floor_is_the_noise_density_whatever_the_transform(rng, nfft, window):
    x = noise(rng, 8 * 40_960).astype(np.complex64)
    r = level(x, 40_960, nfft=nfft, window=window, rate=RATE)
    density = 10 * np.log10(SIGMA2 / RATE)
    np.testing.assert_allclose(r.noise_floor_dbfs_per_hz, density, atol=0.35)
    # The whole band: the noise in it is all of it, and there is no signal above it.
    np.testing.assert_allclose(r.noise_dbfs, 10 * np.log10(SIGMA2), atol=0.35)
    np.testing.assert_allclose(r.snr_db, 0.0, atol=0.35)  # (S + N) / N of noise alone


def test_snr_is_the_tone_over_the_noise_in_the_band(stepped):
    r = level(stepped, EVERY, band=(90e3, 110e3), rate=RATE)
    lo, hi = r.band_edges
    noise = SIGMA2 * (hi - lo) / RATE
    np.testing.assert_allclose(r.snr_db[2:], 10 * np.log10((0.1**2 + noise) / noise), atol=0.4)
    np.testing.assert_allclose(r.snr_db[:2], 0.0, atol=0.6)  # noise alone: (S + N) / N about 1


def test_absolute_band_with_a_centre_and_the_tail_without_a_frame(rng):
    x = (noise(rng, 2 * EVERY + 1500) + tone(2 * EVERY + 1500, -200e3, 0.3)).astype(np.complex64)
    r = level(x, EVERY, band=(433.7e6, 433.8e6), rate=RATE, center=433.92e6)
    assert np.all(r.power_dbfs > 10 * np.log10(0.09) - 0.1)  # the tone at 433.72 MHz
    assert r.time_s.size == 3 and r.samples[-1] == 1500  # 1500 samples: one frame of 1024
    r = level(x[: 2 * EVERY + 1000], EVERY, rate=RATE)
    assert r.time_s.size == 2 and r.samples_unused == 1000  # fewer than a frame: said, not measured


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"every": 2000}, "too short for frames of nfft 1024.*at most 512"),
        ({"every": EVERY, "band": (400e3, 600e3)}, "reaches outside the spectrum's"),
        ({"every": EVERY, "nfft": 1000}, "power of two"),
    ],
)
def test_arguments_it_refuses(kwargs, match):
    with pytest.raises(ValueError, match=match):
        LevelAccumulator(rate=RATE, **kwargs)


def test_a_restored_state_carries_on_exactly(stepped):
    whole = LevelAccumulator(EVERY, band=(90e3, 110e3), rate=RATE)
    whole.push(stepped)
    first = LevelAccumulator(EVERY, band=(90e3, 110e3), rate=RATE)
    first.push(stepped[:123_457])
    second = LevelAccumulator(EVERY, band=(90e3, 110e3), rate=RATE)
    second.set_state(first.get_state())
    second.push(stepped[123_457:])
    a, b = whole.result(), second.result()
    np.testing.assert_array_equal(a.power_dbfs, b.power_dbfs)
    np.testing.assert_array_equal(a.noise_dbfs, b.noise_dbfs)
    np.testing.assert_array_equal(a.frames, b.frames)
    with pytest.raises(ValueError, match="built with"):
        LevelAccumulator(EVERY, rate=RATE).set_state(first.get_state())
