"""Runs of frames in one native call: PSD.accumulate_rows against the PSD's own output of each
frame alone and against numpy, CorrDetector.scan against push frame by frame with the gate
written in numpy, and the frames argument both share (overlapping strided views read in place,
anything else copied first)."""

import ctypes

import numpy as np
import pytest
from conftest import complex_noise, misaligned_view, window_values

from kvaro import _native, spectral

C64 = np.complex64
UINT64_MAX = 2**64 - 1


def strided(x, n, hop):
    """The frames of n samples every hop samples of x, as one read-only view of x."""
    return np.lib.stride_tricks.sliding_window_view(x, n)[::hop]


def layouts(frames):
    """The same frames as the view itself, a C-contiguous copy, a Python list and a misaligned copy."""
    odd = misaligned_view(frames.size, C64, offset=4).reshape(frames.shape)
    odd[...] = frames
    return {"view": frames, "copy": np.ascontiguousarray(frames), "list": frames.tolist(), "misaligned": odd}


def stream(rng, n):
    t = np.arange(n)
    return (0.5 * np.exp(0.3j * t) + 0.05 * complex_noise(rng, n)).astype(C64)


# -- PSD.accumulate_rows -----------------------------------------------------------------------


def rows_of_each_frame(nfft, window, frames, per_row, first, filled):
    """Row sums the way one frame at a time gives them: the PSD's power_twosided of each frame
    alone, added in float64, a new row after per_row frames; the first row continues `first`."""
    one = spectral.PSD(n=nfft, fs=1.0, window=window)
    rows, row, count = [], first.copy(), filled
    for f in frames:
        one.reset()
        one.accumulate(np.ascontiguousarray(f))
        row += one.power_twosided()
        count += 1
        if count == per_row:
            rows.append(row)
            row, count = np.zeros(nfft), 0
    return rows + ([row] if count else [])


@pytest.mark.parametrize(
    "nfft, hop, per_row, filled, window",
    [(64, 24, 5, 0, "hann"), (64, 64, 1, 0, "blackman-harris"), (256, 100, 7, 3, "hann"), (128, 300, 2, 1, "hann")],
)
def test_rows_sum_each_frames_own_power(rng, nfft, hop, per_row, filled, window):
    x = stream(rng, 6000)
    x[4321] = np.nan  # NaN rows: the NaN of the first such frame stays, bit for bit, as numpy's += keeps it
    frames = strided(x, nfft, hop)
    first = rng.random(nfft) * 1e-3  # the row being filled already holds `filled` frames
    want = rows_of_each_frame(nfft, window, frames, per_row, first, filled)
    psd = spectral.PSD(n=nfft, fs=1.0, window=window)
    psd.accumulate(x[:nfft])
    trace = psd.get_state()
    rows = np.empty((len(want), nfft))
    rows[0] = first
    assert psd.accumulate_rows(frames, rows, filled, per_row) == frames.shape[0]
    assert np.isnan(rows).any() and rows.tobytes() == np.array(want).tobytes()
    assert psd.count == 1 and psd.get_state() == trace  # the trace is not touched
    # numpy: |fftshift(fft(frame * w))|^2 / S1^2 summed per row.
    w = window_values(window, nfft)
    p = np.abs(np.fft.fftshift(np.fft.fft(frames.astype(np.complex128) * w, axis=1), axes=1)) ** 2 / w.sum() ** 2
    k = per_row - filled
    expected = [first + p[:k].sum(axis=0)] + [p[i : i + per_row].sum(axis=0) for i in range(k, len(p), per_row)]
    np.testing.assert_allclose(rows, np.array(expected), rtol=1e-4, atol=1e-7 * np.nanmax(p))


@pytest.mark.parametrize("layout", ["view", "copy", "list", "misaligned"])
def test_rows_are_the_same_for_every_layout_of_the_frames(rng, layout):
    x = stream(rng, 3000)
    frames = strided(x, 64, 40)
    want = np.zeros((8, 64))
    spectral.PSD(n=64).accumulate_rows(frames, want, 0, 10)
    rows = np.zeros((8, 64))
    assert spectral.PSD(n=64).accumulate_rows(layouts(frames)[layout], rows, 0, 10) == frames.shape[0]
    np.testing.assert_array_equal(rows, want)


def test_rows_stop_when_the_last_row_is_full(rng):
    frames = strided(stream(rng, 4000), 64, 32)  # 124 frames
    rows = np.zeros((3, 64))
    assert spectral.PSD(n=64).accumulate_rows(frames, rows, 2, 10) == 3 * 10 - 2
    last = np.zeros((1, 64))  # the third row holds frames 18 .. 27, and folding stopped there
    assert spectral.PSD(n=64).accumulate_rows(frames[18:], last, 0, 10) == 10
    np.testing.assert_array_equal(last[0], rows[2])
    assert spectral.PSD(n=64).accumulate_rows(frames[:0], rows, 0, 1) == 0


def test_rows_that_share_memory_with_the_frames_read_the_frames_first(rng):
    frames = complex_noise(rng, (6, 32), C64)
    shared = frames.copy()
    rows = shared.view(np.float64)  # the same bytes, one row of sums per frame
    want = np.zeros((6, 32))
    want[0] = rows[0]  # the first row is added to, whatever it holds
    spectral.PSD(n=32).accumulate_rows(frames, want, 0, 1)
    spectral.PSD(n=32).accumulate_rows(shared, rows, 0, 1)
    np.testing.assert_array_equal(rows, want)


FRAMES, ROWS = np.zeros((2, 32), C64), np.zeros((2, 32))


@pytest.mark.parametrize(
    "frames, rows, filled, per_row, error, match",
    [
        (FRAMES, np.zeros((2, 32), np.float32), 0, 1, TypeError, r"float64 ndarray of shape \(rows, 32\)"),
        (FRAMES, np.zeros(32), 0, 1, TypeError, "float64 ndarray"),
        (FRAMES, np.zeros((2, 16)), 0, 1, TypeError, "float64 ndarray"),
        (FRAMES, np.zeros((32, 2)).T, 0, 1, TypeError, "C-contiguous"),
        (np.zeros((2, 16), C64), ROWS, 0, 1, ValueError, "rows of n = 32 samples, got rows of 16"),
        (np.zeros(64, C64), ROWS, 0, 1, ValueError, "2-D array, one frame of n = 32 samples per row"),
        (FRAMES, ROWS, 0, 0, ValueError, "per_row >= 1"),
        (FRAMES, ROWS, 3, 3, ValueError, "0 <= filled < per_row"),
        (FRAMES.astype(np.complex128), ROWS, 0, 1, TypeError, "complex128"),
    ],
)
def test_rows_refuse_what_they_cannot_use(frames, rows, filled, per_row, error, match):
    with pytest.raises(error, match=match):
        spectral.PSD(n=32).accumulate_rows(frames, rows, filled, per_row)


def test_rows_refuse_a_read_only_target_and_a_destroyed_estimator():
    psd = spectral.PSD(n=32)
    readonly = np.zeros((2, 32))
    readonly.flags.writeable = False
    with pytest.raises(TypeError, match="writable"):
        psd.accumulate_rows(FRAMES, readonly)
    psd.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        psd.accumulate_rows(FRAMES, np.zeros((2, 32)))


def test_native_rows_fold_nothing_for_requests_without_room(spectral_lib):
    lib = spectral_lib
    p = lib.psd_create(32, 1.0, 0, 0.0, 1, 1.0, 0, 0, 0.1)
    try:
        x = np.ones(200, C64)
        rows = np.zeros((2, 32))

        def fold(count=200, hop=16, per_row=4, filled=0, rows_cap=2):
            return lib.psd_accumulate_rows(p, x.ctypes.data, count, hop, per_row, filled, rows.ctypes.data, rows_cap)

        assert fold() == 8
        for refused in ({"hop": 0}, {"per_row": 0}, {"filled": 4}, {"rows_cap": 0}, {"count": 31}):
            assert fold(**refused) == 0, refused
        # A row count whose frame capacity overflows 64 bits: the frames run out first.
        assert fold(per_row=UINT64_MAX) == 11
    finally:
        lib.psd_destroy(p)


# -- CorrDetector.scan -------------------------------------------------------------------------


def frame_by_frame(ref, frames, kept, threshold, mode):
    """What push gives one frame at a time, with the gate of every kept lag written in numpy:
    each frame's noise and largest statistic, the passing (frame, lag, stat, magnitude)."""
    det = spectral.CorrDetector(ref, noise_mode=mode)
    noise, best, hits = [], [], []
    for f, frame in enumerate(frames):
        ((_, _, nz, _),) = det.push(np.ascontiguousarray(frame))
        c = det.last_corr[:kept]
        mag = np.sqrt(c.real * c.real + c.imag * c.imag)
        stat = mag / np.float32(nz) if nz > 0 else np.zeros_like(mag)
        noise.append(nz)
        best.append(stat.max() if stat.size else np.float32(0))
        hits += [(f, lag, stat[lag], mag[lag]) for lag in np.flatnonzero(stat > np.float32(threshold))]
    at = np.array([h[:2] for h in hits], np.int64).reshape(-1, 2)
    stat, peak = (np.array([h[k] for h in hits], np.float32) for k in (2, 3))
    return [np.array(noise, np.float32), np.array(best, np.float32), at, stat, peak], det.last_corr.copy()


@pytest.mark.parametrize(
    "mode, kept, threshold",
    [
        ("mean", 97, 4.0),
        ("median", 128, 3.0),
        ("min", 40, 20.0),
        ("max", 97, 0.5),
        ("mean", 0, 1.0),  # no kept lag: every largest statistic 0
        ("mean", 500, -1.0),  # kept beyond the frame: all of it; every lag passes
    ],
)
def test_scan_is_push_frame_by_frame_with_every_lag_gated(rng, mode, kept, threshold):
    n, length = 128, 32
    ref = np.zeros(n, C64)
    ref[:length] = complex_noise(rng, length, C64)
    hop = n - length + 1
    x = 0.2 * complex_noise(rng, 40 * hop + n, C64)
    for at in (100, 777, 1500, 2345):
        x[at : at + length] += ref[:length]
    x[3000 : 3000 + 2 * n] = 0  # frames without noise: every statistic 0
    x[3600] = np.nan  # frames whose magnitudes are all NaN
    frames = strided(x, n, hop)
    want, last = frame_by_frame(ref, frames, min(kept, n), threshold, mode)
    det = spectral.CorrDetector(ref, noise_mode=mode)
    got = det.scan(frames, kept, threshold)
    for a, b in zip(got, want, strict=True):  # noise, best, (frame, lag), stat, magnitude
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)
    assert (got[1] == 0).any()  # frames of zeros or with a NaN sample: no positive noise
    assert det.last_corr.tobytes() == last.tobytes()


@pytest.mark.parametrize("layout", ["view", "copy", "list", "misaligned"])
def test_scan_is_the_same_for_every_layout_of_the_frames(rng, layout):
    ref = complex_noise(rng, 64, C64)
    frames = strided(complex_noise(rng, 2000, C64), 64, 50)
    want = spectral.CorrDetector(ref).scan(frames, 50, 2.0)
    got = spectral.CorrDetector(ref).scan(layouts(frames)[layout], 50, 2.0)
    for a, b in zip(got, want, strict=True):
        np.testing.assert_array_equal(a, b)


def test_scan_leaves_the_samples_waiting_in_the_ring(rng):
    ref = complex_noise(rng, 32, C64)
    x = complex_noise(rng, 96, C64)
    whole = spectral.CorrDetector(ref).push(x)
    det = spectral.CorrDetector(ref)
    assert det.push(x[:20]) == []
    det.scan(strided(complex_noise(rng, 200, C64), 32, 7), 32, 1.0)
    assert det.push(x[20:]) == whole


def test_scan_returns_every_hit_of_a_long_run(rng):
    # Every lag of every frame passes a negative threshold: far more hits than one core call holds.
    ref = complex_noise(rng, 64, C64)
    frames = strided(complex_noise(rng, 64 * 300, C64), 64, 64)
    noise, best, at, stat, peak = spectral.CorrDetector(ref).scan(frames, 64, -1.0)
    assert at.shape == (300 * 64, 2)
    np.testing.assert_array_equal(at[:, 0], np.repeat(np.arange(300), 64))
    np.testing.assert_array_equal(at[:, 1], np.tile(np.arange(64), 300))
    np.testing.assert_array_equal(stat.reshape(300, 64).max(axis=1), best)


def test_scan_refusals(rng):
    ref = complex_noise(rng, 16, C64)
    frames = np.zeros((3, 16), C64)
    with pytest.raises(ValueError, match="dwell 1 .*got 2"):
        spectral.CorrDetector(ref, dwell=2).scan(frames, 8, 1.0)
    det = spectral.CorrDetector(ref)
    with pytest.raises(ValueError, match="kept must be >= 0"):
        det.scan(frames, -1, 1.0)
    with pytest.raises(ValueError, match="rows of n = 16 samples, got rows of 8"):
        det.scan(np.zeros((3, 8), C64), 8, 1.0)
    with pytest.raises(ValueError, match="2-D array"):
        det.scan(np.zeros(48, C64), 8, 1.0)
    noise, best, at, stat, peak = det.scan(frames[:0], 8, 1.0)
    assert noise.shape == best.shape == stat.shape == peak.shape == (0,) and at.shape == (0, 2)
    det.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        det.scan(frames, 8, 1.0)


def test_native_scan_stops_where_hits_might_not_fit(spectral_lib, rng):
    lib = spectral_lib
    ref = complex_noise(rng, 16, C64)
    x = complex_noise(rng, 16 * 10, C64)
    d = lib.detector_create(ref.ctypes.data, 16, 1, 0, UINT64_MAX, 0, 0.0, 1)
    try:
        noise, best = np.zeros(10, np.float32), np.zeros(10, np.float32)
        hits = (_native.DetHit * 40)()
        count = ctypes.c_size_t(99)

        def scan(count_=160, hop=16, kept=16, threshold=-1.0, frames_cap=10, hits_cap=40, hit_count=True):
            return lib.detector_scan(
                d,
                x.ctypes.data,
                count_,
                hop,
                kept,
                threshold,
                noise.ctypes.data,
                best.ctypes.data,
                frames_cap,
                hits,
                hits_cap,
                ctypes.byref(count) if hit_count else None,
            )

        assert scan() == 2 and count.value == 32  # 40 slots: room for two frames of 16 hits
        assert [(h.frame, h.lag) for h in hits[:18:16]] == [(0, 0), (1, 0)]
        assert scan(hits_cap=15) == 0 and count.value == 0  # fewer slots than one frame's lags
        assert scan(kept=100, hits_cap=16) == 1  # kept beyond the frame counts as n
        assert scan(threshold=1e30, frames_cap=3) == 3 and count.value == 0
        assert scan(hit_count=False) == 2
        for kwargs in ({"hop": 0}, {"count_": 15}, {"frames_cap": 0}):
            assert scan(**kwargs) == 0, kwargs
    finally:
        lib.detector_destroy(d)
    d = lib.detector_create(ref.ctypes.data, 16, 2, 0, UINT64_MAX, 0, 0.0, 1)
    try:
        assert lib.detector_scan(d, x.ctypes.data, 160, 16, 16, 1.0, noise.ctypes.data, best.ctypes.data, 10,
                                 hits, 40, None) == 0  # fmt: skip
    finally:
        lib.detector_destroy(d)


# -- threads -----------------------------------------------------------------------------------


def test_runs_of_frames_let_other_threads_run_and_take_turns_on_one_object(rng):
    from test_threads import run_threads, ticks_while

    x = complex_noise(rng, 1 << 21, C64)
    frames = strided(x, 1024, 512)
    psd, rows = spectral.PSD(n=1024), np.zeros((1, 1024))
    assert ticks_while(lambda: psd.accumulate_rows(frames, rows, 0, 1 << 40)) > 20
    ref = complex_noise(rng, 1024, C64)
    det = spectral.CorrDetector(ref)
    assert ticks_while(lambda: det.scan(frames, 512, 5.0)) > 20
    # Threads sharing one detector: each call's frames are its own, whoever runs in between.
    parts = [strided(complex_noise(rng, 1 << 16, C64), 1024, 700) for _ in range(6)]
    want = [spectral.CorrDetector(ref).scan(p, 700, 3.0) for p in parts]
    shared, got = spectral.CorrDetector(ref), [None] * len(parts)

    def work(i):
        for _ in range(5):
            got[i] = shared.scan(parts[i], 700, 3.0)

    run_threads(work, len(parts))
    for g, w in zip(got, want, strict=True):
        for a, b in zip(g, w, strict=True):
            np.testing.assert_array_equal(a, b)
