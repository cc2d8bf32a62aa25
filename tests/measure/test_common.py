"""What every measurement shares: the input rule, states that refuse another accumulator,
JSON-ready results, figures, the progress bar, and a SigMF recording measured in absolute Hz."""

import json

import numpy as np
import pytest
from conftest import received, tone_in_noise, window_values
from scipy import signal

from kvaro import measure

RATE = 2.0e6
CENTER = 915.0e6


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


# -- a recording on disk -------------------------------------------------------------------------


@pytest.mark.threads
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
        window=window_values("hann", 4096),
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


@pytest.mark.threads
@pytest.mark.parametrize("workers", [1, 3])
def test_progress_bar_goes_to_stderr(rng, capsys, workers):
    x = tone_in_noise(rng, 50_000, 0.1)
    measure.spectrum(x, nfft=256, progress=True, workers=workers)
    out, err = capsys.readouterr()
    assert out == "" and "50.0k/50.0k" in err
