"""Unknown bursts by energy: bursts planted by numpy at known samples, bands and levels are found
within the resolution of a time step and a few bins; noise alone gives none; hysteresis, the
shortest length and the gap that joins pieces do what they say."""

import numpy as np
import pytest
from conftest import random_chunks

from kvaro import measure

RATE, CENTER = 1.0e6, 2.4e9
NOISE = 1e-4  # complex noise power, per sample
NFFT, HOP, AVERAGE = 1024, 512, 2
SPAN = (AVERAGE - 1) * HOP + NFFT  # samples one time step is measured over
BIN = RATE / NFFT


def noise(rng, n):
    return ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(NOISE / 2)).astype(np.complex64)


def band_noise(rng, n, bw):
    """Complex noise of unit power, flat over |f| < bw/2 (cut in the FFT domain)."""
    w = np.fft.fft(rng.standard_normal(n) + 1j * rng.standard_normal(n))
    w[np.abs(np.fft.fftfreq(n, 1 / RATE)) > bw / 2] = 0
    s = np.fft.ifft(w)
    return s / np.sqrt(np.mean(np.abs(s) ** 2))


def plant(x, rng, start, stop, freq, bw, snr_db):
    """Add a burst over [start, stop) of bandwidth bw at freq whose SNR in its band is snr_db;
    returns its power per sample."""
    n = stop - start
    power = NOISE * (bw / RATE) * 10 ** (snr_db / 10)
    t = np.arange(start, stop)
    x[start:stop] += (np.sqrt(power) * band_noise(rng, n, bw) * np.exp(2j * np.pi * freq * t / RATE)).astype(
        np.complex64
    )
    return power


PLANTED = [  # start, stop, offset from the centre, bandwidth, SNR in the band
    (100_000, 150_000, 100e3, 20e3, 20.0),
    (300_000, 312_000, -200e3, 50e3, 15.0),
    (700_000, 900_000, 300e3, 5e3, 25.0),
    (700_000, 760_000, -350e3, 100e3, 18.0),  # beside the one before, at the same time
]


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(7)
    x = noise(rng, 1_200_000)
    powers = [plant(x, rng, *p) for p in PLANTED]
    return x, powers


def test_planted_bursts_are_found_with_their_extent_levels_and_snr(planted):
    x, powers = planted
    r = measure.energy(x, nfft=NFFT, average=AVERAGE, rate=RATE, center=CENTER)
    assert len(r.bursts) == len(PLANTED)
    by_freq = np.argsort([p[2] for p in PLANTED])
    found = sorted(r.bursts, key=lambda b: b.freq_lower)
    for i, b in zip(by_freq, found, strict=True):
        (start, stop, freq, bw, _), power = PLANTED[i], powers[i]
        assert abs(b.sample_start - start) <= SPAN and abs(b.sample_stop - stop) <= SPAN
        assert b.time_start == pytest.approx(b.sample_start / RATE) and b.duration == pytest.approx(
            (b.sample_stop - b.sample_start) / RATE
        )
        # Edges: the planted band, widened by at most the window's main lobe (a few bins).
        lo, hi = CENTER + freq - bw / 2, CENTER + freq + bw / 2
        assert lo - 4 * BIN <= b.freq_lower <= lo + BIN and hi - BIN <= b.freq_upper <= hi + 4 * BIN
        # Levels over the cells it occupies: the planted power and the noise across its band.
        in_band = NOISE * (b.freq_upper - b.freq_lower) / RATE
        assert b.snr == pytest.approx(10 * np.log10(power / in_band), abs=1.0)
        assert b.mean_power == pytest.approx(10 * np.log10(power + in_band), abs=1.0)
        assert b.mean_power <= b.peak_power <= b.mean_power + 6.0  # one step of a noise-like burst
    assert r.rejected_short == 0 and r.rows_not_finite == 0


def test_the_bursts_do_not_depend_on_how_the_stream_is_cut(planted, rng):
    x, _ = planted
    whole = measure.energy(x, rate=RATE, center=CENTER)
    cut = measure.energy(random_chunks(rng, x), rate=RATE, center=CENTER)
    assert cut.bursts == whole.bursts and cut.to_dict() == whole.to_dict()


@pytest.mark.parametrize("nfft, average, seed", [(1024, 2, 1), (256, 1, 2), (4096, 4, 3)])
def test_noise_alone_gives_no_burst(nfft, average, seed):
    rng = np.random.default_rng(seed)
    r = measure.energy(noise(rng, 2_000_000), nfft=nfft, average=average, rate=RATE)
    assert r.bursts == [] and r.rows > 0


def test_a_floor_that_is_not_flat_and_a_steady_carrier_are_not_bursts(rng):
    # The floor of each bin is its own: a band edge 15 dB down and a carrier present from the start.
    n = 1_000_000
    spectrum = np.fft.fft(noise(rng, n))
    f = np.fft.fftfreq(n, 1 / RATE)
    spectrum[np.abs(f) > 0.4 * RATE] *= 10 ** (-15 / 20)
    x = np.fft.ifft(spectrum).astype(np.complex64)
    x += (0.1 * np.exp(2j * np.pi * 123e3 * np.arange(n) / RATE)).astype(np.complex64)
    power = plant(x, rng, 500_000, 540_000, -420e3, 20e3, 20.0)  # in the lower band edge
    r = measure.energy(x, rate=RATE)
    assert len(r.bursts) == 1 and power > 0
    b = r.bursts[0]
    # 35 dB over that edge's floor: the abrupt start and stop splatter a few bins more.
    assert abs(b.sample_start - 500_000) <= SPAN and -430e3 - 6 * BIN <= b.freq_lower < b.freq_upper <= -410e3 + 6 * BIN


@pytest.mark.parametrize(
    "off_db, stop",
    [
        (5.0, 400_000),  # the weaker second half (7 dB over the floor) holds the burst
        (12.0, 300_000),  # without hysteresis it ends where the level drops below the start threshold
    ],
)
def test_hysteresis_holds_a_burst_between_the_thresholds(rng, off_db, stop):
    x = noise(rng, 600_000)
    plant(x, rng, 200_000, 300_000, 0.0, 50e3, 16.0)
    plant(x, rng, 300_000, 400_000, 0.0, 50e3, 6.0)
    # Steps of 8 frames: a cell of the weaker half lies within about 2 dB of its mean.
    r = measure.energy(x, rate=RATE, average=8, on_db=12.0, off_db=off_db, min_gap=0.003)
    span = 7 * HOP + NFFT
    longest = max(r.bursts, key=lambda b: b.duration)
    assert abs(longest.sample_start - 200_000) <= span and abs(longest.sample_stop - stop) <= span


@pytest.mark.parametrize(
    "min_length, min_gap, count, short",
    [
        (0.0, 0.0, 3, 0),  # a short one and two pieces of a gapped one
        (0.008, 0.0, 2, 1),  # the 3 ms burst is too short
        (0.0, 0.006, 2, 0),  # a 5 ms gap joins the pieces
        (0.008, 0.006, 1, 1),
    ],
)
def test_shortest_length_and_joining_gap(rng, min_length, min_gap, count, short):
    x = noise(rng, 400_000)
    plant(x, rng, 50_000, 53_000, 100e3, 50e3, 20.0)  # 3 ms
    plant(x, rng, 150_000, 200_000, -100e3, 50e3, 20.0)
    plant(x, rng, 205_000, 250_000, -100e3, 50e3, 20.0)  # after a 5 ms gap
    r = measure.energy(x, rate=RATE, min_length=min_length, min_gap=min_gap)
    assert len(r.bursts) == count and r.rejected_short == short
    assert r.to_dict()["min_length_s"] >= min_length and r.to_dict()["min_gap_s"] >= min_gap


def test_samples_that_are_not_finite_are_counted_not_hidden(rng):
    x = noise(rng, 300_000)
    x[100_000:110_000] = np.nan
    plant(x, rng, 200_000, 220_000, 0.0, 50e3, 20.0)
    r = measure.energy(x, rate=RATE)
    assert len(r.bursts) == 1 and r.rows_not_finite >= 10_000 // (AVERAGE * HOP)


def test_annotations_carry_the_edges_in_absolute_hz_or_say_they_are_offsets(planted):
    x, _ = planted
    for center in (CENTER, None):
        r = measure.energy(x[:400_000], rate=RATE, center=center)
        for a, b in zip(r.annotations("b"), r.bursts, strict=True):
            assert a["core:sample_start"] == b.sample_start and a["core:sample_count"] == b.sample_stop - b.sample_start
            assert a["core:label"] == "b" and a["kvaro:snr_db"] == b.snr
            if center is None:
                assert "core:freq_lower_edge" not in a and a["kvaro:freq_lower_offset_hz"] == b.freq_lower
            else:
                assert (a["core:freq_lower_edge"], a["core:freq_upper_edge"]) == (b.freq_lower, b.freq_upper)


@pytest.mark.parametrize(
    "kwargs, words",
    [
        ({"on_db": 6.0, "off_db": 9.0}, "must not exceed"),
        ({"nfft": 100}, "power of two"),
        ({"min_length": -1.0}, ">= 0"),
        ({"average": 0}, ">= 1"),
    ],
)
def test_settings_that_cannot_work_are_refused(kwargs, words):
    with pytest.raises(ValueError, match=words):
        measure.EnergyAccumulator(**kwargs)
