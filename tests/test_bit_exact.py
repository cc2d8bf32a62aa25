"""Outputs and snapshots of the engines, correlators and detectors over a table of cases, held
to the exact bits they had when they were recorded (tests/data/bit_exact.json holds a digest
per case). Restructuring the native core must not move a single bit of any result.

Recording: KVARO_RECORD_BIT_EXACT=1 pytest tests/test_bit_exact.py rewrites the digests; do
that only from a build whose results are known good."""

import ctypes
import hashlib
import json
import os
import pathlib

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import spectral

C64 = np.complex64
DATA = pathlib.Path(__file__).with_name("data") / "bit_exact.json"
RECORD = os.environ.get("KVARO_RECORD_BIT_EXACT") == "1"


class Digest:
    def __init__(self):
        self.h = hashlib.sha256()

    def add(self, value):
        if value is None:
            self.h.update(b"<none>")
        elif isinstance(value, (bytes, bytearray)):
            self.h.update(bytes(value))
        elif isinstance(value, np.ndarray):
            self.h.update(repr((value.dtype.str, value.shape)).encode())
            self.h.update(np.ascontiguousarray(value).tobytes())
        elif isinstance(value, list):  # detector records: ints and float32 values
            for rec in value:
                self.h.update(np.asarray(rec[:-3], np.uint64).tobytes())
                self.h.update(np.asarray(rec[-3:], np.float32).tobytes())
            self.h.update(b"|")
        else:
            self.h.update(repr(value).encode())

    def hex(self):
        return self.h.hexdigest()[:32]


def stream_for(rng, ref, frames, snr):
    """frames of noise with the reference (flattened) added at a few offsets."""
    ref = np.asarray(ref, C64).ravel()
    n = ref.size
    x = complex_noise(rng, frames * n + n // 3, C64) * np.float32(1.0 / snr)
    for k, at in enumerate(rng.integers(0, len(x) - n, size=max(1, frames // 2))):
        x[at : at + n] += ref * np.float32(1 + 0.25 * k)
    return x


def chunked(x, sizes):
    at, k = 0, 0
    while at < len(x):
        yield x[at : at + sizes[k % len(sizes)]]
        at += sizes[k % len(sizes)]
        k += 1


# (ref shape, dwell, noise range, mode, threshold, chunk sizes, frames)
DETECTOR_CASES = [
    ((1024,), 1, (0, 2**64 - 1), "mean", 0.0, [4096 + 100, 3000], 12),
    ((1024,), 1, (0, 2**64 - 1), "mean", 3.0, [1024], 9),
    ((256,), 3, (10, 200), "median", 2.0, [1, 77, 1000], 13),
    ((100,), 2, (60, 10), "min", 0.0, [333], 10),
    ((64,), 1, (0, 20), "max", 1.5, [7, 64, 130], 17),
    ((3,), 1, (0, 2), "mean", 0.0, [5], 40),
    ((1, 1024), 1, (0, 2**64 - 1), "mean", 0.0, [4096 + 100, 3000], 12),
    ((1, 1024), 2, (5, 900), "median", 2.5, [1500], 8),
    ((4, 32), 1, (0, 2**64 - 1), "mean", 0.0, [100, 29], 11),
    ((8, 8), 2, (3, 40), "max", 1.2, [64], 10),
    ((3, 16), 1, (0, 47), "min", 0.0, [50], 9),
]


def detector_digest(shape, dwell, noise, mode, threshold, chunks, frames):
    rng = np.random.default_rng(sum(shape) * 7919 + dwell)
    ref = complex_noise(rng, shape, C64)
    cls = spectral.CorrDetector2D if len(shape) == 2 else spectral.CorrDetector
    d = cls(ref, dwell=dwell, noise_lo=noise[0], noise_hi=noise[1], noise_mode=mode, threshold=threshold)
    dig = Digest()
    x = stream_for(rng, ref, frames, snr=2.0)
    half = len(x) // 2
    for part in chunked(x[:half], chunks):
        dig.add(d.push(part))
    blob = d.get_state()
    dig.add(blob)
    dig.add(d.last_corr)
    for part in chunked(x[half:], chunks):
        dig.add(d.push(part))
    dig.add(d.get_state())
    dig.add(d.last_corr)
    # A restored detector carries on exactly as the original did.
    e = cls(ref, dwell=dwell, noise_lo=noise[0], noise_hi=noise[1], noise_mode=mode, threshold=threshold)
    e.set_state(blob)
    dig.add(e.push(x[half:]))
    dig.add(e.last_corr)
    return dig.hex()


# (ref shape, dwell, interpolated grid, single lag column, reference in row 0 only, frame lengths)
CORR_CASES = [
    ((1024,), 1, 0, None, False, [1024, 1024, 500]),
    ((96,), 3, 256, None, False, [96, 50, 96, 0, 96, 96]),
    ((7,), 2, 7, None, False, [7, 3, 7, 7]),
    ((1, 1024), 1, (0, 0), -1, False, [1024, 800]),
    ((4, 32), 2, (0, 0), -1, False, [128, 100, 128, 128]),
    ((4, 32), 1, (6, 48), -1, False, [128, 60]),
    ((3, 16), 2, (0, 20), -1, True, [48, 48, 30, 48]),
    ((3, 16), 1, (0, 0), 5, True, [48, 20, 48]),
]


def corr_make(shape, dwell, grid, col, ref):
    if len(shape) == 1:
        return spectral.Corr(ref, dwell=dwell, n_out=grid)
    return spectral.Corr2D(ref, dwell=dwell, ny_out=grid[0], nx_out=grid[1], col_out=col)


def corr_digest(shape, dwell, grid, col, row_only, frames):
    rng = np.random.default_rng(sum(shape) * 104729 + dwell)
    ref = complex_noise(rng, shape, C64)
    if row_only:
        ref[1:] = 0
    c = corr_make(shape, dwell, grid, col, ref)
    dig = Digest()
    for k, length in enumerate(frames):
        dig.add(c.execute(complex_noise(rng, length, C64)))
        if k == 1:
            blob = c.get_state()
            dig.add(blob)
    e = corr_make(shape, dwell, grid, col, ref)
    e.set_state(blob)
    dig.add(e.get_state())
    for length in frames:
        dig.add(e.execute(complex_noise(rng, length, C64)))
    return dig.hex()


# (n or (ny, nx), input length)
FFT_CASES = [(1024, 1024), (1000, 999), (17, 5), (1, 1), ((16, 8), 128), ((5, 7), 20), ((1, 64), 64)]


def fft_digest(shape, count):
    rng = np.random.default_rng(count * 31 + 1)
    if isinstance(shape, tuple):
        f, f_inv = spectral.FFT2D(*shape), spectral.FFT2D(*shape, sign=1)
        ops = ["execute_cf64", "execute_cf32", "execute_inplace_cf64", "execute_inplace_cf32"]
    else:
        f, f_inv = spectral.FFT(shape), spectral.FFT(shape, sign=1)
        ops = ["execute_cf64", "execute_cf32", "execute_inplace_cf64", "execute_inplace_cf32"]
    dig = Digest()
    for engine in (f, f_inv):
        for op in ops:
            dtype = C64 if op.endswith("cf32") else np.complex128
            dig.add(getattr(engine, op)(complex_noise(rng, count, dtype)))
        if not isinstance(shape, tuple):
            iq = rng.integers(-(2**15), 2**15, size=2 * count, dtype=np.int16)
            dig.add(engine.execute_ci16(iq))
            dig.add(engine.execute_ci8((iq >> 8).astype(np.int8)))
    return dig.hex()


def native_short_out_digest(lib):
    """Engine and correlator dumps into caller buffers shorter than the result."""
    rng = np.random.default_rng(5)
    dig = Digest()
    f = lib.fft_create(64, -1, 1)
    for count, cap in [(64, 10), (30, 63), (64, 0)]:
        x, out = complex_noise(rng, count, C64), np.zeros(max(cap, 1), C64)
        dig.add(lib.fft_execute_cf32(f, x.ctypes.data, count, out.ctypes.data, cap))
        dig.add(out)
    lib.fft_destroy(f)
    ref = complex_noise(rng, 48, C64)
    for create, execute, destroy, args in [
        (lib.corr_create, lib.corr_execute, lib.corr_destroy, (48, 2, 1, 100)),
        (lib.corr2d_create, lib.corr2d_execute, lib.corr2d_destroy, (6, 8, 2, 1, 9, 12, -1)),
        (lib.corr2d_create, lib.corr2d_execute, lib.corr2d_destroy, (1, 48, 2, 1, 0, 64, -1)),
    ]:
        c = create(ref.ctypes.data, *args)
        assert c
        for cap in (7, 0, 1000):
            for _ in range(2):
                x, out = complex_noise(rng, 48, C64), np.zeros(max(cap, 1), C64)
                dig.add(execute(c, x.ctypes.data, 48, out.ctypes.data, cap))
            dig.add(out)
        destroy(c)
    return dig.hex()


def native_early_stop_digest(lib):
    """Pushes that stop at max_results: records, samples taken and the snapshot after each."""
    from kvaro import _native

    rng = np.random.default_rng(9)
    dig = Digest()
    for n, chunks, limits in [
        (64, [1000, 37, 5000], [1, 3, 2]),
        (1024, [700, 4096, 9000], [2, 1, 5]),
        (96, [96, 1, 2000], [4, 1, 1]),
    ]:
        ref = complex_noise(rng, n, C64)
        d = lib.detector_create(ref.ctypes.data, n, 1, 0, 2**64 - 1, 0, 0.0, 1)
        out = (_native.DetResult * 8)()
        used = ctypes.c_size_t()
        blob = ctypes.create_string_buffer(lib.detector_state_bytes(d))
        for k, length in enumerate(chunks * 2):
            x = complex_noise(rng, length, C64)
            got = lib.detector_push_consumed(d, x.ctypes.data, length, out, limits[k % len(limits)], ctypes.byref(used))
            lib.detector_get_state(d, blob)
            dig.add((got, used.value, [tuple(getattr(r, f) for f, _ in r._fields_) for r in out[:got]]))
            dig.add(blob.raw)
        lib.detector_destroy(d)
    return dig.hex()


def case_ids(prefix, cases):
    return [f"{prefix}{i}" for i in range(len(cases))]


def all_cases(lib):
    yield "fft-canary", lambda: fft_digest(256, 256)
    for cid, case in zip(case_ids("fft", FFT_CASES), FFT_CASES, strict=False):
        yield cid, lambda case=case: fft_digest(*case)
    for cid, case in zip(case_ids("corr", CORR_CASES), CORR_CASES, strict=False):
        yield cid, lambda case=case: corr_digest(*case)
    for cid, case in zip(case_ids("det", DETECTOR_CASES), DETECTOR_CASES, strict=False):
        yield cid, lambda case=case: detector_digest(*case)
    yield "short-out", lambda: native_short_out_digest(lib)
    yield "early-stop", lambda: native_early_stop_digest(lib)


@pytest.fixture(scope="module")
def recorded(spectral_lib):
    if RECORD:
        DATA.write_text(json.dumps({k: f() for k, f in all_cases(spectral_lib)}, indent=1) + "\n")
    stored = json.loads(DATA.read_text())
    # The digests hold for the FFT library and processor they were made with; another FFT
    # build may round differently, which says nothing about this code.
    if fft_digest(256, 256) != stored["fft-canary"]:
        pytest.skip("the FFT library rounds differently here than where the digests were made")
    return stored


def test_every_result_keeps_its_bits(recorded, spectral_lib):
    moved = [k for k, f in all_cases(spectral_lib) if f() != recorded[k]]
    assert moved == [], f"results changed in cases {moved}"
