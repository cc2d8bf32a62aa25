"""kvaro.io.wav: 2-channel WAV files the stdlib wave module and the test write, read as I/Q."""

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
        (riff(wav_fmt(channels=4), (b"data", b"\0" * 16)), "4 channel"),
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
