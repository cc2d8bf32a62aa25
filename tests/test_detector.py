"""CorrDetector / CorrDetector2D and the detector_* / detector2d_* cores against an independent
frame-by-frame model written with numpy FFTs."""

import ctypes
import gc
import math

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import _native, spectral

C64 = np.complex64
MODES = ["mean", "median", "min", "max"]
UINT64_MAX = 2**64 - 1


def noise_of(mag, lo, hi, mode):
    window = mag[lo : hi + 1]
    if mode == "mean":
        return window.mean()
    if mode == "median":
        return np.sort(window)[len(window) // 2]  # the upper middle value for an even count
    return window.min() if mode == "min" else window.max()


def model(stream, ref, dwell=1, lo=0, hi=UINT64_MAX, mode="mean", threshold=0.0):
    """Every dump of the stream as (flat peak index, peak, noise, stat, reported, corr), in float64."""
    ref = np.asarray(ref, np.complex128)
    shape = ref.shape
    n = ref.size
    lo, hi = sorted((min(lo, n - 1), min(hi, n - 1)))
    fft = np.fft.fft2 if ref.ndim == 2 else np.fft.fft
    ifft = np.fft.ifft2 if ref.ndim == 2 else np.fft.ifft
    ref_spec = np.conj(fft(ref))
    acc = np.zeros(shape, np.complex128)
    count = 0
    dumps = []
    for f in range(len(stream) // n):
        acc += fft(np.asarray(stream[f * n : (f + 1) * n], np.complex128).reshape(shape)) * ref_spec
        count += 1
        if count < dwell:
            continue
        corr = ifft(acc).ravel()
        mag = np.abs(corr)
        at = int(np.argmax(mag))
        noise = noise_of(mag, lo, hi, mode)
        stat = mag[at] / noise if noise > 0 else 0.0
        dumps.append((at, mag[at], noise, stat, threshold == 0 or stat > threshold, corr))
        acc[:] = 0
        count = 0
    return dumps


def assert_detections(got, dumps, nx=None):
    want = [d for d in dumps if d[4]]
    assert len(got) == len(want)
    for g, w in zip(got, want, strict=False):
        if nx is None:
            assert g[0] == w[0]
        else:
            assert (g[0], g[1]) == divmod(w[0], nx)
        np.testing.assert_allclose(g[-3:], w[1:4], rtol=2e-4, atol=1e-5)


def planted_stream(rng, ref, frames, amplitude=3.0):
    """Noise with the reference planted, circularly shifted, in every other frame."""
    n = ref.size
    stream = complex_noise(rng, frames * n, C64)
    for f in range(0, frames, 2):
        shift = rng.integers(n)
        stream[f * n : (f + 1) * n] += amplitude * np.roll(ref.ravel(), shift)
    return stream


def impulse(n, at=0):
    ref = np.zeros(n, C64)
    ref[at] = 1
    return ref


# ---------------------------------------------------------------------------------------
# CorrDetector against the model


@pytest.mark.parametrize(
    "n, dwell, mode", [(8, 1, "mean"), (64, 2, "median"), (100, 1, "min"), (384, 3, "max"), (1000, 1, "median")]
)
def test_stream_in_random_chunks_matches_model(rng, n, dwell, mode):
    ref = complex_noise(rng, n, C64)
    stream = planted_stream(rng, ref, frames=12 * dwell)
    stream = np.r_[stream, stream[: n // 2]]  # a partial frame stays pending
    lo, hi = n // 4, n - 2
    dumps = model(stream, ref, dwell, lo, hi, mode)
    det = spectral.CorrDetector(ref, dwell=dwell, noise_lo=lo, noise_hi=hi, noise_mode=mode)
    whole = det.push(stream)
    assert_detections(whole, dumps)
    # The same stream cut into random chunks gives exactly the same detections.
    det = spectral.CorrDetector(ref, dwell=dwell, noise_lo=lo, noise_hi=hi, noise_mode=mode)
    cuts = np.sort(rng.integers(0, len(stream), size=25))
    pieces = [det.push(chunk) for chunk in np.split(stream, cuts)]
    assert [d for p in pieces for d in p] == whole
    np.testing.assert_allclose(det.last_corr, dumps[-1][5], atol=2e-4 * np.abs(dumps[-1][5]).max())


def test_threshold_gate_matches_model(rng):
    ref = complex_noise(rng, 128, C64)
    stream = planted_stream(rng, ref, frames=20)
    stats = sorted(d[3] for d in model(stream, ref))
    gaps = np.diff(stats)
    threshold = float(stats[np.argmax(gaps)] + gaps.max() / 2)  # far from every statistic
    dumps = model(stream, ref, threshold=threshold)
    assert 0 < sum(d[4] for d in dumps) < len(dumps)
    assert_detections(spectral.CorrDetector(ref, threshold=threshold).push(stream), dumps)


def test_every_detection_of_a_long_chunk_is_returned():
    det = spectral.CorrDetector(impulse(8), dwell=1, threshold=0.0)
    got = det.push(np.ones(1000, C64))
    assert len(got) == 125 and det.count == 0
    assert all(g == (0, 1.0, 1.0, 1.0) for g in got)
    assert len(det.push(np.ones(20000, C64))) == 2500


def test_stated_detector_values():
    det = spectral.CorrDetector(ref=impulse(8), dwell=1, noise_lo=1, noise_hi=7, noise_mode="mean", threshold=0.0)
    assert (det.n, det.dwell, det.ring_cap, det.noise_lo, det.noise_hi, det.threshold) == (8, 1, 512, 1, 7, 0.0)
    assert det.last_corr is None
    assert det.push(np.ones(3, C64)) == []
    assert det.last_corr is None
    assert det.push(np.ones(5, C64)) == [(0, 1.0, 1.0, 1.0)]
    det.reset()
    assert det.count == 0 and det.last_corr is None
    # Impulse against impulse with the noise range away from the peak: noise 0, stat 0, reported.
    assert det.push(impulse(8)) == [(0, 1.0, 0.0, 0.0)]
    # Equal magnitudes everywhere: the first maximum.
    assert spectral.CorrDetector(np.ones(8, C64)).push(np.ones(8, C64))[0][0] == 0


@pytest.mark.parametrize("lo, hi, want", [(5, 2, (2, 5)), (0, 100, (0, 7)), (0, UINT64_MAX, (0, 7)), (9, 12, (7, 7))])
def test_noise_range_is_clamped_and_ordered(lo, hi, want):
    det = spectral.CorrDetector(impulse(8), noise_lo=lo, noise_hi=hi)
    assert (det.noise_lo, det.noise_hi) == want


@pytest.mark.parametrize(
    "mags, hi, mode, want",
    [
        ([1, 2, 3, 4], 3, "median", 3.0),
        ([1, 2, 3, 4], 2, "median", 2.0),
        ([4, 2, 3, 1], 3, "min", 1.0),
        ([1, 2, 5, 4], 3, "max", 5.0),
        ([1, 2, 3, 6], 3, "mean", 3.0),
    ],
)
def test_noise_modes(mags, hi, mode, want):
    det = spectral.CorrDetector(impulse(4), noise_lo=0, noise_hi=hi, noise_mode=mode)
    (rec,) = det.push(np.asarray(mags, C64))
    assert rec[2] == pytest.approx(want, rel=1e-6)


@pytest.mark.parametrize(
    "threshold, peak, reported",
    [(2.0, 2.0, False), (2.0, 2.5, True), (-1.0, 1.5, True), (-0.0, 1.5, True), (3.0, 2.5, False)],
)
def test_threshold_is_strict(threshold, peak, reported):
    det = spectral.CorrDetector(impulse(4), noise_lo=1, noise_hi=3, threshold=threshold)
    got = det.push(np.array([peak, 1, 1, 1], C64))
    assert bool(got) == reported
    if reported:
        assert got[0][3] == pytest.approx(peak)


@pytest.mark.parametrize(
    "mags, lag",
    [
        ([1, 2, 4, 5, 5, 3, 0], 3),
        ([3, 3, 3, 3, 3, 3, 3, 3, 3], 0),
        ([0, 0, 0, 0, 0, 0, 0, 0, 0, 7], 9),
        ([2] + [1] * 12 + [2], 0),
        ([1] * 13 + [2, 2], 13),
        ([0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8], 8),
    ],
)
def test_peak_is_the_first_maximum(mags, lag):
    n = len(mags)
    (rec,) = spectral.CorrDetector(impulse(n), noise_mode="max").push(np.asarray(mags, C64))
    assert rec[0] == lag and rec[1] == pytest.approx(mags[lag], rel=1e-6)


def test_nan_magnitude_at_index_zero_is_the_peak():
    x = np.ones(8, C64)
    x[0] = np.nan
    (rec,) = spectral.CorrDetector(impulse(8), noise_lo=1, noise_hi=7).push(x)
    assert rec[0] == 0 and math.isnan(rec[1])


def test_dwell_two_pushes_one_dump():
    det = spectral.CorrDetector(impulse(8), dwell=2)
    assert len(det.push(np.ones(16, C64))) == 1 and det.count == 0


@pytest.mark.parametrize(
    "cls, ref", [(spectral.CorrDetector, impulse(8)), (spectral.CorrDetector2D, impulse(16).reshape(4, 4))]
)
def test_creation_refusals(cls, ref):
    name = "detector_create" if cls is spectral.CorrDetector else "detector2d_create"
    with pytest.raises(MemoryError, match=f"{name} returned NULL"):
        cls(ref, dwell=0)
    with pytest.raises(MemoryError, match=f"{name} returned NULL"):
        cls(np.zeros((0, 4) if ref.ndim == 2 else 0, C64))
    with pytest.raises(ValueError, match='noise_mode must be one of "mean", "median", "min", "max", got \'avg\''):
        cls(ref, noise_mode="avg")


def test_detector2d_reference_rank():
    with pytest.raises(ValueError, match="ref must be a 2-D array"):
        spectral.CorrDetector2D(np.zeros(16, C64))


# ---------------------------------------------------------------------------------------
# Snapshots


def test_snapshot_mid_stream_continues_the_stream(rng):
    ref = complex_noise(rng, 64, C64)
    stream = planted_stream(rng, ref, frames=9)
    whole = spectral.CorrDetector(ref, dwell=2).push(stream)
    a = spectral.CorrDetector(ref, dwell=2)
    first = a.push(stream[:341])  # half a dwell and a partial frame in progress
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 72 + 8 * 64 + 8 * 512 and blob[:4] == b"DET1"
    b = spectral.CorrDetector(ref, dwell=2)
    b.set_state(blob)
    assert b.count == a.count == 1
    assert first + b.push(stream[341:]) == whole


def test_snapshot_stated_case():
    a = spectral.CorrDetector(impulse(8), noise_lo=1, noise_hi=7)
    assert a.state_bytes() == 4232
    a.push(np.ones(3, C64))
    b = spectral.CorrDetector(impulse(8), noise_lo=1, noise_hi=7)
    b.set_state(a.get_state())
    assert b.push(np.ones(5, C64)) == a.push(np.ones(5, C64)) == [(0, 1.0, 1.0, 1.0)]


def test_restored_flag_shows_zeros_not_garbage(rng):
    ref = complex_noise(rng, 32, C64)
    a = spectral.CorrDetector(ref)
    a.push(complex_noise(rng, 32, C64))
    b = spectral.CorrDetector(ref)
    b.set_state(a.get_state())
    assert b.last_corr is not None
    np.testing.assert_array_equal(b.last_corr, np.zeros(32, C64))


def test_snapshot_with_fill_beyond_the_ring_is_refused_whole(rng):
    ref = complex_noise(rng, 8, C64)
    a = spectral.CorrDetector(ref, dwell=2)
    a.push(np.ones(11, C64))
    blob = bytearray(a.get_state())
    fill_at = 16 + 24 + 8 * 8
    assert int.from_bytes(blob[fill_at : fill_at + 8], "little") == 3
    blob[fill_at : fill_at + 8] = (a.ring_cap + 1).to_bytes(8, "little")
    b = spectral.CorrDetector(ref, dwell=2)
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        b.set_state(bytes(blob))
    assert b.count == 0  # not even the nested correlator part was restored
    other = spectral.CorrDetector(complex_noise(rng, 16, C64))
    with pytest.raises(ValueError, match="state blob size mismatch"):
        other.set_state(a.get_state())


# ---------------------------------------------------------------------------------------
# last_corr views


def test_last_corr_is_a_shared_writable_view(rng):
    ref = complex_noise(rng, 16, C64)
    det = spectral.CorrDetector(ref)
    x = complex_noise(rng, 16, C64)
    det.push(x)
    v1, v2 = det.last_corr, det.last_corr
    assert v1.dtype == C64 and v1.shape == (16,) and v1.flags.writeable and v1.flags.c_contiguous
    assert np.shares_memory(v1, v2)
    np.testing.assert_allclose(v1, model(x, ref)[0][5], atol=1e-4)
    # The next dump overwrites it in place, reported or not.
    y = complex_noise(rng, 16, C64)
    det.push(y)
    np.testing.assert_allclose(v1, model(y, ref)[0][5], atol=1e-4)


@pytest.mark.parametrize("release", ["destroy", "exit", "reinit", "delete", "reset"])
@pytest.mark.parametrize("cls, shape", [(spectral.CorrDetector, (16,)), (spectral.CorrDetector2D, (4, 4))])
def test_last_corr_views_outlive_the_detector(rng, release, cls, shape):
    ref = complex_noise(rng, shape, C64)
    det = cls(ref)
    det.push(complex_noise(rng, 16, C64))
    view = det.last_corr
    kept = view.copy()
    if release == "destroy":
        det.destroy()
        det.destroy()
        with pytest.raises(RuntimeError, match="destroyed"):
            det.last_corr
    elif release == "exit":
        with det:
            pass
    elif release == "reinit":
        det.__init__(ref)
        assert det.last_corr is None
    elif release == "delete":
        del det
        gc.collect()
    else:
        det.reset()
        assert det.last_corr is None
    # Reading and writing the old view touches live memory that still shows the last dump.
    np.testing.assert_array_equal(view, kept)
    view[:] = 0
    assert not view.any()
    del view
    gc.collect()


def test_unconstructed_detector_is_destroyed():
    det = spectral.CorrDetector.__new__(spectral.CorrDetector)
    for call in (lambda: det.last_corr, lambda: det.push(np.ones(8, C64)), det.reset, det.get_state):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()
    assert det.destroy() is None and det.__exit__(None, None, None) is None


# ---------------------------------------------------------------------------------------
# CorrDetector2D


@pytest.mark.parametrize(
    "ny, nx, single_row, dwell, mode",
    [(4, 4, False, 1, "mean"), (3, 7, True, 2, "median"), (16, 24, False, 1, "max"), (5, 40, True, 1, "min")],
)
def test_detector2d_stream_matches_model(rng, ny, nx, single_row, dwell, mode):
    ref = complex_noise(rng, (ny, nx), C64)
    if single_row:
        ref[1:] = 0
    stream = planted_stream(rng, ref, frames=10 * dwell)
    lo, hi = 3, ny * nx - 5
    dumps = model(stream, ref, dwell, lo, hi, mode)
    det = spectral.CorrDetector2D(ref, dwell=dwell, noise_lo=lo, noise_hi=hi, noise_mode=mode)
    assert (det.ny, det.nx, det.n) == (ny, nx, ny * nx)
    whole = det.push(stream.reshape(-1, nx) if len(stream) % nx == 0 else stream)
    assert_detections(whole, dumps, nx=nx)
    det = spectral.CorrDetector2D(ref, dwell=dwell, noise_lo=lo, noise_hi=hi, noise_mode=mode)
    cuts = np.sort(rng.integers(0, len(stream), size=15))
    assert [d for chunk in np.split(stream, cuts) for d in det.push(chunk)] == whole


def test_detector2d_stated_values(rng):
    ref = impulse(16).reshape(4, 4)
    det = spectral.CorrDetector2D(ref=ref, dwell=1, noise_lo=1, noise_hi=15, noise_mode="mean", threshold=0.0)
    assert (det.ny, det.nx, det.n, det.dwell, det.ring_cap, det.state_bytes()) == (4, 4, 16, 1, 512, 4304)
    assert det.push(np.ones((4, 4), C64)) == [(0, 0, 1.0, 1.0, 1.0)]
    # Flat index 9 with nx = 4 is row 2, column 1.
    assert det.push(impulse(16, 9))[0][:2] == (2, 1)
    # A shift by 2 rows and 3 columns.
    pattern = complex_noise(rng, (4, 4), C64)
    det = spectral.CorrDetector2D(pattern)
    assert det.push(np.roll(pattern, (2, 3), axis=(0, 1)))[0][:2] == (2, 3)
    assert spectral.CorrDetector2D(pattern).noise_hi == 15


def test_detector2d_nan_at_index_zero(rng):
    x = np.ones((4, 4), C64) * 5
    x[0, 0] = np.nan
    (rec,) = spectral.CorrDetector2D(impulse(16).reshape(4, 4), noise_lo=8, noise_hi=15).push(x)
    assert rec[:2] == (0, 0) and math.isnan(rec[2])


def test_detector2d_snapshot_mid_stream(rng):
    ref = complex_noise(rng, (4, 6), C64)
    stream = planted_stream(rng, ref, frames=8)
    whole = spectral.CorrDetector2D(ref, dwell=3).push(stream)
    a = spectral.CorrDetector2D(ref, dwell=3)
    first = a.push(stream[:100])
    b = spectral.CorrDetector2D(ref, dwell=3)
    blob = a.get_state()
    assert blob[:4] == b"DET2" and len(blob) == 80 + 8 * 24 + 8 * 512
    b.set_state(blob)
    assert first + b.push(stream[100:]) == whole


# ---------------------------------------------------------------------------------------
# The native functions


@pytest.fixture(scope="module")
def det_api(spectral_lib):
    return spectral_lib


def test_native_push_stops_at_max_results(det_api):
    lib = det_api
    ref = impulse(8)
    d = lib.detector_create(ref.ctypes.data, 8, 1, 0, UINT64_MAX, 0, 0.0, 1)
    try:
        x = np.ones(10000, C64)
        out = (_native.DetResult * 64)()
        assert lib.detector_push(d, x.ctypes.data, 10000, out, 64) == 64
        assert lib.detector_push(d, x.ctypes.data, 0, out, 64) == 0
        assert lib.detector_push(d, x.ctypes.data, 10000, out, 0) == 0
        used = ctypes.c_size_t(7)
        assert lib.detector_push_consumed(d, x.ctypes.data, 10000, out, 64, ctypes.byref(used)) == 64
        assert used.value == 512
        # The sibling drains what an earlier stop left in the ring, even for an empty chunk.
        assert lib.detector_push(d, x.ctypes.data, 10000, out, 1) == 1  # stops with 63 frames held
        assert lib.detector_push_consumed(d, x.ctypes.data, 0, out, 64, ctypes.byref(used)) == 63
        assert used.value == 0
        lib.detector_set_threshold(d, 5.0)
        assert lib.detector_push(d, x.ctypes.data, 80, out, 64) == 0
        lib.detector_set_ref(d, impulse(8, 3).ctypes.data)
        lib.detector_set_threshold(d, 0.0)
        assert lib.detector_push(d, impulse(8).ctypes.data, 8, out, 64) == 1
        assert out[0].lag == 5  # x advanced by 5 lines up with an impulse at 3
    finally:
        lib.detector_destroy(d)
    lib.detector_destroy(None)
    # A frame length whose ring cannot be represented is refused before anything is read.
    assert not lib.detector_create(ref.ctypes.data, 2**61, 1, 0, UINT64_MAX, 0, 0.0, 1)
    assert not lib.detector2d_create(ref.ctypes.data, 2**32, 2**32, 1, 0, UINT64_MAX, 0, 0.0, 1)
    assert not lib.detector2d_create(ref.ctypes.data, 0, 8, 1, 0, UINT64_MAX, 0, 0.0, 1)


def test_native_detector2d_set_ref_refusal(det_api):
    lib = det_api
    ref = impulse(16).reshape(4, 4)
    d = lib.detector2d_create(ref.ctypes.data, 4, 4, 2, 0, UINT64_MAX, 0, 0.0, 1)
    try:
        out = (_native.DetResult2D * 64)()
        used = ctypes.c_size_t()
        x = np.ones(20, C64)
        assert lib.detector2d_push_consumed(d, x.ctypes.data, 20, out, 16, ctypes.byref(used)) == 0
        bad = ref.copy()
        bad[1, 1] = 1
        assert lib.detector2d_set_ref(d, bad.ctypes.data) == -1
        # Reset happened: the 4 pending samples and the half dwell are gone.
        assert lib.detector2d_push_consumed(d, x.ctypes.data, 16, out, 16, ctypes.byref(used)) == 0
        assert lib.detector2d_push_consumed(d, x.ctypes.data, 16, out, 16, ctypes.byref(used)) == 1
        assert lib.detector2d_set_ref(d, impulse(16, 2).ctypes.data) == 0
    finally:
        lib.detector2d_destroy(d)


EXPORTED = [
    "corr_create",
    "corr_destroy",
    "corr_reset",
    "corr_set_ref",
    "corr_execute",
    "corr_execute_max_out",
    "corr_state_bytes",
    "corr_get_state",
    "corr_set_state",
    "corr2d_create",
    "corr2d_destroy",
    "corr2d_reset",
    "corr2d_set_ref",
    "corr2d_execute",
    "corr2d_execute_max_out",
    "corr2d_state_bytes",
    "corr2d_get_state",
    "corr2d_set_state",
    "detector_create",
    "detector_destroy",
    "detector_reset",
    "detector_set_ref",
    "detector_set_threshold",
    "detector_push",
    "detector_push_consumed",
    "detector_state_bytes",
    "detector_get_state",
    "detector_set_state",
    "detector2d_create",
    "detector2d_destroy",
    "detector2d_reset",
    "detector2d_set_ref",
    "detector2d_set_threshold",
    "detector2d_push",
    "detector2d_push_consumed",
    "detector2d_state_bytes",
    "detector2d_get_state",
    "detector2d_set_state",
]


def test_correlation_families_are_exported(spectral_lib):
    assert [name for name in EXPORTED if not hasattr(spectral_lib, name)] == []


@pytest.mark.parametrize("n, lo, hi", [(64, 0, UINT64_MAX), (37, 5, 30), (8, 3, 3)])
def test_dump_statistics_are_exact_float32(rng, n, lo, hi):
    """last_corr is bit for bit the Corr dump of the same frame, and the statistics are the
    float32 formulas: |c| = sqrt(re*re + im*im), the first maximum, the mean as a sum in index
    order divided by the count."""
    ref = complex_noise(rng, n, C64)
    frames = complex_noise(rng, (5, n), C64)
    det = spectral.CorrDetector(ref, noise_lo=lo, noise_hi=hi)
    corr = spectral.Corr(ref)
    lo, hi = min(lo, n - 1), min(hi, n - 1)
    # One frame per push, then several frames per push (dumps evaluated two at a time).
    records = [det.push(frame)[0] for frame in frames[:2]] + det.push(frames[2:].ravel())
    for frame, rec in zip(frames, records, strict=False):
        dump = corr.execute(frame)
        mag = np.sqrt(dump.real * dump.real + dump.imag * dump.imag)
        total = np.float32(0)
        for v in mag[lo : hi + 1]:
            total = np.float32(total + v)
        noise = np.float32(total / np.float32(hi - lo + 1))
        lag = int(np.argmax(mag))
        assert rec == (lag, float(mag[lag]), float(noise), float(np.float32(mag[lag] / noise)))
    assert det.last_corr.tobytes() == dump.tobytes()
