"""kvaro.io: the native I/Q conversion against numpy's expressions, recordings written by the
sigmf library, the stdlib wave module and numpy read back, and every refused input."""

import ctypes
import gzip
import os
import shutil
import subprocess
import wave

import numpy as np
import pytest
from conftest import native_library

io = pytest.importorskip("kvaro.io")
sigmf = pytest.importorskip("sigmf")

f32 = np.float32

# format -> (stored dtype, every stored value or a sample of them, numpy expression of the result)
INTEGER_FORMATS = {
    "ci16_le": ("<i2", lambda r: (r.astype(f32) * f32(1 / 32768)).view(np.complex64)),
    "ci16_be": (">i2", lambda r: (r.astype("<i2").astype(f32) * f32(1 / 32768)).view(np.complex64)),
    "ci8": ("i1", lambda r: (r.astype(f32) * f32(1 / 128)).view(np.complex64)),
    "cu8": ("u1", lambda r: ((r.astype(f32) - f32(127.5)) * f32(1 / 127.5)).view(np.complex64)),
}


def every_value(dtype):
    info = np.iinfo(dtype)
    return np.arange(info.min, info.max + 1).astype(dtype)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("fmt", INTEGER_FORMATS)
def test_integer_conversion_is_exact_for_every_stored_value(fmt):
    dtype, expression = INTEGER_FORMATS[fmt]
    raw = every_value(dtype)
    expected = expression(raw)
    assert same_bits(io.convert(raw, fmt), expected)
    # The same bytes handed over as bytes, and at an odd address, give the same samples.
    assert same_bits(io.convert(raw.tobytes(), fmt), expected)
    shifted = np.frombuffer(b"\0" + raw.tobytes(), np.uint8)[1:]
    assert same_bits(io.convert(shifted, fmt), expected)


def test_integer_scale_ends():
    cases = [
        ("ci16_le", [-32768, 32767], [-1.0, 32767 / 32768]),
        ("ci8", [-128, 127], [-1.0, 127 / 128]),
        ("cu8", [0, 255], [-1.0, 1.0]),
    ]
    for fmt, raw, values in cases:
        got = io.convert(np.array(raw, INTEGER_FORMATS[fmt][0]), fmt)
        assert got[0] == complex(values[0], values[1]), fmt


@pytest.mark.parametrize("fmt, dtype", [("cf64_le", "<f8"), ("cf64_be", ">f8"), ("cf32_le", "<f4"), ("cf32_be", ">f4")])
def test_float_formats_round_to_nearest_float32(fmt, dtype, rng):
    values = np.concatenate(
        [
            rng.standard_normal(1000) * 10.0 ** rng.integers(-40, 40, 1000),
            [0.0, -0.0, np.inf, -np.inf, np.nan, 1e-320, 3.4e38, 3.5e38, 1 + 2**-24, 1 + 3 * 2**-24],
        ]
    )
    with np.errstate(over="ignore"):
        raw = values.astype(dtype)
        expected = raw.astype(f32).view(np.complex64)
    assert same_bits(io.convert(raw, fmt), expected)
    assert same_bits(io.convert(raw.view(np.uint8), fmt), expected)
    assert same_bits(io.convert(raw.view(dtype[0] + "c" + str(2 * int(dtype[2:]))), fmt), expected)


def test_out_receives_the_samples_and_cf32_converts_in_place(rng):
    raw = rng.integers(-32768, 32768, 64).astype(np.int16)
    out = np.empty(32, np.complex64)
    assert io.convert(raw, "ci16_le", out=out) is out
    assert same_bits(out, INTEGER_FORMATS["ci16_le"][1](raw))
    swapped = (rng.standard_normal(32) + 1j * rng.standard_normal(32)).astype(">c8")
    expected = swapped.astype(np.complex64)
    buf = swapped.view(np.complex64)  # the big-endian bytes, to be swapped where they lie
    assert io.convert(swapped, "cf32_be", out=buf) is buf
    assert same_bits(buf, expected)


def bad_convert_cases():
    i16 = np.arange(8, dtype=np.int16)
    out = np.empty(4, np.complex64)
    return [
        (i16.reshape(4, 2), "ci16_le", None, ValueError, "reshape"),
        (i16[:3], "ci16_le", None, ValueError, "odd number of values"),
        (b"abc", "ci16_le", None, ValueError, "not a whole number of ci16_le samples"),
        (i16.astype(np.float32), "ci16_le", None, TypeError, "float32"),
        (i16.astype(np.int32), "ci16_le", None, TypeError, "not converted silently"),
        (i16, "ci16_be", None, TypeError, ">i2"),  # native-order values are not big-endian data
        (i16.astype(np.int8), "cu8", None, TypeError, "int8"),
        ([1, 2], "ci16_le", None, TypeError, "bytes-like"),
        (memoryview(i16), "ci16_le", None, TypeError, "not bytes"),
        (i16, "rf32_le", None, ValueError, "unknown I/Q format"),
        (i16, "ci16_le", np.empty(5, np.complex64), ValueError, "shape"),
        (i16, "ci16_le", np.empty(4, np.complex128), TypeError, "complex64"),
        (i16, "ci16_le", np.empty(4, ">c8"), TypeError, "native byte order"),
        (i16, "ci16_le", out.reshape(2, 2), ValueError, "shape"),
    ]


@pytest.mark.parametrize(
    "fmt, dtype, raw_at, count",
    [
        ("ci16_le", np.int16, 0, 8),  # out starts on raw and runs past it
        ("ci16_le", np.int16, 8, 8),  # raw sits inside out, after its start
        ("cu8", np.uint8, 4, 16),
        ("cf32_le", np.float32, 8, 8),  # float data shifted by one sample
        ("ci16_le", np.int16, 8, 4096),  # long enough to convert without the interpreter lock
        ("cf32_be", ">f4", 8, 4096),
    ],
)
def test_convert_into_partly_shared_memory_equals_separate_buffers(fmt, dtype, raw_at, count):
    backing = np.zeros(2 * count + 8, np.complex64)
    raw = backing.view(np.uint8)[raw_at:].view(dtype)[: 2 * count]
    raw[:] = (np.arange(2 * count) * 37 % 200).astype(dtype)
    expected = io.convert(raw.copy(), fmt)
    out = backing[:count]
    assert np.shares_memory(out, raw)
    io.convert(raw, fmt, out=out)
    assert np.array_equal(out, expected)


@pytest.mark.parametrize("raw, fmt, out, exc, text", bad_convert_cases())
def test_convert_refuses_what_it_would_misread(raw, fmt, out, exc, text):
    with pytest.raises(exc, match=text):
        io.convert(raw, fmt, out=out)


CXX = shutil.which(os.environ.get("CXX", "g++"))
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.skipif(
    CXX is None or not os.path.exists(os.path.join(ROOT, "core/iq/iq_core.cpp")), reason="needs g++ and the source tree"
)
def test_baseline_and_vector_kernels_give_the_same_bits(tmp_path, rng):
    # The converters built again with the processor probe answering "no AVX2": the baseline
    # loops, whatever this machine has, against the module's (dispatched) ones.
    (tmp_path / "common").mkdir()
    (tmp_path / "common" / "cpu_features.hpp").write_text(
        "#pragma once\nnamespace kv { inline bool cpu_has_avx2() noexcept { return false; } }\n"
    )
    lib_path = tmp_path / "libiq_baseline.so"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(
        [
            CXX,
            "-std=c++20",
            "-O3",
            "-ffp-contract=off",
            "-fno-math-errno",
            "-shared",
            "-fPIC",
            f"-I{tmp_path}",
            f"-I{ROOT}/core",
            f"-I{ROOT}/include",
            f"{ROOT}/core/iq/iq_core.cpp",
            "-o",
            str(lib_path),
        ],
        check=True,
        env=env,
    )
    from kvaro import _native

    lib = ctypes.CDLL(str(lib_path))
    for name, (restype, argtypes) in _native.prototypes("_iq").items():
        getattr(lib, name).restype = _native.ctype_of(restype)
        getattr(lib, name).argtypes = [_native.ctype_of(t) for t in argtypes]
    floats = rng.standard_normal(4096) * 10.0 ** rng.integers(-30, 30, 4096)
    stored = {fmt: every_value(dtype) for fmt, (dtype, _) in INTEGER_FORMATS.items()}
    stored.update({"cf64_le": floats.astype("<f8"), "cf64_be": floats.astype(">f8"), "cf32_be": floats.astype(">f4")})
    for fmt, raw in stored.items():
        raw = np.concatenate([raw, raw[:2]]) if raw.size % 2 else raw
        out = np.empty(raw.size // 2, np.complex64)
        assert getattr(lib, f"iq_convert_{fmt}")(raw.ctypes.data, out.size, out.ctypes.data) == 0
        assert same_bits(out, io.convert(raw, fmt)), fmt


def test_native_converter_refuses_sizes_that_overflow():
    lib = native_library("_iq")
    fn = lib.iq_convert_ci16_le
    buf = np.zeros(4, np.complex64)
    assert fn(buf.ctypes.data, 2**63, buf.ctypes.data) == -4
    assert fn(None, 1, buf.ctypes.data) == -4
    assert fn(None, 0, None) == 0


# ------------------------------------------------------------------------------------------
# Recordings

RATE, CENTER, TONE = 48_000.0, 433.92e6, 3_000.0


def tone_ci16(n, rate=RATE, offset=TONE, amplitude=0.5):
    t = np.arange(n)
    x = amplitude * np.exp(2j * np.pi * offset / rate * t)
    raw = np.empty(2 * n, np.int16)
    raw[0::2], raw[1::2] = np.round(x.real * 32767), np.round(x.imag * 32767)
    return raw


def peak_offset_hz(samples, rate):
    spectrum = np.fft.fftshift(np.abs(np.fft.fft(samples)))
    return (np.argmax(spectrum) - samples.size // 2) * rate / samples.size


@pytest.fixture
def sigmf_ci16(tmp_path):
    """A ci16_le tone at +3 kHz from 433.92 MHz, written by the sigmf library, and its values."""
    raw = tone_ci16(4800)
    data = tmp_path / "tone.sigmf-data"
    raw.tofile(data)
    meta = sigmf.SigMFFile(data_file=str(data), global_info={"core:datatype": "ci16_le", "core:sample_rate": RATE})
    meta.add_capture(0, metadata={"core:frequency": CENTER})
    meta.add_annotation(1000, 200, metadata={"core:label": "burst"})
    meta.tofile(str(tmp_path / "tone"))
    return tmp_path / "tone", raw, meta


@pytest.mark.parametrize("name", ["tone", "tone.sigmf-meta", "tone.sigmf-data"])
def test_sigmf_recording_written_by_the_sigmf_library_reads_back(sigmf_ci16, name):
    base, raw, meta = sigmf_ci16
    with io.open(base.with_name(name)) as rec:
        assert (rec.format, rec.rate, rec.center, rec.num_samples) == ("ci16_le", RATE, CENTER, 4800)
        assert rec.name == "tone" and rec.duration == pytest.approx(0.1)
        assert rec.annotations[0]["core:label"] == "burst" and rec.annotations[0]["core:sample_start"] == 1000
        assert rec.captures[0]["core:frequency"] == CENTER
        samples = rec.read()
    assert same_bits(samples, INTEGER_FORMATS["ci16_le"][1](raw))
    assert peak_offset_hz(samples, RATE) == TONE
    np.testing.assert_allclose(samples, meta.read_samples(), atol=1e-4)


@pytest.mark.parametrize(
    "size, start, stop, overlap",
    [
        (1000, 0, None, 0),
        (1000, 0, None, 250),
        (700, 123, 4000, 3000),
        (4800, 0, None, 10),
        (1, 4799, None, 5),
        (999, 4800, None, 0),
    ],
)
def test_chunks_cover_the_range_with_the_asked_overlap(sigmf_ci16, size, start, stop, overlap):
    with io.open(sigmf_ci16[0]) as rec:
        whole = rec.read()
        chunks = list(rec.chunks(size, start=start, stop=stop, overlap=overlap))
    end = whole.size if stop is None else stop
    new_starts = list(range(start, end, size))
    assert [i for i, _ in chunks] == [max(start, s - overlap) for s in new_starts]
    for (first, c), s in zip(chunks, new_starts, strict=False):
        assert np.array_equal(c, whole[first : min(end, s + size)])
    if len(chunks) > 1:  # each chunk is its own array, overlap included
        chunks[0][1][:] = 0
        assert np.array_equal(chunks[1][1], whole[chunks[1][0] : chunks[1][0] + chunks[1][1].size])
    with io.open(sigmf_ci16[0]) as rec:  # one array for every chunk: the same samples as they come
        reused = [(i, c.copy()) for i, c in rec.chunks(size, start=start, stop=stop, overlap=overlap, reuse=True)]
    assert [i for i, _ in reused] == [i for i, _ in chunks]
    assert all(
        np.array_equal(c, whole[i : i + c.size]) and c.size == d.size
        for (i, c), (_, d) in zip(reused, chunks, strict=False)
    )


def test_read_ranges(sigmf_ci16):
    with io.open(sigmf_ci16[0]) as rec:
        whole = rec.read()
        assert np.array_equal(rec.read(100, 50), whole[100:150])
        assert np.array_equal(rec.read(4790, 50), whole[4790:])
        assert rec.read(4800).size == 0
        with pytest.raises(io.RecordingError, match="past the end"):
            rec.read(4801)
        with pytest.raises(io.RecordingError, match=">= 0"):
            rec.read(-1)
    with pytest.raises(io.RecordingError, match="closed"):
        rec.read(0, 1)


def test_close_while_another_thread_converts_from_the_mapping(sigmf_ci16):
    # A conversion on another thread holds a view of the mapping (it runs without the
    # interpreter lock): close() must still close, and the view must stay readable.
    rec = io.open(sigmf_ci16[0])
    whole = rec.read()
    held = rec._samples_bytes(0, 4800)
    rec.close()
    with pytest.raises(io.RecordingError, match="closed"):
        rec.read(0, 1)
    assert same_bits(io.convert(held, "ci16_le"), whole)
    rec.close()


def test_spectrum_of_a_recording_finds_the_tone_at_its_absolute_frequency(sigmf_ci16):
    measure = pytest.importorskip("kvaro.measure")
    with io.open(sigmf_ci16[0]) as rec:
        s = measure.spectrum(rec, nfft=512)  # 93.75 Hz bins: the tone sits on bin 32 above the centre
    assert s.freqs[np.argmax(s.dbfs)] == CENTER + TONE


def test_verify_checks_the_data_against_its_hash(sigmf_ci16, tmp_path):
    base, _, meta = sigmf_ci16
    meta.tofile(str(tmp_path / "arch.sigmf"))
    io.open(base, verify=True).close()
    io.open(tmp_path / "arch.sigmf", verify=True).close()
    data = np.fromfile(f"{base}.sigmf-data", np.int16)
    archive = bytearray((tmp_path / "arch.sigmf").read_bytes())
    archive[archive.index(data[:8].tobytes()) + 3] ^= 1
    data[7] += 1
    data.tofile(f"{base}.sigmf-data")
    (tmp_path / "arch.sigmf").write_bytes(archive)
    for path in (base, tmp_path / "arch.sigmf"):
        io.open(path).close()  # not checked unless asked
        with pytest.raises(io.RecordingError, match="does not match core:sha512"):
            io.open(path, verify=True)


def test_sigmf_archives_read_in_place_and_compressed(sigmf_ci16, tmp_path):
    base, raw, meta = sigmf_ci16
    expected = INTEGER_FORMATS["ci16_le"][1](raw)
    meta.tofile(str(tmp_path / "arch.sigmf"))
    with gzip.open(tmp_path / "arch.sigmf.gz", "wb") as gz, open(tmp_path / "arch.sigmf", "rb") as src:
        shutil.copyfileobj(src, gz)
    meta.tofile(str(tmp_path / "arch.sigmf.zip"))
    for name in ["arch.sigmf", "arch.sigmf.gz", "arch.sigmf.zip"]:
        with io.open(tmp_path / name) as rec:
            assert (rec.format, rec.rate, rec.center, rec.name) == ("ci16_le", RATE, CENTER, "arch")
            assert same_bits(rec.read(), expected)
            data_path = rec._data_path
        assert os.path.exists(data_path) == (name == "arch.sigmf")  # the unpacked copy is gone


@pytest.mark.parametrize(
    "ext, fmt",
    [
        (".cs16", "ci16_le"),
        (".cs8", "ci8"),
        (".cu8", "cu8"),
        (".cf32", "cf32_le"),
        (".cfile", "cf32_le"),
        (".cf64", "cf64_le"),
    ],
)
def test_raw_files_by_extension(tmp_path, rng, ext, fmt):
    dtype = {"ci16_le": "<i2", "ci8": "i1", "cu8": "u1", "cf32_le": "<f4", "cf64_le": "<f8"}[fmt]
    if np.dtype(dtype).kind == "f":
        raw = rng.standard_normal(200).astype(dtype)
        expected = raw.astype(f32).view(np.complex64)
    else:
        raw = rng.integers(np.iinfo(dtype).min, np.iinfo(dtype).max + 1, 200).astype(dtype)
        expected = INTEGER_FORMATS[fmt][1](raw)
    path = tmp_path / f"cap{ext}"
    raw.tofile(path)
    with io.open(path, rate=2.4e6, center=100e6) as rec:
        assert (rec.format, rec.rate, rec.center, rec.num_samples) == (fmt, 2.4e6, 100e6, 100)
        assert rec.captures == [{"core:sample_start": 0, "core:frequency": 100e6}] and rec.annotations == []
        assert same_bits(rec.read(), expected)
    with io.open(path.rename(tmp_path / "cap.iq"), format=fmt, rate=1e6) as rec:
        assert rec.center is None and same_bits(rec.read(), expected)


def write_wav(path, channels, width, frames, rate=RATE):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(int(rate))
        w.writeframes(frames.tobytes())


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
    ],
)
def test_malformed_wav_files_are_refused(tmp_path, content, text):
    (tmp_path / "bad.wav").write_bytes(content)
    with pytest.raises(io.RecordingError, match=text):
        io.open(tmp_path / "bad.wav")


def test_written_sigmf_reads_back_in_the_sigmf_library(tmp_path, rng):
    x = ((rng.standard_normal(1000) + 1j * rng.standard_normal(1000)) * 0.2).astype(np.complex64)
    notes = [{"core:sample_start": 10, "core:sample_count": 5, "core:label": "a"}]
    meta_path = io.write_sigmf(
        tmp_path / "out.sigmf-meta", x, rate=1e6, center=915e6, annotations=notes, description="test"
    )
    assert meta_path == str(tmp_path / "out.sigmf-meta")
    back = sigmf.fromfile(meta_path)
    back.validate()
    assert np.array_equal(back.read_samples(), x)
    assert back.get_global_info()["core:sample_rate"] == 1e6
    assert back.get_captures()[0]["core:frequency"] == 915e6
    assert back.get_annotations()[0]["core:label"] == "a"
    io.open(meta_path, verify=True).close()  # the hash written matches the data
    # Written like any new file (the umask decides), not private as a temporary file is.
    mask = os.umask(0o022)
    os.umask(mask)
    for written in (meta_path, tmp_path / "out.sigmf-data"):
        assert os.stat(written).st_mode & 0o777 == 0o666 & ~mask
    # ci16_le stores round(x * 32768): the stored codes read back within half a step.
    io.write_sigmf(tmp_path / "q", [x[:500], x[500:]], rate=1e6, datatype="ci16_le")
    with io.open(tmp_path / "q") as rec:
        assert rec.format == "ci16_le" and rec.center is None
        assert np.max(np.abs(rec.read() - x)) <= 0.5 / 32768 * np.sqrt(2)
    codes = np.fromfile(tmp_path / "q.sigmf-data", np.int16)
    assert np.array_equal(codes, np.round(x.view(np.float32).astype(np.float64) * 32768))


def test_write_sigmf_refuses_and_leaves_nothing(tmp_path):
    def failing():
        yield np.zeros(10, np.complex64)
        raise RuntimeError("source failed")

    cases = [
        (np.ones(4), "cf32_le", io.RecordingError, "complex"),
        (np.full(4, 1.5 + 0j), "ci16_le", io.RecordingError, "full scale"),
        (np.ones((2, 2), np.complex64), "cf32_le", io.RecordingError, "1-D"),
        (failing(), "cf32_le", RuntimeError, "source failed"),
    ]
    for samples, datatype, exc, text in cases:
        with pytest.raises(exc, match=text):
            io.write_sigmf(tmp_path / "bad", samples, rate=1e6, datatype=datatype)
        assert os.listdir(tmp_path) == []
    with pytest.raises(io.RecordingError, match="core:sample_start"):
        io.write_sigmf(tmp_path / "bad", np.zeros(4, np.complex64), 1e6, annotations=[{"core:label": "x"}])
    with pytest.raises(io.RecordingError, match="rate"):
        io.write_sigmf(tmp_path / "bad", np.zeros(4, np.complex64), rate=0)
    assert os.listdir(tmp_path) == []


def test_annotate_in_place_and_into_a_copy(sigmf_ci16, tmp_path):
    base, raw, _ = sigmf_ci16
    copy = io.annotate(base, [{"core:sample_start": 3000, "core:label": "later"}], out=tmp_path / "copy")
    with io.open(copy) as rec:
        assert [a["core:label"] for a in rec.annotations] == ["burst", "later"]
        assert same_bits(rec.read(), INTEGER_FORMATS["ci16_le"][1](raw))
    with io.open(base) as rec:
        assert len(rec.annotations) == 1
    io.annotate(str(base) + ".sigmf-data", [{"core:sample_start": 5, "core:comment": "first"}])
    sigmf.fromfile(str(base)).validate()
    with io.open(base) as rec:
        assert rec.annotations[0]["core:comment"] == "first" and len(rec.annotations) == 2


def test_annotate_refuses_what_has_no_metadata_to_annotate(sigmf_ci16, tmp_path):
    base, raw, meta = sigmf_ci16
    raw.tofile(tmp_path / "cap.cs16")
    meta.tofile(str(tmp_path / "arch.sigmf"))
    note = [{"core:sample_start": 0}]
    for path, text in [
        (tmp_path / "cap.cs16", "not a SigMF recording"),
        (tmp_path / "arch.sigmf", "not archives"),
        (tmp_path / "none", "none.sigmf-meta"),
    ]:
        with pytest.raises((io.RecordingError, FileNotFoundError), match=text):
            io.annotate(path, note)


def edit_meta(base, change):
    import json

    path = f"{base}.sigmf-meta"
    with open(path) as f:
        meta = json.load(f)
    change(meta)
    with open(path, "w") as f:
        json.dump(meta, f)


def test_bad_recordings_say_what_is_wrong(sigmf_ci16, tmp_path):
    base = sigmf_ci16[0]
    (tmp_path / "odd.cs16").write_bytes(b"\0" * 6)
    (tmp_path / "cap.xyz").write_bytes(b"\0" * 8)
    (tmp_path / "ok.cs16").write_bytes(b"\0" * 8)
    write_wav(tmp_path / "mono.wav", 1, 2, np.zeros(10, np.int16))
    cases = [
        (tmp_path / "missing.cs16", {"rate": 1.0}, FileNotFoundError, "missing.cs16"),
        (tmp_path / "missing.sigmf-meta", {}, FileNotFoundError, "missing.sigmf-meta"),
        (tmp_path / "ok.cs16", {}, io.RecordingError, "pass rate="),
        (tmp_path / "odd.cs16", {"rate": 1.0}, io.RecordingError, "6 bytes .* not a whole number of ci16_le"),
        (tmp_path / "cap.xyz", {"rate": 1.0}, io.RecordingError, r"unknown extension '.xyz'.*format="),
        (tmp_path / "ok.cs16", {"rate": 1.0, "format": "ci12"}, io.RecordingError, "unknown format 'ci12'"),
        (tmp_path / "mono.wav", {}, io.RecordingError, "1 channel"),
        (base, {"rate": 1e6}, io.RecordingError, "disagrees with core:sample_rate"),
    ]
    for path, kwargs, exc, text in cases:
        with pytest.raises(exc, match=text):
            io.open(path, **kwargs)

    def broken(change, text):
        edit_meta(base, change)
        with pytest.raises(io.RecordingError, match=text):
            io.open(base)

    broken(lambda m: m["global"].update({"core:sample_rate": "fast"}), "not valid SigMF metadata")
    broken(lambda m: m["global"].update({"core:sample_rate": 1.0, "core:datatype": "rf32_le"}), "real-valued")
    broken(lambda m: m["global"].update({"core:datatype": "ci16_le", "core:num_channels": 2}), "2-channel")
    edit_meta(base, lambda m: m["global"].update({"core:num_channels": 1}))
    os.unlink(f"{base}.sigmf-data")
    with pytest.raises(FileNotFoundError, match="tone.sigmf-data"):
        io.open(base)


def test_module_example_runs():
    import doctest

    assert doctest.testmod(io, optionflags=doctest.ELLIPSIS).failed == 0
