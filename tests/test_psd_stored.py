"""Welch lanes fed from stored samples (spectral._psd_accumulate_stored / _psd_accumulate_file, and
the measurements that read a recording's file through them) against converting first and then
accumulating: the traces are the same to the last bit."""

import json
import os

import numpy as np
import pytest

from kvaro import io, measure, spectral
from kvaro.errors import RecordingError
from kvaro.measure import _parts

f32 = np.float32

# name: (numpy dtype of the stored values, the conversion to float32 written out with numpy)
FORMATS = {
    "ci16_le": ("<i2", lambda v: v.astype(f32) * f32(2**-15)),
    "ci16_be": (">i2", lambda v: v.astype(f32) * f32(2**-15)),
    "ci8": ("i1", lambda v: v.astype(f32) * f32(2**-7)),
    "cu8": ("u1", lambda v: (v.astype(f32) - f32(127.5)) * f32(1 / 127.5)),
    "cf32_le": ("<f4", lambda v: v.astype(f32)),
    "cf32_be": (">f4", lambda v: v.astype(f32)),
    "cf64_le": ("<f8", lambda v: v.astype(f32)),
    "cf64_be": (">f8", lambda v: v.astype(f32)),
}


def stored(rng, fmt, count):
    """``count`` samples of ``fmt`` as stored bytes, and the same converted by numpy."""
    dtype, convert = FORMATS[fmt]
    dt = np.dtype(dtype)
    if dt.kind == "f":
        values = rng.standard_normal(2 * count).astype(dt)
    else:
        info = np.iinfo(dt)
        values = rng.integers(info.min, info.max, 2 * count, endpoint=True).astype(dt)
    return values.tobytes(), convert(values).view(np.complex64)


def lanes_of(nfft, lanes, average="mean"):
    return [spectral.PSD(n=nfft, fs=1.0, mode=average) for _ in range(lanes)]


def converted_first(x, nfft, lanes, average="mean"):
    """What the lanes hold when each accumulates the converted samples from j * hop on."""
    hop = nfft // lanes
    out = lanes_of(nfft, lanes, average)
    for j, psd in enumerate(out):
        psd.accumulate(x[j * hop :])
    return out


def states(psds):
    return [p.get_state() for p in psds]


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize(
    "nfft, lanes, count",
    [
        (64, 2, 5000 + 37),  # short frames: the engine's block plan
        (1024, 2, 3 * (1 << 15) + 777),  # several blocks, a frame cut by every block edge
        (1024, 4, (1 << 15) + 1023),
        (4096, 1, 70_001),
        (1 << 16, 2, 3 * (1 << 15) + 5),  # frames longer than a block
        (256, 2, 200),  # fewer samples than one frame
    ],
)
def test_stored_lanes_are_convert_then_accumulate(rng, fmt, nfft, lanes, count):
    raw, x = stored(rng, fmt, count)
    psds = lanes_of(nfft, lanes)
    spectral._psd_accumulate_stored(psds, nfft // lanes, raw, fmt)
    assert states(psds) == states(converted_first(x, nfft, lanes))


@pytest.mark.parametrize("average", ["mean", "maxhold", "minhold"])
def test_lanes_continue_what_they_hold(rng, average):
    raw, x = stored(rng, "ci16_le", 40_000)
    psds = converted_first(x, 512, 2, average)
    spectral._psd_accumulate_stored(psds, 256, raw, "ci16_le")
    again = converted_first(x, 512, 2, average)
    for j, psd in enumerate(again):
        psd.accumulate(x[j * 256 :])
    assert states(psds) == states(again)


@pytest.mark.parametrize("fmt", ["ci16_le", "cu8", "cf32_le"])
def test_file_lanes_read_from_the_offset_and_report_a_short_file(rng, tmp_path, fmt):
    raw, x = stored(rng, fmt, 100_003)
    header = b"\x7f" * 37  # the samples start at an odd byte
    path = tmp_path / "capture.bin"
    path.write_bytes(header + raw)
    psds = lanes_of(2048, 2)
    with open(path, "rb") as f:
        got = spectral._psd_accumulate_file(psds, 1024, f.fileno(), len(header), fmt, x.size)
        assert got == x.size
        assert states(psds) == states(converted_first(x, 2048, 2))
        short = lanes_of(2048, 2)
        more = x.size + 10
        assert spectral._psd_accumulate_file(short, 1024, f.fileno(), len(header), fmt, more) == x.size
        assert states(short) == states(psds)  # what the file holds is folded, and said to be short


def test_refused_arguments_say_what_to_pass(tmp_path):
    psds = lanes_of(1024, 2)
    raw = bytes(4 * 4096)
    with pytest.raises(ValueError, match="format must be one of"):
        spectral._psd_accumulate_stored(psds, 512, raw, "ci12")
    with pytest.raises(ValueError, match="not a whole number of ci16_le samples"):
        spectral._psd_accumulate_stored(psds, 512, raw[:-1], "ci16_le")
    with pytest.raises(ValueError, match="every lane needs n = len"):
        spectral._psd_accumulate_stored(psds, 256, raw, "ci16_le")
    with pytest.raises(ValueError, match="at least one lane"):
        spectral._psd_accumulate_stored([], 512, raw, "ci16_le")
    with pytest.raises(TypeError, match="lanes must be PSD objects"):
        spectral._psd_accumulate_stored([psds[0], "psd"], 512, raw, "ci16_le")
    with pytest.raises(RuntimeError, match="busy"):
        spectral._psd_accumulate_stored([psds[0], psds[0]], 512, raw, "ci16_le")
    assert [p.count for p in psds] == [0, 0]
    with pytest.raises(IsADirectoryError):
        fd = os.open(tmp_path, os.O_RDONLY)
        try:
            spectral._psd_accumulate_file(psds, 512, fd, 0, "ci16_le", 4096)
        finally:
            os.close(fd)
    with pytest.raises(ValueError, match="fd must be an open file descriptor"):
        spectral._psd_accumulate_file(psds, 512, -1, 0, "ci16_le", 4096)


@pytest.fixture
def recording(rng, tmp_path):
    """A ci16 recording of 300,001 samples with a tone, and its samples as complex64."""
    n = 300_001
    t = np.arange(n)
    x = 0.5 * np.exp(2j * np.pi * 0.1 * t) + 0.01 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    iq = np.empty(2 * n, np.int16)
    iq[0::2], iq[1::2] = np.round(x.real * 32767), np.round(x.imag * 32767)
    path = str(tmp_path / "tone.cs16")
    iq.tofile(path)
    return path, (iq.astype(f32) * f32(2**-15)).view(np.complex64)


@pytest.mark.threads
@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("nfft, overlap, average", [(1024, 0.5, "mean"), (256, 0.75, "max"), (2048, 0.0, "mean")])
def test_a_recording_read_by_the_core_measures_as_its_chunks_do(
    recording, monkeypatch, workers, nfft, overlap, average
):
    path, x = recording
    monkeypatch.setattr(_parts, "FUSED_STEP", 5000)  # runs of a few frames: every run edge cuts frames
    kwargs = dict(nfft=nfft, overlap=overlap, average=average, workers=workers)
    with io.open(path, format="ci16_le", rate=1e6) as rec:
        fused = measure.spectrum(rec, **kwargs).to_dict()
        monkeypatch.setattr(_parts, "FUSED_FORMATS", frozenset())  # the chunks, pushed
        chunked = measure.spectrum(rec, **kwargs).to_dict()
    assert fused == chunked
    in_memory = measure.spectrum(x, rate=1e6, **kwargs).to_dict()
    assert fused["level_dbfs"] == in_memory["level_dbfs"] and fused["frames"] == in_memory["frames"]


def test_a_recording_cut_short_under_the_core_is_an_error(recording):
    path, _ = recording
    with io.open(path, format="ci16_le", rate=1e6) as rec:
        pinned = _parts.Pinned(rec, None, rec.num_samples)  # no identity: only the read can tell
        acc = measure.SpectrumAccumulator(nfft=1024, rate=1e6)
        os.truncate(path, os.path.getsize(path) // 2)
        with pytest.raises(RecordingError, match="shrank while open"):
            _parts.fold_stored(acc._psds, acc.hop, pinned, (0, rec.num_samples), lambda n: None)


@pytest.mark.parametrize("workers", [1, 3])
def test_a_recording_of_several_channels_measures_the_channel_it_reads(rng, tmp_path, workers):
    # Samples of two channels interleaved frame by frame: the core must not read them as one.
    n = 120_000
    iq = rng.integers(-20000, 20000, (n, 2, 2), endpoint=True).astype("<i2")  # (frame, channel, I/Q)
    base = tmp_path / "two"
    iq.tofile(f"{base}.sigmf-data")
    meta = {
        "global": {
            "core:datatype": "ci16_le",
            "core:sample_rate": 1e6,
            "core:num_channels": 2,
            "core:version": "1.0.0",
        },
        "captures": [{"core:sample_start": 0}],
        "annotations": [],
    }
    (tmp_path / "two.sigmf-meta").write_text(json.dumps(meta))
    channel = (iq[:, 1, :].astype(f32) * f32(2**-15)).reshape(-1).view(np.complex64)
    kwargs = dict(nfft=1024, overlap=0.5, workers=workers)
    with io.open(f"{base}.sigmf-meta", channel=1) as rec:
        assert rec.channels == 2 and _parts.stored_file(rec) is None
        got = measure.spectrum(rec, **kwargs).to_dict()
    assert got["level_dbfs"] == measure.spectrum(channel, rate=1e6, **kwargs).to_dict()["level_dbfs"]
