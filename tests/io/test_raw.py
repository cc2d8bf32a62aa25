"""kvaro.io.raw: the native I/Q conversion against numpy's expressions, raw files by extension,
and every refused conversion."""

import ctypes
import os
import shutil
import subprocess

import numpy as np
import pytest
from conftest import INTEGER_FORMATS, f32, native_library, same_bits

io = pytest.importorskip("kvaro.io")


def every_value(dtype):
    info = np.iinfo(dtype)
    return np.arange(info.min, info.max + 1).astype(dtype)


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
        (i16, "cu16_le", None, ValueError, "unknown sample format"),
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


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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
    ints = rng.integers(-(2**31), 2**31, 4096)
    stored.update({"ci32_le": ints.astype("<i4"), "ci32_be": ints.astype(">i4"), "ri32_be": ints.astype(">i4")})
    stored.update({"ri16_le": every_value("<i2"), "ri8": every_value("i1"), "ru8": every_value("u1")})
    stored.update({"rf64_be": floats.astype(">f8"), "rf32_le": floats.astype("<f4")})
    for fmt, raw in stored.items():
        raw = np.concatenate([raw, raw[:2]]) if raw.size % 2 else raw
        out = np.empty(raw.size if io.is_real(fmt) else raw.size // 2, np.complex64)
        assert getattr(lib, f"iq_convert_{fmt}")(raw.ctypes.data, out.size, out.ctypes.data) == 0
        assert same_bits(out, io.convert(raw, fmt)), fmt


def test_native_converter_refuses_sizes_that_overflow():
    lib = native_library("_iq")
    fn = lib.iq_convert_ci16_le
    buf = np.zeros(4, np.complex64)
    assert fn(buf.ctypes.data, 2**63, buf.ctypes.data) == -4
    assert fn(None, 1, buf.ctypes.data) == -4
    assert fn(None, 0, None) == 0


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


@pytest.mark.parametrize(
    "fmt, stored",
    [
        ("ci16_le", "<i2"),
        ("ci16_be", ">i2"),
        ("ci8", "i1"),
        ("cu8", "u1"),
        ("cf32_le", "<f4"),
        ("cf32_be", ">f4"),
        ("cf64_le", "<f8"),
    ],
)
def test_native_file_reads_convert_what_the_file_holds_and_stop_at_its_end(tmp_path, rng, fmt, stored):
    _iq = pytest.importorskip("kvaro._iq")
    # 70_001 samples behind a 7-byte header, then half a sample: several read blocks, a short end.
    n = 70_001
    if np.dtype(stored).kind == "f":
        values = rng.standard_normal(2 * n).astype(stored)
        expected = values.astype("<f8").astype(f32).view(np.complex64)
    else:
        values = rng.integers(np.iinfo(stored).min, np.iinfo(stored).max + 1, 2 * n).astype(stored)
        expected = INTEGER_FORMATS[fmt][1](values)
    (tmp_path / "cap").write_bytes(b"H" * 7 + values.tobytes() + values.tobytes()[: values.itemsize])
    fd = os.open(tmp_path / "cap", os.O_RDONLY)
    try:
        out = np.full(n + 5, np.nan, np.complex64)
        assert _iq.read_into(fd, 7, fmt, out) == n  # the half sample at the end is not read
        assert same_bits(out[:n], expected)
        part = np.empty(1000, np.complex64)
        assert _iq.read_into(fd, 7 + 123 * 2 * values.itemsize, fmt, part) == 1000
        assert same_bits(part, expected[123:1123])
        assert _iq.read_into(fd, 10**12, fmt, part) == 0  # past the end
        assert _iq.read_into(fd, 7, fmt, np.empty(0, np.complex64)) == 0
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "fd, offset, out, exc, text",
    [
        (-1, 0, np.empty(4, np.complex64), OSError, "Bad file descriptor"),
        (None, -8, np.empty(4, np.complex64), ValueError, "offset must be >= 0"),
        (None, 0, np.empty(4, np.complex128), TypeError, "complex64"),
        (None, 0, np.empty((2, 2), np.complex64), TypeError, "1-D"),
        (None, 0, np.empty(8, np.complex64)[::2], TypeError, "C-contiguous"),
    ],
)
def test_native_file_reads_refuse_what_they_cannot_do(tmp_path, fd, offset, out, exc, text):
    _iq = pytest.importorskip("kvaro._iq")
    (tmp_path / "cap").write_bytes(bytes(64))
    with open(tmp_path / "cap", "rb") as f, pytest.raises(exc, match=text):
        _iq.read_into(f.fileno() if fd is None else fd, offset, "ci16_le", out)
