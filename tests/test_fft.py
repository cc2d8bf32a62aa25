"""FFT and FFT2D against numpy.fft, the capacity convention of the native engines, and the
object frame as every kvaro type shares it."""

import numpy as np
import pytest
from conftest import complex_noise, misaligned_view

from kvaro import spectral
from kvaro.spectral import FFT, FFT2D

# Lengths on the single-precision SIMD path (multiples of 16 with factors 2, 3, 5) and off it.
SIMD_LENGTHS = [16, 48, 1024]
OTHER_LENGTHS = [1, 8, 24, 112, 1000]
LENGTHS = SIMD_LENGTHS + OTHER_LENGTHS
FLOAT_METHODS = {
    "execute_cf32": np.complex64,
    "execute_inplace_cf32": np.complex64,
    "execute_cf64": np.complex128,
    "execute_inplace_cf64": np.complex128,
}


def reference(x, sign, axes=None):
    """Unnormalised DFT in double precision: forward for sign < 0, inverse otherwise."""
    x = np.asarray(x, dtype=np.complex128)
    if axes is None:
        return np.fft.fft(x) if sign < 0 else np.fft.ifft(x) * x.size
    return np.fft.fft2(x) if sign < 0 else np.fft.ifft2(x) * x.size


def tolerance(dtype, ref):
    scale = max(1.0, float(np.abs(ref).max()))
    return scale * (2e-6 if dtype == np.complex64 else 1e-12) * np.log2(ref.size + 1)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("method", FLOAT_METHODS)
def test_float_transforms_match_numpy(rng, n, sign, method):
    dtype = FLOAT_METHODS[method]
    x = complex_noise(rng, n, dtype)
    out = getattr(FFT(n=n, sign=sign), method)(x)
    ref = reference(x, sign)
    assert out.dtype == dtype and out.shape == (n,)
    assert np.abs(out - ref).max() <= tolerance(dtype, ref)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("fmt, dtype, full_scale", [("ci16", np.int16, 32768), ("ci8", np.int8, 128)])
def test_integer_transforms_scale_to_full_scale(rng, n, fmt, dtype, full_scale):
    info = np.iinfo(dtype)
    iq = rng.integers(info.min, info.max, 2 * n, endpoint=True).astype(dtype)
    iq[:2] = [info.min, info.max]
    out = getattr(FFT(n=n), f"execute_{fmt}")(iq)
    ref = np.fft.fft((iq[0::2] + 1j * iq[1::2]) / full_scale)
    assert out.dtype == np.complex64 and out.shape == (n,)
    assert np.abs(out - ref).max() <= tolerance(np.complex64, ref)


def test_integer_conversion_is_exact_at_the_extremes():
    # With n = 1 the transform is the identity, so the converted samples show directly.
    assert FFT(n=1).execute_ci16(np.array([-32768, 0], np.int16))[0] == complex(-1.0, 0.0)
    assert FFT(n=1).execute_ci8(np.array([127, -128], np.int8))[0] == complex(0.9921875, -1.0)
    assert FFT(n=1).execute_ci16(np.array([32767, 1], np.int16))[0] == complex(0.999969482421875, 2**-15)


@pytest.mark.parametrize("ny, nx", [(64, 48), (64, 8), (16, 16), (16, 12), (12, 16), (5, 7), (1, 32), (32, 1)])
@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("method", FLOAT_METHODS)
def test_2d_transforms_match_numpy(rng, ny, nx, sign, method):
    dtype = FLOAT_METHODS[method]
    x = complex_noise(rng, (ny, nx), dtype)
    out = getattr(FFT2D(ny=ny, nx=nx, sign=sign), method)(x)
    ref = reference(x, sign, axes=(0, 1)).ravel()
    assert out.shape == (ny * nx,) and out.dtype == dtype
    assert np.abs(out - ref).max() <= tolerance(dtype, ref)


@pytest.mark.parametrize("n", [4, 48, 1000])
def test_forward_then_inverse_returns_n_times_the_input(rng, n):
    x = complex_noise(rng, n)
    back = FFT(n=n, sign=1).execute_cf64(FFT(n=n, sign=-1).execute_cf64(x))
    assert np.allclose(back, n * x, rtol=0, atol=1e-11 * n)
    grid = complex_noise(rng, (6, 8))
    back2 = FFT2D(ny=6, nx=8, sign=0).execute_cf64(FFT2D(ny=6, nx=8).execute_cf64(grid))
    assert np.allclose(back2, 48 * grid.ravel(), atol=1e-10)


def test_small_known_transforms():
    f = FFT(n=4, sign=-1, nthreads=1)
    assert (f.n, f.sign) == (4, -1)
    impulse = np.array([1, 0, 0, 0])
    for method, dtype in FLOAT_METHODS.items():
        assert np.array_equal(getattr(f, method)(impulse.astype(dtype)), np.ones(4))
    assert np.array_equal(f.execute_cf32(np.ones(4, np.complex64)), [4, 0, 0, 0])
    assert abs(FFT(n=1024).execute_cf32(np.ones(1024, np.complex64))[0].real - 1024) < 1
    assert not FFT(1024, -1, 1).execute_ci16(np.zeros(2048, np.int16)).any()
    assert not FFT(1024, -1, 1).execute_ci8(np.zeros(2048, np.int8)).any()
    g = FFT2D(ny=4, nx=4, sign=-1)
    assert (g.ny, g.nx, g.sign) == (4, 4, -1)
    grid = np.zeros((4, 4), np.complex64)
    grid[0, 0] = 1
    for method, dtype in FLOAT_METHODS.items():
        for x in (grid.astype(dtype), grid.astype(dtype).ravel()):
            r = getattr(g, method)(x)
            assert r.shape == (16,) and r.dtype == dtype and np.array_equal(r, np.ones(16))


def test_defaults_and_capacity_queries():
    f, g = FFT(), FFT2D()
    assert (f.n, f.sign, g.ny, g.nx, g.sign) == (1024, -1, 64, 64, -1)
    for name in ("execute_cf64", "execute_cf32", "execute_inplace_cf64", "execute_inplace_cf32"):
        assert getattr(f, name + "_max_out")() == 1024
        assert getattr(FFT2D(ny=3, nx=5), name + "_max_out")() == 15
    f.execute_cf32(np.ones(1024, np.complex64))
    assert f.execute_cf32_max_out() == 1024


@pytest.mark.parametrize("method", FLOAT_METHODS)
@pytest.mark.parametrize("n", [48, 24])
def test_misaligned_buffers_give_the_aligned_result(rng, method, n):
    dtype = FLOAT_METHODS[method]
    x = complex_noise(rng, n, dtype)
    f = FFT(n=n)
    expected = getattr(f, method)(x)
    x_odd = misaligned_view(n, dtype)
    x_odd[:] = x
    out = misaligned_view(n, dtype)
    result = getattr(f, method)(x_odd, out)
    assert np.array_equal(result, expected) and np.array_equal(out, expected)
    # In place on one misaligned buffer.
    assert np.array_equal(
        f.execute_inplace_cf32(x_odd, x_odd) if dtype == np.complex64 else f.execute_inplace_cf64(x_odd, x_odd),
        expected,
    )


# Float plans with whole row batches, a short last batch (40 rows), one row per batch (4096
# columns), the widened path (33 x 17) and a column tail (12 columns).
@pytest.mark.parametrize("shape", [(64, 48), (16, 12), (40, 80), (3, 4096), (33, 17)])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.threads
@pytest.mark.parametrize("nthreads", [1, 4])
def test_2d_results_do_not_depend_on_alignment_or_in_place(rng, shape, dtype, nthreads):
    x = complex_noise(rng, shape, dtype)
    g = FFT2D(ny=shape[0], nx=shape[1], sign=-1, nthreads=nthreads)
    tag = "cf32" if dtype == np.complex64 else "cf64"
    plain, in_place = getattr(g, "execute_" + tag), getattr(g, "execute_inplace_" + tag)
    expected = plain(x)
    eps = np.finfo(dtype).eps
    np.testing.assert_allclose(
        expected, np.fft.fft2(x.astype(np.complex128)).ravel(), rtol=0, atol=8 * eps * np.log2(x.size) * np.sqrt(x.size)
    )
    for offset in (4, 8) if dtype == np.complex64 else (8,):
        x_odd, out = misaligned_view(x.size, dtype, offset), misaligned_view(x.size, dtype, offset)
        x_odd[:] = x.ravel()
        assert plain(x_odd, out).tobytes() == expected.tobytes() and out.tobytes() == expected.tobytes()
        assert in_place(x_odd, x_odd).tobytes() == expected.tobytes()
    y = x.ravel().copy()
    assert in_place(y, y).tobytes() == expected.tobytes()


def test_short_input_is_zero_filled(rng):
    x = complex_noise(rng, 5, np.complex64)
    padded = np.zeros(8, np.complex64)
    padded[:5] = x
    for method in ("execute_cf32", "execute_inplace_cf32"):
        assert np.array_equal(getattr(FFT(n=8), method)(x), FFT(n=8).execute_cf32(padded))
    g = FFT2D(ny=4, nx=4)
    grid = np.zeros(16, np.complex128)
    grid[:5] = x
    assert np.allclose(g.execute_cf64(x.astype(np.complex128)), np.fft.fft2(grid.reshape(4, 4)).ravel())
    iq = np.array([1000, -2000, 3000], np.int16)  # one complex sample and an odd trailing value
    ref = np.fft.fft(np.array([1000 - 2000j, 0, 0, 0, 0, 0, 0, 0]) / 32768)
    assert np.allclose(FFT(n=8).execute_ci16(iq), ref, atol=1e-6)


# ---------------------------------------------------------------------------------------
# Native engines through ctypes: the capacity convention and truncated outputs.


@pytest.fixture(scope="module")
def lib(spectral_lib):
    return spectral_lib


def ptr(a):
    return a.ctypes.data


@pytest.fixture
def engine(lib):
    made = []

    def make(*args):
        handle = (lib.fft2d_create if len(args) == 4 else lib.fft_create)(*args)
        assert handle
        made.append((handle, lib.fft2d_destroy if len(args) == 4 else lib.fft_destroy))
        return handle

    yield make
    for handle, destroy in made:
        destroy(handle)


def test_native_creation_refusals(lib):
    assert lib.fft_create(0, -1, 1) is None
    assert lib.fft2d_create(0, 4, -1, 1) is None
    assert lib.fft2d_create(4, 0, -1, 1) is None
    assert lib.fft2d_create(2**32, 2**32, -1, 1) is None
    assert lib.fft_create(2**62, -1, 1) is None
    assert lib.pocketfft_plan_1d(0, -1) is None and lib.pocketfft_plan_2d(0, 3, -1) is None
    lib.fft_destroy(None)
    lib.fft2d_destroy(None)
    lib.pocketfft_destroy_plan(None)


def test_native_truncated_output_is_the_leading_part(lib, engine, rng):
    h = engine(4, -1, 1)
    x = complex_noise(rng, 4)
    full = np.fft.fft(x)
    out = np.full(3, 99 + 0j)
    assert lib.fft_execute_cf64(h, ptr(x), 4, ptr(out), 2) == 2
    assert np.allclose(out[:2], full[:2]) and out[2] == 99
    out32 = np.full(3, 7 + 0j, np.complex64)
    x32 = x.astype(np.complex64)
    assert lib.fft_execute_inplace_cf32(h, ptr(x32), 4, ptr(out32), 1) == 1
    assert np.allclose(out32[0], full[0], atol=1e-5) and out32[1] == 7
    h2 = engine(2, 3, -1, 1)
    g = complex_noise(rng, 6)
    out2 = np.zeros(4, np.complex128)
    assert lib.fft2d_execute_cf64(h2, ptr(g), 6, ptr(out2), 4) == 4
    assert np.allclose(out2, np.fft.fft2(g.reshape(2, 3)).ravel()[:4])


def test_native_inplace_reads_only_n_samples_and_never_modifies_input(lib, engine, rng):
    h = engine(4, -1, 1)
    x = complex_noise(rng, 6).astype(np.complex64)
    keep = x.copy()
    out = np.zeros(4, np.complex64)
    assert lib.fft_execute_inplace_cf32(h, ptr(x), 6, ptr(out), 4) == 4
    assert np.allclose(out, np.fft.fft(x[:4]), atol=1e-5) and np.array_equal(x, keep)


def test_native_capacity_queries_and_reset(lib, engine, rng):
    h = engine(12, 1, 3)
    h2 = engine(3, 5, 1, 1)
    for op in ("execute_cf64", "execute_cf32", "execute_inplace_cf64", "execute_inplace_cf32"):
        assert getattr(lib, f"fft_{op}_max_out")(h) == 12
        assert getattr(lib, f"fft2d_{op}_max_out")(h2) == 15
    assert lib.fft_execute_ci16_max_out(h) == 12 and lib.fft_execute_ci8_max_out(h) == 12
    x = complex_noise(rng, 12)
    before = np.zeros(12, np.complex128)
    lib.fft_execute_cf64(h, ptr(x), 12, ptr(before), 12)
    lib.fft_reset(h)
    lib.fft2d_reset(h2)
    after = np.zeros(12, np.complex128)
    lib.fft_execute_cf64(h, ptr(x), 12, ptr(after), 12)
    assert np.array_equal(before, after)
    assert np.allclose(after, np.fft.ifft(x) * 12)


def test_native_short_integer_input_reads_only_in_count(lib, engine):
    h = engine(16, -1, 1)
    iq = np.array([16384, -16384], np.int16)  # one complex sample: 0.5 - 0.5j
    out = np.zeros(16, np.complex64)
    assert lib.fft_execute_ci16(h, ptr(iq), 1, ptr(out)) == 16
    assert np.allclose(out, 0.5 - 0.5j)
    iq8 = np.array([64, 32], np.int8)
    assert lib.fft_execute_ci8(h, ptr(iq8), 1, ptr(out)) == 16
    assert np.allclose(out, 0.5 + 0.25j)


def test_native_plan_layer_in_place_and_out_of_place(lib, rng):
    for n in (16, 24):
        fwd, inv = lib.pocketfft_plan_1d(n, -1), lib.pocketfft_plan_1d(n, 0)
        try:
            x = complex_noise(rng, n)
            y = np.zeros(n, np.complex128)
            assert lib.pocketfft_execute_1d(fwd, ptr(x), ptr(y)) == 0
            assert np.allclose(y, np.fft.fft(x))
            lib.pocketfft_execute_1d(inv, ptr(y), ptr(y))  # in place
            assert np.allclose(y, n * x)
            x32 = x.astype(np.complex64)
            lib.pocketfft_execute_1d_cf32(fwd, ptr(x32), ptr(x32))
            assert np.allclose(x32, np.fft.fft(x), atol=1e-4)
        finally:
            lib.pocketfft_destroy_plan(fwd)
            lib.pocketfft_destroy_plan(inv)
    p2 = lib.pocketfft_plan_2d(16, 16, -1)
    try:
        g = complex_noise(rng, (16, 16))
        lib.pocketfft_execute_2d(p2, ptr(g), ptr(g))
        ones = np.ones(256, np.complex64)
        lib.pocketfft_execute_2d_cf32(p2, ptr(ones), ptr(ones))
        assert ones[0] == 256 and not ones[1:].any()
    finally:
        lib.pocketfft_destroy_plan(p2)


# ---------------------------------------------------------------------------------------
# The object frame: out= rules, the destroyed state, construction.

OUT_TYPE_ERROR = "out must be a writable, C-contiguous ndarray of the output dtype"


def test_out_is_validated():
    f = FFT(n=4)
    x = np.ones(4, np.complex64)
    readonly = np.zeros(4, np.complex64)
    readonly.flags.writeable = False
    strided = np.zeros(8, np.complex64)[::2]
    for bad in (np.zeros(4, np.float64), np.zeros(4, np.complex128), readonly, strided, [0j] * 4):
        with pytest.raises(TypeError, match=OUT_TYPE_ERROR):
            f.execute_cf32(x, bad)
    with pytest.raises(ValueError, match=r"^out has 3 elements, need >= 4$"):
        f.execute_cf32(x, np.zeros(3, np.complex64))
    with pytest.raises(ValueError, match=r"^out has 5 elements, need >= 6$"):
        f.execute_cf32(np.ones(6, np.complex64), np.zeros(5, np.complex64))


def test_out_result_is_a_view_of_out():
    f = FFT(n=4)
    out = np.full(8, 5 + 5j, np.complex64)
    r = f.execute_cf32(np.ones(4, np.complex64), out)
    assert r.shape == (4,) and r.base is out and r.ctypes.data == out.ctypes.data
    assert np.array_equal(out[:4], [4, 0, 0, 0]) and np.all(out[4:] == 5 + 5j)
    r[0] = 0  # the view is writeable
    exact = np.zeros((2, 2), np.complex128)  # any shape: only the flat data is used
    r2 = f.execute_inplace_cf64([1, 0, 0, 0], out=exact)
    assert np.array_equal(exact.ravel(), np.ones(4)) and r2.ctypes.data == exact.ctypes.data
    assert f.execute_cf32(np.ones(4, np.complex64), None).shape == (4,)


def test_inputs_are_converted_with_safe_casting():
    f = FFT(n=4)
    assert f.execute_cf32(np.ones(6, np.complex64)).shape == (4,)
    assert np.array_equal(f.execute_cf32([1, 0, 0, 0]), np.ones(4))
    assert np.array_equal(f.execute_cf64(np.array([1, 0, 0, 0], np.complex64)), np.ones(4))
    with pytest.raises(TypeError):
        f.execute_cf32(np.ones(4, np.complex128))
    with pytest.raises(TypeError):
        f.execute_ci16(np.ones(8, np.int32))


@pytest.mark.parametrize("make", [lambda: FFT(n=4), lambda: FFT2D(ny=2, nx=2)])
def test_destroyed_objects_raise(make):
    obj = make()
    assert obj.destroy() is None and obj.destroy() is None
    assert obj.__enter__() is obj and obj.__exit__(None, None, None) is None
    for call in (obj.reset, lambda: obj.sign, obj.execute_cf32_max_out, lambda: obj.execute_cf32([1j] * 4)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    fresh = type(obj).__new__(type(obj))
    with pytest.raises(RuntimeError, match="^destroyed$"):
        fresh.execute_cf64([0j])
    assert fresh.destroy() is None


def test_with_block_releases_and_propagates():
    with FFT(n=8) as f:
        assert f.n == 8
    with pytest.raises(RuntimeError, match="destroyed"):
        f.reset()
    with pytest.raises(KeyError), FFT(n=8) as g:
        raise KeyError("body")
    with pytest.raises(RuntimeError, match="destroyed"):
        g.n


def test_creation_failures_and_reinit():
    for kwargs in ({"n": 0}, {"n": 2**62}, {"n": -1}):
        with pytest.raises(MemoryError, match="^fft_create returned NULL$"):
            FFT(**kwargs)
    for kwargs in ({"ny": 0}, {"nx": 0}, {"ny": 2**32, "nx": 2**32}):
        with pytest.raises(MemoryError, match="^fft2d_create returned NULL$"):
            FFT2D(**kwargs)
    f = FFT(n=4)
    f.__init__(n=8, sign=1)
    assert (f.n, f.sign) == (8, 1)
    with pytest.raises(MemoryError):
        f.__init__(n=0)
    with pytest.raises(RuntimeError, match="destroyed"):
        f.n
    with pytest.raises(TypeError):
        FFT(n="4")
    with pytest.raises(TypeError):
        FFT().execute_ci16()


def test_types_and_module_surface():
    assert FFT.__name__ == "FFT" and FFT.__module__ == "spectral"
    assert repr(FFT2D) == "<class 'spectral.FFT2D'>"
    with pytest.raises(TypeError):
        type("Sub", (FFT,), {})
    assert "FFT(n=1024)" in spectral.__doc__
    assert FFT.execute_cf32.__doc__ == "execute_cf32(x, out) -> ndarray"
    assert FFT.n.__doc__ == "Transform length (samples)."
    assert FFT.reset.__doc__ == "No-op reset (plans are immutable after creation)."


@pytest.mark.threads
def test_engines_created_concurrently_from_native_threads(lib, rng):
    # ctypes releases the interpreter lock around each call, so these threads really run the
    # planner at the same time.
    import threading

    x = complex_noise(rng, 240)
    expected = np.fft.fft(x)
    failures = []

    def worker(n_iter):
        out = np.zeros(240, np.complex128)
        for i in range(n_iter):
            h = lib.fft_create(240, -1, 1)
            h2 = lib.fft2d_create(16 + i % 3, 48, 1, 1)
            lib.fft_execute_cf64(h, ptr(x), 240, ptr(out), 240)
            lib.fft2d_destroy(h2)
            lib.fft_destroy(h)
            if not np.allclose(out, expected):
                failures.append(i)

    threads = [threading.Thread(target=worker, args=(40,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
