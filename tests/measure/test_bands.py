"""Band power, channel power and ACP against the powers the test builds the signal with: tones
of known amplitude, white noise of known variance, and noise shaped into channels in the
frequency domain (its power per channel read off its own FFT by Parseval)."""

import math

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import measure
from kvaro.measure import bands

RATE, CENTER, N = 1.0e6, 100.0e6, 1 << 19
SIGMA = 1e-3  # white noise, complex standard deviation


def db(p):
    return 10 * math.log10(p)


@pytest.fixture(scope="module")
def tone_in_noise():
    """A tone of amplitude 0.1 between bins at +123.4 kHz in white noise of variance SIGMA**2."""
    rng = np.random.default_rng(7)
    t = np.arange(N)
    x = 0.1 * np.exp(2j * np.pi * 123.4e3 / RATE * t) + SIGMA * complex_noise(rng, N) / math.sqrt(2)
    return measure.spectrum(x.astype(np.complex64), nfft=2048, window="blackman-harris", rate=RATE, center=CENTER)


@pytest.mark.parametrize(
    "lo, hi, power",
    [
        (110e3, 140e3, 0.01 + SIGMA**2 * 30e3 / RATE),  # the tone and the noise beside it
        (-300e3, -100e3, SIGMA**2 * 200e3 / RATE),  # noise alone: its share of the band
        (-300.1e3, -288.05e3, SIGMA**2 * 12.05e3 / RATE),  # edges inside bins (24.68 bins wide)
        (-500e3, 500e3, 0.01 + SIGMA**2),  # everything, both ends of the spectrum
    ],
)
def test_band_power_is_the_power_put_in_the_band(tone_in_noise, lo, hi, power):
    sp = tone_in_noise
    b = sp.summary(bands=[(CENTER + lo, CENTER + hi)]).bands[0]
    assert b.power_dbfs == pytest.approx(db(power), abs=0.15)
    noise = SIGMA**2 * (hi - lo) / RATE  # the floor is the noise's: it fills most bins
    assert b.noise_dbfs == pytest.approx(db(noise), abs=0.15)
    assert b.snr_db == pytest.approx(db(power / noise), abs=0.2)
    assert b.to_dict()["bw_hz"] == pytest.approx(hi - lo)


def test_partial_edge_bins_make_band_power_add_up_and_move_smoothly(tone_in_noise):
    sp = tone_in_noise
    edges = CENTER + np.array([-300e3, -287.3e3, -250.01e3, -100.5e3])
    lin = [bands.integrated_power(sp, a, b) for a, b in zip(edges[:-1], edges[1:], strict=True)]
    assert sum(lin) == pytest.approx(bands.integrated_power(sp, edges[0], edges[-1]), rel=1e-12)
    # A tenth of a bin more band: a tenth of that bin's power more, not a whole bin or none.
    df = RATE / sp.nfft
    k = int(np.argmin(np.abs(sp.freqs - (edges[-1] + df / 2))))
    grow = bands.integrated_power(sp, edges[0], sp.freqs[k] - df / 2 + df / 10) - bands.integrated_power(
        sp, edges[0], sp.freqs[k] - df / 2
    )
    assert grow == pytest.approx(sp.power[k] / sp.enbw_bins / 10, rel=1e-9)


@pytest.fixture(scope="module")
def channels():
    """Noise shaped in the frequency domain: a channel of 200 kHz at the centre, its upper
    neighbour at +250 kHz 30 dB down, the lower one empty; white noise under all of it. The
    powers in each channel, by Parseval over the shaped spectrum."""
    rng = np.random.default_rng(3)
    spec = complex_noise(rng, N) / math.sqrt(2 * N)
    f = np.fft.fftfreq(N, 1 / RATE)
    gain = np.where(np.abs(f) < 100e3, 1.0, 0.0) + np.where(np.abs(f - 250e3) < 100e3, 10 ** (-30 / 20), 0.0)
    shaped = spec * gain * math.sqrt(N) * 0.1
    x = np.fft.ifft(shaped) * N / math.sqrt(N)
    white = SIGMA * complex_noise(rng, N) / math.sqrt(2)

    def power_in(lo, hi):
        sel = (f >= lo) & (f < hi)
        return float(np.sum(np.abs(np.fft.fft(x)[sel]) ** 2) / N**2) + SIGMA**2 * (hi - lo) / RATE

    sp = measure.spectrum((x + white).astype(np.complex64), nfft=4096, window="blackman-harris", rate=RATE)
    return sp, power_in


def test_channel_power_and_acp_are_the_powers_in_the_channels(channels):
    sp, power_in = channels
    (c,) = sp.summary(channels=[(0.0, 200e3)], adjacent=[250e3]).channels
    main = power_in(-100e3, 100e3)
    assert c.power_dbfs == pytest.approx(db(main), abs=0.1)
    (a,) = c.adjacent
    assert a.upper_dbc == pytest.approx(db(power_in(150e3, 350e3) / main), abs=0.2)
    assert a.lower_dbc == pytest.approx(db(power_in(-350e3, -150e3) / main), abs=0.5)  # the white noise alone
    d = c.to_dict(dbm_offset_db=-30.0)
    assert d["reference_bw_hz"] == 200e3
    assert d["power_dbm"] == pytest.approx(c.power_dbfs - 30.0)
    assert d["adjacent"][0]["upper_power_dbm"] == pytest.approx(a.upper_dbfs - 30.0)


@pytest.mark.parametrize(
    "values, center, rule, want",
    [
        ([-250e3, -100e3], CENTER, "auto", [CENTER - 250e3, CENTER - 100e3]),
        ([99.8e6, 99.9e6], CENTER, "auto", [99.8e6, 99.9e6]),
        ([-250e3, -100e3], None, "auto", [-250e3, -100e3]),
        ([100e3, 200e3], 150e3, "offset", [250e3, 350e3]),
        ([100e3, 200e3], 150e3, "absolute", [100e3, 200e3]),
        ([100e3, 200e3], 0.0, "auto", [100e3, 200e3]),
    ],
)
def test_place_reads_offsets_and_absolute_frequencies(values, center, rule, want):
    assert bands.place(values, RATE, center, rule) == pytest.approx(want)


@pytest.mark.parametrize(
    "values, center, rule, message",
    [
        ([100e3, 200e3], 150e3, "auto", "fit both"),  # AmbiguousFrequencies, a ValueError
        ([600e3, 700e3], CENTER, "auto", "outside"),
        ([99.8e6, 99.9e6], None, "absolute", "centre frequency"),
        ([99.8e6, 101e6], CENTER, "absolute", "outside"),
    ],
)
def test_place_refuses_what_reads_two_ways_or_none(values, center, rule, message):
    with pytest.raises(ValueError, match=message):
        bands.place(values, RATE, center, rule)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(bands=[(CENTER + 400e3, CENTER + 600e3)]), "outside the spectrum"),
        (dict(bands=[(CENTER + 2e3, CENTER + 1e3)]), "low edge"),
        (dict(channels=[(CENTER, 200e3)], adjacent=[450e3]), "outside the spectrum"),
        (dict(channels=[(CENTER, 200e3)], adjacent=[-250e3]), "> 0 Hz"),
    ],
)
def test_bands_beyond_the_spectrum_are_refused(tone_in_noise, kwargs, message):
    with pytest.raises(ValueError, match=message):
        tone_in_noise.summary(**kwargs)
