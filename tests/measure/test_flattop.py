"""The flat-top window: its values against scipy.signal.windows.flattop, the spectrum against
scipy.signal.welch with that window, and a tone's level read at its peak bin wherever the tone
falls between bins."""

import math

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import measure
from kvaro.measure._frames import flattop_window

signal = pytest.importorskip("scipy.signal")

RATE = 1.0e6


@pytest.mark.parametrize("n", [1, 2, 8, 1023, 4096])
def test_window_is_scipys_flattop(n):
    np.testing.assert_allclose(flattop_window(n), signal.windows.flattop(n, sym=True), rtol=0, atol=2e-7)


@pytest.mark.parametrize("overlap", [0.0, 0.5, 0.3])  # one estimator, two lanes, strided frames
def test_spectrum_is_welch_with_the_flat_top(overlap):
    rng = np.random.default_rng(8)
    n, nfft = 40_000, 256
    x = (complex_noise(rng, n) * 0.1 + 0.3 * np.exp(2j * np.pi * 0.1234 * np.arange(n))).astype(np.complex64)
    sp = measure.spectrum(x, nfft=nfft, window="flattop", overlap=overlap, rate=RATE)
    w = signal.windows.flattop(nfft, sym=True)
    _, p = signal.welch(
        x.astype(np.complex128),
        fs=RATE,
        window=w,
        nperseg=nfft,
        noverlap=nfft - sp.hop,
        detrend=False,
        return_onesided=False,
        scaling="spectrum",
    )
    np.testing.assert_allclose(sp.power, np.fft.fftshift(p), rtol=2e-5)
    assert sp.rbw == pytest.approx(RATE * np.sum(w**2) / np.sum(w) ** 2, rel=1e-6)


@pytest.mark.parametrize("offset_bins", [0.0, 0.25, 0.5])
def test_a_tone_reads_its_amplitude_at_the_peak_bin_between_bins(offset_bins):
    nfft, a = 4096, 0.25
    f = (300 + offset_bins) / nfft
    x = (a * np.exp(2j * np.pi * f * np.arange(1 << 17))).astype(np.complex64)
    flat = measure.spectrum(x, nfft=nfft, window="flattop", rate=RATE)
    assert float(np.max(flat.dbfs)) == pytest.approx(20 * math.log10(a), abs=0.02)
    assert flat.summary(measure_tone=True).tone.level_dbfs == pytest.approx(20 * math.log10(a), abs=0.01)
    hann = measure.spectrum(x, nfft=nfft, window="hann", rate=RATE)
    if offset_bins == 0.5:  # Hann's scalloping: the reason for the flat top
        assert float(np.max(hann.dbfs)) < 20 * math.log10(a) - 1.0


def test_state_of_a_flat_top_spectrum_resumes_as_one_pass():
    rng = np.random.default_rng(9)
    x = (complex_noise(rng, 30_000) * 0.1).astype(np.complex64)
    one = measure.SpectrumAccumulator(nfft=512, window="flattop")
    one.push(x)
    first = measure.SpectrumAccumulator(nfft=512, window="flattop")
    first.push(x[:12_345])
    resumed = measure.SpectrumAccumulator(nfft=512, window="flattop")
    resumed.set_state(first.get_state())
    resumed.push(x[12_345:])
    np.testing.assert_array_equal(resumed.result().dbfs, one.result().dbfs)
    with pytest.raises(ValueError):
        resumed.set_state(measure.SpectrumAccumulator(nfft=512, window="hann").get_state())


def test_a_files_flat_top_spectrum_is_the_arrays(tmp_path):
    from kvaro import io

    rng = np.random.default_rng(12)
    n = 1 << 20
    x = 0.3 * np.exp(2j * np.pi * 0.1234 * np.arange(n)) + 0.01 * complex_noise(rng, n)
    iq = np.empty(2 * n, np.int16)
    iq[0::2], iq[1::2] = np.round(x.real * 32767), np.round(x.imag * 32767)
    iq.tofile(tmp_path / "x.ci16")
    with io.open(tmp_path / "x.ci16", format="ci16_le", rate=RATE) as rec:
        samples = rec.read(0, n)
        from_file = [measure.spectrum(rec, nfft=1024, window="flattop", workers=w) for w in (1, 2)]
    want = measure.spectrum(samples, nfft=1024, window="flattop", rate=RATE)
    for sp in from_file:  # the file read and weighted before the PSD, however it is split
        np.testing.assert_allclose(sp.power, want.power, rtol=1e-5)
