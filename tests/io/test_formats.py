"""ci32, the real formats and recordings of several channels: the native conversion against
numpy, files the test writes byte by byte (metadata by the sigmf library), and the one-sided
spectrum of a real signal against scipy."""

import json

import numpy as np
import pytest
from conftest import f32, same_bits, window_values

io = pytest.importorskip("kvaro.io")
measure = pytest.importorskip("kvaro.measure")


def every_value(dtype):
    info = np.iinfo(dtype)
    return np.arange(info.min, info.max + 1).astype(dtype)


def int32_values(rng):
    """The ends, the values about 2**24 where float32 starts to round (ties to even), random."""
    edges = [-(2**31), 2**31 - 1, 0, 1, -1, 2**24 - 1, 2**24, 2**24 + 1, 2**24 + 3, 2**25 + 2, -(2**24) - 1]
    return np.concatenate([edges, rng.integers(-(2**31), 2**31, 5000)]).astype(np.int64)


def float_values(rng):
    return np.concatenate(
        [rng.standard_normal(3000) * 10.0 ** rng.integers(-40, 40, 3000), [0.0, -0.0, np.inf, np.nan]]
    )


def scaled(values, scale, offset=0.0):
    return (values.astype(f32) - f32(offset)) * f32(scale)


# real format -> (stored dtype, values to store, the real parts numpy makes of them)
REAL = {
    "ri8": ("i1", lambda rng: every_value("i1"), lambda v: scaled(v, 1 / 128)),
    "ru8": ("u1", lambda rng: every_value("u1"), lambda v: scaled(v, 1 / 127.5, 127.5)),
    "ri16_le": ("<i2", lambda rng: every_value("<i2"), lambda v: scaled(v.astype("<i2"), 1 / 32768)),
    "ri16_be": (">i2", lambda rng: every_value("<i2"), lambda v: scaled(v.astype("<i2"), 1 / 32768)),
    "ri32_le": ("<i4", int32_values, lambda v: scaled(v.astype("<i4"), 2.0**-31)),
    "ri32_be": (">i4", int32_values, lambda v: scaled(v.astype("<i4"), 2.0**-31)),
    "rf32_le": ("<f4", float_values, lambda v: v.astype("<f4").astype(f32)),
    "rf32_be": (">f4", float_values, lambda v: v.astype("<f4").astype(f32)),
    "rf64_le": ("<f8", float_values, lambda v: v.astype("<f8").astype(f32)),
    "rf64_be": (">f8", float_values, lambda v: v.astype("<f8").astype(f32)),
}


def as_complex(real_parts):
    out = np.zeros(2 * real_parts.size, f32)
    out[0::2] = real_parts
    return out.view(np.complex64)


@pytest.mark.parametrize("fmt, dtype", [("ci32_le", "<i4"), ("ci32_be", ">i4")])
def test_ci32_converts_as_numpy_rounds_int32_to_float32(rng, fmt, dtype):
    values = int32_values(rng)
    values = values[: values.size // 2 * 2]
    raw = values.astype(dtype)
    with np.errstate(over="ignore"):
        expected = scaled(values.astype("<i4"), 2.0**-31).view(np.complex64)
    assert same_bits(io.convert(raw, fmt), expected)
    shifted = np.frombuffer(b"\0" + raw.tobytes(), np.uint8)[1:]  # bytes at an odd address
    assert same_bits(io.convert(shifted, fmt), expected)


@pytest.mark.parametrize("fmt", REAL)
def test_real_formats_give_the_real_part_and_zero_imaginary(rng, fmt):
    dtype, make, expression = REAL[fmt]
    values = make(rng)
    with np.errstate(over="ignore", invalid="ignore"):
        raw = values.astype(dtype)
        expected = as_complex(expression(values))
    assert same_bits(io.convert(raw, fmt), expected)
    assert same_bits(io.convert(raw.tobytes(), fmt), expected)
    assert io.convert(raw[:1], fmt).shape == (1,)  # one value is one sample: no pairs needed


def test_rf64_converts_in_its_own_memory_as_with_separate_buffers(rng):
    # rf64 samples are as long as complex64 ones: converting into the same memory must not
    # read values it has already overwritten.
    values = rng.standard_normal(4096)
    raw = values.astype("<f8")
    expected = as_complex(values.astype(f32))
    assert same_bits(io.convert(raw, "rf64_le", out=raw.view(np.complex64)), expected)


def sigmf_pair(tmp_path, name, datatype, raw, channels=1, rate=1e6, center=None):
    """A SigMF pair of the stored bytes `raw`, its metadata written by the sigmf library."""
    sigmf = pytest.importorskip("sigmf")
    data = tmp_path / f"{name}.sigmf-data"
    data.write_bytes(raw.tobytes())
    info = {"core:datatype": datatype, "core:sample_rate": rate, "core:num_channels": channels}
    meta = sigmf.SigMFFile(data_file=str(data), global_info=info)
    meta.add_capture(0, metadata={} if center is None else {"core:frequency": center})
    meta.tofile(str(tmp_path / name))
    return tmp_path / name


@pytest.mark.parametrize("fmt", ["ci32_le", "ri16_le", "ru8", "rf32_be"])
def test_files_of_the_new_formats_read_in_chunks(tmp_path, rng, fmt):
    stored = {"ci32_le": "<i4", "ri16_le": "<i2", "ru8": "u1", "rf32_be": ">f4"}[fmt]
    values = rng.integers(-100, 100, 140_002) if stored[-2] != "f" else rng.standard_normal(140_002)
    raw = (values + (128 if stored == "u1" else 0)).astype(stored)
    expected = io.convert(raw, fmt)
    with io.open(sigmf_pair(tmp_path, "rec", fmt, raw)) as rec:
        assert (rec.format, rec.is_real, rec.num_samples) == (fmt, fmt[0] == "r", expected.size)
        assert same_bits(np.concatenate([c.copy() for _, c in rec.chunks(50_000, reuse=True)]), expected)


def test_write_sigmf_stores_real_signals_the_sigmf_library_reads_back(tmp_path):
    sigmf = pytest.importorskip("sigmf")
    x = np.array([0.0, 0.5, -0.5, 1.0, -1.0, 0.25], np.float32)
    meta = io.write_sigmf(tmp_path / "real", x, rate=8000.0, datatype="ri16_le")
    handle = sigmf.sigmffile.fromfile(meta)
    assert handle.get_global_field("core:datatype") == "ri16_le"
    theirs = handle.read_samples()
    assert np.array_equal(theirs * 32768, [0, 16384, -16384, 32767, -32768, 8192])
    with io.open(meta) as rec:
        assert rec.is_real and same_bits(rec.read(), theirs.astype(np.complex64))
    with pytest.raises(io.RecordingError, match="imaginary part"):
        io.write_sigmf(tmp_path / "bad", x + 0.1j, rate=8000.0, datatype="rf32_le")
    with pytest.raises(io.RecordingError, match=r"full scale \(\|x\| <= 1\)"):
        io.write_sigmf(tmp_path / "bad", x * 2, rate=8000.0, datatype="ri8")


def interleaved(rng, frames, channels, per_sample, dtype):
    """Frames of `channels` samples (`per_sample` values each) and each channel's values."""
    values = rng.integers(-30000, 30000, frames * channels * per_sample).astype(dtype)
    by_channel = values.reshape(frames, channels, per_sample)
    return values, [by_channel[:, k, :].reshape(-1) for k in range(channels)]


def sigmf_reads(base):
    """The samples as the sigmf library reads them: (frames, channels), scaled to full scale 1."""
    sigmf = pytest.importorskip("sigmf")
    samples = sigmf.sigmffile.fromfile(str(base)).read_samples()
    return samples.reshape(samples.shape[0], -1)


def test_one_channel_of_several_is_read_and_the_others_are_noted(tmp_path, rng):
    # 3 complex channels, 90_001 frames: several read blocks, and a frame that crosses each edge.
    values, channels = interleaved(rng, 90_001, 3, 2, "<i2")
    base = sigmf_pair(tmp_path, "three", "ci16_le", values, channels=3)
    theirs = sigmf_reads(base)
    assert theirs.shape == (90_001, 3)
    assert same_bits(io.convert(channels[2], "ci16_le"), theirs[:, 2].copy())
    with io.open(base) as rec:
        assert (rec.channels, rec.channel, rec.num_samples) == (3, 0, 90_001)
        assert rec.notes == ["3 channels, channel 0 read: --input-channel K (channel=K) reads another"]
        assert same_bits(rec.read(), io.convert(channels[0], "ci16_le"))
    with io.open(base, channel=2) as rec:
        assert rec.notes == [] and rec.to_dict()["channel"] == 2
        assert same_bits(rec.read(12345, 40_000), io.convert(channels[2], "ci16_le")[12345:52345])
    for kwargs, argument, text in [
        ({"channel": 3}, "channel", r"channel 3 does not exist; the recording has 3 channels \(0 to 2\)"),
        ({"channel": 1.5}, "channel", "whole number"),
        ({"iq": True}, "iq", "3 complex channels"),
    ]:
        with pytest.raises(io.RecordingError, match=text) as caught:
            io.open(base, **kwargs)
        assert caught.value.argument == argument


def test_two_real_channels_are_channel_zero_unless_read_as_iq(tmp_path, rng):
    # What sigmf_convert makes of an I/Q WAV: a 2-channel ri16_le recording.
    values, channels = interleaved(rng, 5000, 2, 1, "<i2")
    base = sigmf_pair(tmp_path, "pair", "ri16_le", values, channels=2)
    with io.open(base) as rec:
        assert (rec.format, rec.is_real, rec.channels) == ("ri16_le", True, 2)
        assert "--iq (iq=True) reads channels 0 and 1 as I and Q" in rec.notes[0]
        assert same_bits(rec.read(), io.convert(channels[0], "ri16_le"))
    with io.open(base, iq=True) as rec:
        assert (rec.format, rec.is_real, rec.channels, rec.num_samples) == ("ci16_le", False, 1, 5000)
        assert rec.notes == ["channels 0 and 1 (ri16_le) read as I and Q (ci16_le)"]
        assert same_bits(rec.read(), io.convert(values, "ci16_le"))
    with pytest.raises(io.RecordingError, match="leave channel= out"):
        io.open(base, iq=True, channel=1)


def welch_one_sided(x, rate, nfft, overlap=0.5):
    signal = pytest.importorskip("scipy.signal")
    _, p = signal.welch(
        x.astype(np.float64),
        fs=rate,
        window=window_values("hann", nfft),
        nperseg=nfft,
        noverlap=int(round(overlap * nfft)),
        detrend=False,
        return_onesided=True,
        scaling="spectrum",
    )
    return p


@pytest.mark.parametrize("workers", [1, 3])
def test_a_real_recording_has_a_one_sided_spectrum_where_a_full_scale_sine_reads_0_dbfs(tmp_path, rng, workers):
    rate, nfft, n = 48_000.0, 1024, 1 << 18
    k = 100  # the sine on bin 100: 4687.5 Hz
    t = np.arange(n)
    x = np.cos(2 * np.pi * k / nfft * t) * 0.99 + 1e-3 * rng.standard_normal(n)
    stored = np.round(x * 32767).astype("<i2")
    base = sigmf_pair(tmp_path, "sine", "ri16_le", stored, rate=rate, center=10.7e6)
    expected = welch_one_sided(stored / 32768.0, rate, nfft)
    with io.open(base) as rec:
        sp = measure.spectrum(rec, nfft=nfft, workers=workers)
    assert sp.one_sided and sp.center is None and sp.power.shape == (nfft // 2 + 1,)
    assert np.array_equal(sp.freqs, np.fft.rfftfreq(nfft, 1 / rate))
    np.testing.assert_allclose(sp.power, expected, rtol=1e-4, atol=1e-12)
    np.testing.assert_allclose(sp.dbfs, 10 * np.log10(2 * expected), atol=2e-3)
    assert abs(sp.dbfs[k] - 20 * np.log10(0.99 * 32767 / 32768)) < 0.01  # AES17: a full-scale sine is 0 dBFS
    (f_peak, level), *_ = sp.peaks(1)
    assert f_peak == pytest.approx(k * rate / nfft, abs=1.0) and level == pytest.approx(sp.dbfs[k], abs=0.01)
    # The whole band holds the mean square of the signal, referred to a full-scale sine's 1/2.
    total = np.mean((stored / 32768.0) ** 2)
    assert sp.band_power(0, rate / 2) == pytest.approx(10 * np.log10(total / 0.5), abs=0.05)
    assert sp.occupied_band(0.99)[0] <= k * rate / nfft <= sp.occupied_band(0.99)[1]
    assert sp.occupied_bw(0.99) < 10 * rate / nfft


def test_kvaro_psd_reports_a_real_recording_one_sided(tmp_path, capsys):
    from kvaro.cli import main

    t = np.arange(1 << 16)
    stored = np.round(np.sin(2 * np.pi * 0.125 * t) * 16000).astype("<i2")
    base = sigmf_pair(tmp_path, "sine", "ri16_le", stored, rate=8000.0)
    assert main(["psd", str(base), "--nfft", "256", "--json", "-"]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert doc["recording"]["real"] is True and doc["result"]["one_sided"] is True
    assert doc["result"]["freq_hz"][0] == 0.0 and doc["result"]["freq_hz"][-1] == 4000.0
    assert doc["result"]["peaks"][0]["freq_hz"] == pytest.approx(1000.0, abs=1.0)


def test_the_command_line_chooses_a_channel_and_says_which_it_read(tmp_path, rng):
    import io as stdio

    from kvaro.cli import main

    values, channels = interleaved(rng, 4096, 2, 1, "<i2")
    base = str(sigmf_pair(tmp_path, "pair", "ri16_le", values, channels=2))
    out, err = stdio.StringIO(), stdio.StringIO()
    assert main(["info", base], stdout=out, stderr=err) == 0
    report = out.getvalue()
    assert "ri16_le (real samples: one-sided spectra)" in report and "channels     2 (channel 0 read)" in report
    assert "note         2 channels, channel 0 read" in report and err.getvalue() == ""
    out, err = stdio.StringIO(), stdio.StringIO()
    assert main(["psd", base, "--nfft", "64", "--json", "-"], stdout=out, stderr=err) == 0
    assert "kvaro: note: 2 channels, channel 0 read: --input-channel K (channel=K) reads another" in err.getvalue()
    for extra, expected in [(["--input-channel", "1"], (True, 1, [])), (["--iq"], (False, 0, ["channels 0 and 1"]))]:
        out, err = stdio.StringIO(), stdio.StringIO()
        assert main(["info", base, "--json", "-", *extra], stdout=out, stderr=err) == 0
        rec = json.loads(out.getvalue())["recording"]
        assert (rec["real"], rec["channel"]) == expected[:2]
        assert [n[: len(p)] for n, p in zip(rec["notes"], expected[2], strict=True)] == expected[2]
    err = stdio.StringIO()
    assert main(["info", base, "--input-channel", "2"], stdout=stdio.StringIO(), stderr=err) == 1
    assert "channel 2 does not exist; the recording has 2 channels (0 to 1)" in err.getvalue()


def test_band_channel_and_tone_measurements_refuse_a_real_recordings_one_side(tmp_path, capsys):
    from kvaro.cli import main

    stored = np.round(np.sin(2 * np.pi * 0.125 * np.arange(8192)) * 16000).astype("<i2")
    base = sigmf_pair(tmp_path, "sine", "ri16_le", stored, rate=8000.0)
    for extra in (["--band", "500:1500"], ["--channel", "1000:200"], ["--tone"]):
        assert main(["psd", str(base), "--nfft", "256", *extra]) == 2
        assert "holds real samples (ri16_le), whose spectrum is one-sided" in capsys.readouterr().err
    with io.open(base) as rec:
        sp = measure.spectrum(rec, nfft=256)
    with pytest.raises(ValueError, match="not a real signal's one side"):
        sp.summary(bands=[(500.0, 1500.0)])


def test_a_real_stream_on_standard_input_has_a_one_sided_spectrum():
    import subprocess
    import sys

    from conftest import OUTSIDE_CHECKOUT

    stored = np.round(np.sin(2 * np.pi * 0.125 * np.arange(1 << 14)) * 16000).astype("<i2")
    argv = ["psd", "-", "--format", "ri16_le", "--rate", "8k", "--nfft", "256", "--json", "-"]
    done = subprocess.run(
        [sys.executable, "-m", "kvaro", *argv], input=stored.tobytes(), capture_output=True, cwd=OUTSIDE_CHECKOUT
    )
    assert done.returncode == 0, done.stderr.decode()
    result = json.loads(done.stdout)["result"]
    assert result["one_sided"] is True and result["freq_hz"][-1] == 4000.0
    assert result["peaks"][0]["freq_hz"] == pytest.approx(1000.0, abs=1.0)
