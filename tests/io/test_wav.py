"""kvaro.io.wav: WAV files the stdlib wave module and the test write (RF64, auxi and a sparse
file past 4 GiB byte by byte): two channels read as I/Q, others as real channels."""

import io as stdio
import json
import os

import numpy as np
import pytest
from conftest import INTEGER_FORMATS, RATE, same_bits, write_wav

io = pytest.importorskip("kvaro.io")


@pytest.mark.parametrize("width, dtype, fmt", [(2, "<i2", "ci16_le"), (1, "u1", "cu8")])
def test_two_channel_wav_is_iq(tmp_path, rng, width, dtype, fmt):
    info = np.iinfo(dtype)
    frames = rng.integers(info.min, info.max + 1, 2 * 300).astype(dtype)
    write_wav(tmp_path / "iq.wav", 2, width, frames)
    with io.open(tmp_path / "iq.wav") as rec:
        assert (rec.format, rec.rate, rec.num_samples) == (fmt, RATE, 300)
        assert same_bits(rec.read(), INTEGER_FORMATS[fmt][1](frames))


def test_float_wav_with_an_odd_sized_chunk_before_the_data(tmp_path, rng):
    import struct

    frames = rng.standard_normal(2 * 100).astype("<f4")
    fmt = struct.pack("<HHIIHH", 3, 2, 96_000, 96_000 * 8, 8, 32)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"LIST" + struct.pack("<I", 3) + b"abc\0"
    chunks += b"data" + struct.pack("<I", frames.nbytes) + frames.tobytes()
    (tmp_path / "f.wav").write_bytes(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)
    with io.open(tmp_path / "f.wav") as rec:
        assert (rec.format, rec.rate, rec.num_samples) == ("cf32_le", 96_000.0, 100)
        assert same_bits(rec.read(), frames.view(np.complex64))
        # Read from the file past the header, not from the mapping.
        assert same_bits(
            np.concatenate([c.copy() for _, c in rec.chunks(30, 7, reuse=True)]), frames.view(np.complex64)[7:]
        )


def riff(*chunks):
    import struct

    body = b"".join(tag + struct.pack("<I", len(data)) + data + b"\0" * (len(data) % 2) for tag, data in chunks)
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body


def wav_fmt(tag=1, channels=2, rate=8000, bits=16):
    import struct

    return b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)


@pytest.mark.parametrize(
    "content, text",
    [
        (b"RIFF\0\0", "not a RIFF/WAVE"),
        (riff(wav_fmt()), "without a data chunk"),
        (riff((b"data", b"\0" * 8), wav_fmt()), "data chunk before its format chunk"),
        (riff((b"fmt ", b"\1\0\2\0")), "format chunk is cut short"),
        (riff(wav_fmt(channels=0), (b"data", b"\0" * 16)), "0 channels"),
        (riff(wav_fmt(bits=24), (b"data", b"\0" * 12)), "24-bit integer PCM"),
        (riff(wav_fmt(tag=2), (b"data", b"\0" * 8)), "encoding 0x2"),
        (riff(wav_fmt(), (b"data", b"\0" * 6)), "not a whole number of ci16_le"),
        (riff(wav_fmt()) + b"data" + (100).to_bytes(4, "little") + b"\0" * 8, "declares 100 bytes"),
        (riff(wav_fmt(rate=0), (b"data", b"\0" * 8)), "sample rate is 0 Hz \\(not known\\): pass rate="),
    ],
)
def test_malformed_wav_files_are_refused(tmp_path, content, text):
    (tmp_path / "bad.wav").write_bytes(content)
    with pytest.raises(io.RecordingError, match=text):
        io.open(tmp_path / "bad.wav")


def test_a_wav_header_without_a_rate_takes_it_from_rate(tmp_path):
    # The rate field 0 is how some writers say "not known": the caller supplies it.
    (tmp_path / "norate.wav").write_bytes(riff(wav_fmt(rate=0), (b"data", np.arange(8, dtype="<i2").tobytes())))
    with pytest.raises(io.RecordingError) as caught:
        io.open(tmp_path / "norate.wav")
    assert caught.value.argument == "rate" and str(tmp_path / "norate.wav") in str(caught.value)
    with io.open(tmp_path / "norate.wav", rate=8000) as rec:
        assert (rec.rate, rec.num_samples, rec.duration) == (8000.0, 4, 0.0005)


def test_one_or_several_channels_are_real_signals_and_two_are_iq_unless_a_channel_is_chosen(tmp_path, rng):
    frames = rng.integers(-32768, 32768, 4 * 600).astype("<i2")
    write_wav(tmp_path / "four.wav", 4, 2, frames)
    write_wav(tmp_path / "mono.wav", 1, 2, frames)
    write_wav(tmp_path / "iq.wav", 2, 2, frames)
    by = frames.reshape(-1, 4)
    cases = [
        ("mono.wav", {}, "ri16_le", frames, []),
        (
            "four.wav",
            {},
            "ri16_le",
            by[:, 0],
            ["4 channels, channel 0 read: --input-channel K (channel=K) reads another"],
        ),
        ("four.wav", {"channel": 3}, "ri16_le", by[:, 3], []),
        ("iq.wav", {}, "ci16_le", frames, []),
        ("iq.wav", {"format": "ci16_le"}, "ci16_le", frames, []),
        ("iq.wav", {"channel": 1}, "ri16_le", frames[1::2], []),
        ("iq.wav", {"format": "ri16_le"}, "ri16_le", frames[0::2], ["2 channels, channel 0 read"]),
    ]
    for name, kwargs, fmt, values, notes in cases:
        with io.open(tmp_path / name, **kwargs) as rec:
            assert rec.format == fmt and rec.rate == RATE, (name, kwargs)
            assert [n[: len(p)] for n, p in zip(rec.notes, notes, strict=True)] == notes, (name, kwargs)
            assert same_bits(rec.read(), io.convert(np.ascontiguousarray(values), fmt)), (name, kwargs)


def test_32_bit_pcm_is_ci32(tmp_path, rng):
    frames = rng.integers(-(2**31), 2**31, 2 * 100).astype("<i4")
    write_wav(tmp_path / "i32.wav", 2, 4, frames)
    with io.open(tmp_path / "i32.wav") as rec:
        assert rec.format == "ci32_le" and same_bits(rec.read(), io.convert(frames, "ci32_le"))


def rf64(frames, fmt_chunk, data_size=None, ds64=True):
    """An RF64 file built byte by byte: the 32-bit sizes 0xFFFFFFFF, the true ones in ds64."""
    import struct

    data = frames.tobytes()
    body = b""
    if ds64:
        body += b"ds64" + struct.pack("<IQQQI", 28, 4 + 36 + 8 + len(data), len(data), len(data) // 4, 0)
    body += fmt_chunk[0] + struct.pack("<I", len(fmt_chunk[1])) + fmt_chunk[1]
    body += b"data" + struct.pack("<I", 0xFFFFFFFF if data_size is None else data_size) + data
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + body


def test_rf64_takes_the_data_length_from_ds64(tmp_path, rng):
    frames = rng.integers(-32768, 32768, 2 * 250).astype("<i2")
    (tmp_path / "rf64.wav").write_bytes(rf64(frames, wav_fmt(rate=2_000_000)) + b"LIST" + bytes(12))
    with io.open(tmp_path / "rf64.wav") as rec:
        assert (rec.format, rec.rate, rec.num_samples, rec.notes) == ("ci16_le", 2e6, 250, [])
        assert same_bits(rec.read(), io.convert(frames, "ci16_le"))
    (tmp_path / "bad.wav").write_bytes(rf64(frames, wav_fmt(), ds64=False))
    with pytest.raises(io.RecordingError, match="RF64 file without its ds64 chunk"):
        io.open(tmp_path / "bad.wav")


def sparse_wav(path, data_bytes, declared, head, tail):
    """A WAV whose data chunk holds `data_bytes` (past 4 GiB: a sparse file) but declares
    `declared`, with the 16-bit stereo frames `head` at its start and `tail` at its end."""
    import struct

    fmt = wav_fmt(rate=2_400_000)
    header = b"RIFF" + struct.pack("<I", (4 + 24 + 8 + data_bytes) % 2**32) + b"WAVE"
    header += fmt[0] + struct.pack("<I", len(fmt[1])) + fmt[1] + b"data" + struct.pack("<I", declared)
    with open(path, "wb") as f:
        f.write(header + head.tobytes())
    os.truncate(path, len(header) + data_bytes)
    with open(path, "r+b") as f:
        f.seek(len(header) + data_bytes - tail.nbytes)
        f.write(tail.tobytes())
    return len(header)


def test_a_wav_past_4_gib_whose_length_wrapped_is_read_to_its_end(tmp_path, rng):
    from kvaro.cli import main

    head, tail = (rng.integers(-32768, 32768, 2 * 1000).astype("<i2") for _ in range(2))
    data_bytes = 2**32 + 4800
    sparse_wav(tmp_path / "big.wav", data_bytes, 4800, head, tail)
    with io.open(tmp_path / "big.wav") as rec:
        assert rec.num_samples == data_bytes // 4
        assert rec.notes == [
            "the WAV data chunk's 32-bit length wrapped past 4 GiB (it declares 4800 bytes): "
            f"{data_bytes} bytes taken from the file size"
        ]
        assert same_bits(rec.read(0, 1000), io.convert(head, "ci16_le"))
        assert same_bits(rec.read(rec.num_samples - 1000), io.convert(tail, "ci16_le"))
    out = stdio.StringIO()
    assert main(["info", str(tmp_path / "big.wav"), "--json", "-"], stdout=out) == 0
    assert "wrapped past 4 GiB" in json.loads(out.getvalue())["recording"]["notes"][0]
    # A length that neither wraps to the end nor ends before another chunk is no guess to make.
    sparse_wav(tmp_path / "odd.wav", data_bytes, 1000, head, tail)
    with pytest.raises(io.RecordingError, match="the length cannot be resolved"):
        io.open(tmp_path / "odd.wav")


def auxi(start, stop, center):
    import struct

    return b"auxi", struct.pack("<8H", *start) + struct.pack("<8H", *stop) + struct.pack("<6I", center, 0, 0, 0, 0, 0)


def test_the_auxi_chunk_gives_the_centre_frequency_and_start_time(tmp_path, rng):
    frames = rng.integers(-32768, 32768, 2 * 50).astype("<i2")
    start, stop = (2024, 5, 3, 1, 12, 34, 56, 789), (2024, 5, 3, 1, 12, 35, 0, 0)
    content = riff(wav_fmt(rate=250_000), auxi(start, stop, 433_920_000), (b"data", frames.tobytes()))
    (tmp_path / "sdr.wav").write_bytes(content)
    with io.open(tmp_path / "sdr.wav") as rec:
        assert (rec.center, rec.start_time) == (433.92e6, "2024-05-01T12:34:56.789")
        assert rec.sources["center_hz"] == "auxi chunk" and rec.sources["start_time"].startswith("auxi chunk")
        assert rec.captures == [{"core:sample_start": 0, "core:frequency": 433.92e6}]
        assert same_bits(rec.read(), io.convert(frames, "ci16_le"))
    with io.open(tmp_path / "sdr.wav", center=434e6) as rec:  # a given centre wins, and says so
        assert rec.center == 434e6 and "center_hz" not in rec.sources
        assert rec.notes == ["center=4.34e+08 given replaces 4.3392e+08 Hz of the auxi chunk"]


def test_an_sdr_programs_wav_name_gives_the_centre_unless_an_auxi_chunk_does(tmp_path, rng):
    frames = rng.integers(-32768, 32768, 2 * 50).astype("<i2")
    named = tmp_path / "SDRSharp_20240501_123456Z_433920000Hz_IQ.wav"
    write_wav(named, 2, 2, frames)
    with io.open(named) as rec:
        assert (rec.center, rec.start_time) == (433.92e6, "2024-05-01T12:34:56Z")
        assert rec.sources == {"center_hz": "file name (SDR#)", "start_time": "file name (SDR#)"}
    start = (2024, 5, 3, 1, 12, 34, 56, 0)
    chunk = riff(wav_fmt(rate=250_000), auxi(start, start, 868_300_000), (b"data", frames.tobytes()))
    named.write_bytes(chunk)
    with io.open(named) as rec:
        assert rec.center == 868.3e6 and rec.sources["center_hz"] == "auxi chunk"
