"""Corr / Corr2D and the corr_* / corr2d_* cores against brute-force circular correlation."""

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import spectral

C64 = np.complex64


def brute_corr(x, ref):
    """c[k] = sum_p x[(p + k) mod n] * conj(ref[p]), directly, in float64."""
    x = np.asarray(x, np.complex128)
    ref = np.asarray(ref, np.complex128)
    return np.array([np.dot(np.roll(x, -k), np.conj(ref)) for k in range(len(ref))])


def brute_corr2d(x, ref):
    """R(i, k) = sum_{p,q} x[(p+i) % ny][(q+k) % nx] * conj(ref[p][q]), directly."""
    x = np.asarray(x, np.complex128)
    ref = np.asarray(ref, np.complex128)
    ny, nx = ref.shape
    out = np.empty((ny, nx), np.complex128)
    for i in range(ny):
        for k in range(nx):
            out[i, k] = np.sum(np.roll(x, (-i, -k), axis=(0, 1)) * np.conj(ref))
    return out


def dirichlet_weights(n, taus):
    """Band-limited interpolation kernel of an n-bin spectrum at fractional lags `taus`.

    Row t, column k is the weight of bin k in the value at lag taus[t]: exp(2 pi i f_k tau / n)
    with f_k the signed frequency of bin k, and for even n the Nyquist bin taken as the real
    cosine (the mean of its +n/2 and -n/2 images), divided by n.
    """
    k = np.arange(n)
    f = np.where(k <= n // 2, k, k - n).astype(float)
    w = np.exp(2j * np.pi * np.outer(taus, f) / n)
    if n % 2 == 0:
        w[:, n // 2] = np.cos(np.pi * np.asarray(taus, float))
    return w / n


def interp_corr(x, ref, n_out):
    """The correlation of x and ref evaluated at lags j * n / n_out by the Dirichlet kernel."""
    n = len(ref)
    spectrum = np.fft.fft(np.asarray(x, np.complex128)) * np.conj(np.fft.fft(np.asarray(ref, np.complex128)))
    return dirichlet_weights(n, np.arange(n_out) * n / n_out) @ spectrum


def close(a, b, scale):
    np.testing.assert_allclose(a, b, rtol=0, atol=2e-5 * max(scale, 1.0))


# ---------------------------------------------------------------------------------------
# Corr


@pytest.mark.parametrize("n", [1, 4, 7, 12, 100, 384])
@pytest.mark.parametrize("dwell", [1, 3])
def test_corr_dump_is_circular_cross_correlation(rng, n, dwell):
    ref = complex_noise(rng, n, C64)
    frames = complex_noise(rng, (dwell, n), C64)
    c = spectral.Corr(ref, dwell=dwell)
    for f in frames[:-1]:
        assert c.execute(f) is None
    got = c.execute(frames[-1])
    want = sum(brute_corr(f, ref) for f in frames)
    assert got.dtype == C64 and got.shape == (n,)
    close(got, want, np.abs(want).max())
    assert c.count == 0


@pytest.mark.parametrize("n, n_out", [(4, 8), (8, 24), (7, 21), (12, 40), (5, 5), (16, 17)])
def test_corr_interpolated_grid(rng, n, n_out):
    ref = complex_noise(rng, n, C64)
    x = complex_noise(rng, n, C64)
    native = spectral.Corr(ref).execute(x)
    fine = spectral.Corr(ref, n_out=n_out).execute(x)
    assert fine.shape == (n_out,)
    want = interp_corr(x, ref, n_out)
    close(fine, want, np.abs(want).max())
    if n_out % n == 0:
        close(fine[:: n_out // n], native, np.abs(native).max())


def test_corr_stated_values():
    impulse = np.array([1, 0, 0, 0], C64)
    c = spectral.Corr(ref=impulse, dwell=1, nthreads=1)
    assert (c.n, c.dwell, c.count, c.n_out, c.execute_max_out()) == (4, 1, 0, 4, 4)
    c = spectral.Corr(impulse, dwell=2)
    assert c.execute(np.ones(4, C64)) is None
    np.testing.assert_array_equal(c.execute(np.ones(4, C64)), np.full(4, 2, C64))
    c = spectral.Corr(impulse, n_out=8)
    assert c.execute_max_out() == 8
    np.testing.assert_array_equal(c.execute(np.ones(4, C64)), np.ones(8, C64))
    # The Nyquist bin is split between the two halves, so the result stays real.
    got = c.execute(np.array([1, -1, 1, -1], C64))
    np.testing.assert_allclose(got, [1, 0, -1, 0, 1, 0, -1, 0], atol=1e-6)
    assert np.all(got.imag == 0)
    c = spectral.Corr(impulse, dwell=3)
    c.execute(np.ones(4, C64))
    assert c.count == 1
    c.reset()
    assert c.count == 0


def test_corr_native_output_zero_and_n_agree(rng):
    ref = complex_noise(rng, 12, C64)
    x = complex_noise(rng, 12, C64)
    np.testing.assert_array_equal(spectral.Corr(ref, n_out=0).execute(x), spectral.Corr(ref, n_out=12).execute(x))


@pytest.mark.parametrize(
    "kwargs", [dict(ref=np.zeros(0, C64)), dict(ref=np.ones(4, C64), n_out=3), dict(ref=np.ones(4, C64), dwell=0)]
)
def test_corr_refused(kwargs):
    with pytest.raises(MemoryError, match="corr_create returned NULL"):
        spectral.Corr(**kwargs)


def test_corr_delayed_reference_peaks_at_delay(rng):
    ref = complex_noise(rng, 64, C64)
    for d in (0, 1, 17, 63):
        got = spectral.Corr(ref).execute(np.roll(ref, d))
        assert int(np.argmax(np.abs(got))) == d


def test_corr_out_buffer_rules(rng):
    ref = complex_noise(rng, 4, C64)
    x = complex_noise(rng, 4, C64)
    c = spectral.Corr(ref, dwell=2)
    with pytest.raises(ValueError, match=r"out has 3 elements, need >= 4"):
        c.execute(x, np.zeros(3, C64))
    with pytest.raises(TypeError, match="out must be a writable, C-contiguous ndarray of the output dtype"):
        c.execute(x, np.zeros(4, np.complex128))
    out = np.full(8, 9 + 9j, C64)
    assert c.execute(x, out) is None
    assert np.all(out == 9 + 9j)  # a non-dumping call leaves out alone
    got = c.execute(x, out)
    assert got.base is out and got.shape == (4,)
    assert np.all(out[4:] == 9 + 9j)
    close(got, 2 * brute_corr(x, ref), 10)


def test_corr_long_and_short_input(rng):
    ref = complex_noise(rng, 8, C64)
    x = complex_noise(rng, 12, C64)
    # A longer frame: only the first n samples count, and the result has n values.
    got = spectral.Corr(ref).execute(x)
    assert got.shape == (8,)
    close(got, brute_corr(x[:8], ref), 10)
    # A shorter frame is zero-filled to n.
    got = spectral.Corr(ref).execute(x[:5])
    close(got, brute_corr(np.r_[x[:5], np.zeros(3)], ref), 10)
    assert spectral.Corr(ref, dwell=1).execute(np.zeros(0, C64)).shape == (8,)


def test_corr_snapshot_resumes_the_dwell(rng):
    ref = complex_noise(rng, 16, C64)
    frames = complex_noise(rng, (2, 16), C64)
    a = spectral.Corr(ref, dwell=2)
    assert a.state_bytes() == 24 + 8 * 16
    a.execute(frames[0])
    blob = a.get_state()
    assert blob[:4] == b"CORR" and blob == a.get_state()
    b = spectral.Corr(ref, dwell=2)
    b.set_state(blob)
    assert b.count == 1
    np.testing.assert_array_equal(b.execute(frames[1]), a.execute(frames[1]))
    with pytest.raises(ValueError, match="state blob size mismatch"):
        spectral.Corr(np.ones(8, C64)).set_state(blob)
    damaged = b"CORX" + blob[4:]
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        b.set_state(damaged)


def test_corr_lifecycle():
    c = spectral.Corr(np.ones(4, C64))
    with c as same:
        assert same is c
    assert c.destroy() is None
    for call in (c.reset, c.execute_max_out, c.state_bytes, lambda: c.execute(np.ones(4, C64)), lambda: c.n):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()
    fresh = spectral.Corr.__new__(spectral.Corr)
    with pytest.raises(RuntimeError, match="destroyed"):
        fresh.count
    c.__init__(np.ones(6, C64))  # re-initialising brings it back
    assert c.n == 6


# ---------------------------------------------------------------------------------------
# corr_* through ctypes: truncated output and set_ref


@pytest.fixture(scope="module")
def corr_api(spectral_lib):
    return spectral_lib


def ptr(a):
    return a.ctypes.data


def test_corr_truncated_dump_and_set_ref(corr_api, rng):
    lib = corr_api
    ref = complex_noise(rng, 4, C64)
    x = complex_noise(rng, 4, C64)
    c = lib.corr_create(ptr(ref), 4, 1, 1, 0)
    assert c
    try:
        assert lib.corr_state_bytes(c) == 56
        out = np.full(4, 7, C64)
        assert lib.corr_execute(c, ptr(x), 4, ptr(out), 2) == 2
        close(out[:2], brute_corr(x, ref)[:2], 10)
        assert np.all(out[2:] == 7)
        assert lib.corr_execute(c, ptr(x), 4, ptr(out), 0) == 0  # dumps, writes nothing
        # A new reference discards a half-finished dwell.
        ref2 = complex_noise(rng, 4, C64)
        lib.corr_set_ref(c, ptr(ref2))
        assert lib.corr_execute(c, ptr(x), 4, ptr(out), 4) == 4
        close(out, brute_corr(x, ref2), 10)
    finally:
        lib.corr_destroy(c)
    lib.corr_destroy(None)


def test_corr_sizes_that_overflow_are_refused(corr_api):
    lib = corr_api
    ref = np.ones(4, C64)
    assert not lib.corr_create(ptr(ref), 4, 1, 1, 2**62)
    assert not lib.corr_create(ptr(ref), 4, 1, 1, 2**64 - 1)
    assert not lib.corr2d_create(ptr(ref), 2**32, 2**32, 1, 1, 0, 0, -1)
    assert not lib.corr2d_create(ptr(ref), 2, 2, 1, 1, 2**32, 2**32, -1)
    assert not lib.corr2d_create(ptr(ref), 0, 4, 1, 1, 0, 0, -1)
    with pytest.raises(MemoryError, match="corr2d_create returned NULL"):
        spectral.Corr2D(np.ones((2, 2), C64), ny_out=2**32, nx_out=2**32)


# ---------------------------------------------------------------------------------------
# Corr2D


def grid_ref(rng, ny, nx, single_row):
    ref = complex_noise(rng, (ny, nx), C64)
    if single_row:
        ref[1:] = 0
    return ref


@pytest.mark.parametrize("ny, nx", [(1, 5), (3, 5), (4, 6), (7, 3), (8, 8)])
@pytest.mark.parametrize("single_row", [False, True])
@pytest.mark.parametrize("dwell", [1, 2])
def test_corr2d_dump_is_circular_map(rng, ny, nx, single_row, dwell):
    ref = grid_ref(rng, ny, nx, single_row)
    frames = complex_noise(rng, (dwell, ny, nx), C64)
    c = spectral.Corr2D(ref, dwell=dwell)
    assert (c.ny, c.nx, c.n_out, c.col_out) == (ny, nx, ny * nx, -1)
    for f in frames[:-1]:
        assert c.execute(f) is None
    got = c.execute(frames[-1])
    want = sum(brute_corr2d(f, ref) for f in frames).ravel()
    assert got.shape == (ny * nx,)
    close(got, want, np.abs(want).max())


def interp_corr2d(x, ref, ny_out, nx_out):
    ny, nx = ref.shape
    spectrum = np.fft.fft2(np.asarray(x, np.complex128)) * np.conj(np.fft.fft2(np.asarray(ref, np.complex128)))
    wy = dirichlet_weights(ny, np.arange(ny_out) * ny / ny_out)
    wx = dirichlet_weights(nx, np.arange(nx_out) * nx / nx_out)
    return wy @ spectrum @ wx.T


@pytest.mark.parametrize(
    "ny, nx, ny_out, nx_out, single_row",
    [
        (4, 4, 8, 8, False),
        (3, 5, 6, 10, False),
        (4, 6, 4, 12, False),
        (2, 4, 6, 4, False),
        (4, 6, 4, 12, True),
        (3, 5, 3, 11, True),
    ],
)
def test_corr2d_interpolated_grid(rng, ny, nx, ny_out, nx_out, single_row):
    ref = grid_ref(rng, ny, nx, single_row)
    x = complex_noise(rng, (ny, nx), C64)
    fine = spectral.Corr2D(ref, ny_out=ny_out, nx_out=nx_out).execute(x)
    assert fine.shape == (ny_out * nx_out,)
    want = interp_corr2d(x, ref, ny_out, nx_out)
    close(fine.reshape(ny_out, nx_out), want, np.abs(want).max())
    if ny_out % ny == 0 and nx_out % nx == 0:
        native = spectral.Corr2D(ref).execute(x).reshape(ny, nx)
        close(fine.reshape(ny_out, nx_out)[:: ny_out // ny, :: nx_out // nx], native, np.abs(native).max())


def test_corr2d_stated_values():
    C = lambda a: np.asarray(a, C64)  # noqa: E731
    ref = np.zeros((4, 4), C64)
    ref[0, 0] = 1
    c = spectral.Corr2D(ref=ref, dwell=1, nthreads=1)
    assert (c.ny, c.nx, c.dwell, c.count, c.col_out, c.n_out, c.ny_out, c.nx_out) == (4, 4, 1, 0, -1, 16, 4, 4)
    c = spectral.Corr2D(C([[1, 0], [0, 0]]), dwell=2)
    assert c.execute(C(np.ones((2, 2)))) is None
    np.testing.assert_array_equal(c.execute(C(np.ones((2, 2)))), np.full(4, 2, C64))
    row = C([[1, 0, 0, 0], [0, 0, 0, 0]])
    x = C(np.arange(1, 9).reshape(2, 4))
    lag = spectral.Corr2D(row, col_out=1)
    assert (lag.n_out, lag.execute_max_out(), lag.col_out) == (2, 2, 1)
    for negative in (-1, -5, -(2**31)):  # any negative column selects the full map and reads back as given
        full = spectral.Corr2D(row, col_out=negative)
        assert (full.col_out, full.n_out) == (negative, 8)
    np.testing.assert_array_equal(lag.execute(x), C([2, 6]))
    np.testing.assert_array_equal(spectral.Corr2D(row).execute(x), C(np.arange(1, 9)))
    got = spectral.Corr2D(C([[1, 0], [0, 0]]), ny_out=4, nx_out=4).execute(C([[1, -1], [-1, 1]]))
    np.testing.assert_allclose(got.reshape(4, 4), [[1, 0, -1, 0], [0, 0, 0, 0], [-1, 0, 1, 0], [0, 0, 0, 0]], atol=1e-6)
    got = spectral.Corr2D(C([[1, 0, 0, 0]]), nx_out=8).execute(C([[1, -1, 1, -1]]))
    np.testing.assert_allclose(got, [1, 0, -1, 0, 1, 0, -1, 0], atol=1e-6)
    # Content only at row 1: full 2-D path, R(i, k) = x[(i + 1) mod ny][k].
    down = C([[0, 0, 0], [1, 0, 0], [0, 0, 0]])
    x3 = C(np.arange(9).reshape(3, 3) + 1j)
    np.testing.assert_allclose(spectral.Corr2D(down).execute(x3).reshape(3, 3), np.roll(x3, -1, axis=0), atol=1e-5)


@pytest.mark.parametrize("ny, nx, c0", [(3, 5, 0), (3, 5, 4), (1, 7, 3), (4, 8, 6)])
def test_corr2d_single_lag_column(rng, ny, nx, c0):
    ref = grid_ref(rng, ny, nx, True)
    frames = complex_noise(rng, (3, ny, nx), C64)
    c = spectral.Corr2D(ref, dwell=3, col_out=c0)
    for f in frames[:2]:
        assert c.execute(f) is None
    got = c.execute(frames[2])
    want = sum(brute_corr2d(f, ref) for f in frames)[:, c0]
    close(got, want, np.abs(want).max())
    # Short input: the missing samples read as zero.
    short = frames[0].ravel()[: ny * nx - 3]
    got = spectral.Corr2D(ref, col_out=c0).execute(short)
    want = brute_corr2d(np.r_[short, np.zeros(3)].reshape(ny, nx), ref)[:, c0]
    close(got, want, np.abs(want).max())


@pytest.mark.parametrize("path", ["full", "rows"])
def test_corr2d_short_frame_is_zero_filled(rng, path):
    ref = grid_ref(rng, 4, 5, path == "rows")
    x = complex_noise(rng, 13, C64)
    got = spectral.Corr2D(ref).execute(x)
    want = brute_corr2d(np.r_[x, np.zeros(7)].reshape(4, 5), ref).ravel()
    close(got, want, np.abs(want).max())


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(col_out=4),
        dict(col_out=0, nx_out=8),
        dict(col_out=0, ny_out=4),
        dict(col_out=0, second_row=True),
        dict(dwell=0),
        dict(ny_out=1),
        dict(nx_out=3),
    ],
)
def test_corr2d_refused(kwargs):
    ref = np.zeros((2, 4), C64)
    ref[0, 0] = 1
    if kwargs.pop("second_row", False):
        ref[1, 2] = 1
    with pytest.raises(MemoryError, match="corr2d_create returned NULL"):
        spectral.Corr2D(ref, **kwargs)


@pytest.mark.parametrize("ref", [np.zeros(4, C64), np.zeros((2, 2, 2), C64), np.zeros((0, 4), C64)])
def test_corr2d_reference_shape(ref):
    if ref.ndim == 2:
        with pytest.raises(MemoryError, match="corr2d_create returned NULL"):
            spectral.Corr2D(ref)
    else:
        with pytest.raises(ValueError, match=r"ref must be a 2-D \(ny, nx\) array"):
            spectral.Corr2D(ref)


def test_corr2d_set_ref(corr_api, rng):
    lib = corr_api
    ref = grid_ref(rng, 3, 4, True)
    x = complex_noise(rng, (3, 4), C64)
    out = np.zeros(12, C64)
    c = lib.corr2d_create(ptr(ref), 3, 4, 2, 1, 0, 0, -1)
    try:
        assert lib.corr2d_state_bytes(c) == 24 + 8 * 12
        assert lib.corr2d_execute(c, ptr(x), 12, ptr(out), 12) == 0
        bad = ref.copy()
        bad[1, 0] = 1
        assert lib.corr2d_set_ref(c, ptr(bad)) == -1
        # The half-finished dwell survived the refusal.
        assert lib.corr2d_execute(c, ptr(x), 12, ptr(out), 12) == 12
        close(out, 2 * brute_corr2d(x, ref).ravel(), 10)
        ref2 = grid_ref(rng, 3, 4, True)
        assert lib.corr2d_execute(c, ptr(x), 12, ptr(out), 12) == 0
        assert lib.corr2d_set_ref(c, ptr(ref2)) == 0
        lib.corr2d_execute(c, ptr(x), 12, ptr(out), 12)
        assert lib.corr2d_execute(c, ptr(x), 12, ptr(out), 5) == 5
        close(out[:5], 2 * brute_corr2d(x, ref2).ravel()[:5], 10)
    finally:
        lib.corr2d_destroy(c)


def test_corr2d_snapshot(rng):
    ref = grid_ref(rng, 4, 4, False)
    frames = complex_noise(rng, (2, 4, 4), C64)
    a = spectral.Corr2D(ref, dwell=2)
    assert a.state_bytes() == 152
    a.execute(frames[0])
    b = spectral.Corr2D(ref, dwell=2)
    b.set_state(a.get_state())
    np.testing.assert_array_equal(b.execute(frames[1]), a.execute(frames[1]))
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        spectral.Corr(np.ones(16, C64)).set_state(a.get_state())  # same size, other owner
