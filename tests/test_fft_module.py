"""kvaro.fft against numpy.fft over shapes, axes, lengths, norms, dtypes and strides, and through
scipy.fft's backend protocol."""

import numpy as np
import pytest
import scipy.fft
from conftest import complex_noise

import kvaro.fft as kfft

NORMS = [None, "backward", "ortho", "forward"]


def close(got, want):
    """numpy's result within float rounding, in numpy's dtype and shape."""
    assert got.dtype == want.dtype and got.shape == want.shape
    single = want.dtype == np.complex64
    scale = max(1.0, float(np.abs(want).max(initial=0.0)))
    assert np.abs(got - want).max(initial=0.0) <= scale * (2e-6 if single else 1e-13) * np.log2(max(want.size, 2) + 1)


def inputs(rng):
    """name -> array: dtypes numpy converts differently, and views that are not C-ordered."""
    z = complex_noise(rng, (6, 10, 12))
    return {
        "complex128": z,
        "complex64": z.astype(np.complex64),
        "float32": z.real.astype(np.float32),
        "float64": z.real.copy(),
        "int16": (z.real * 1000).astype(np.int16),
        "transposed": z.transpose(2, 0, 1),
        "every-other": z[:, ::2, ::3],
        "fortran": np.asfortranarray(z.astype(np.complex64)),
    }


@pytest.mark.parametrize(
    "name", ["complex128", "complex64", "float32", "float64", "int16", "transposed", "every-other", "fortran"]
)
@pytest.mark.parametrize("func", ["fft", "ifft"])
@pytest.mark.parametrize("axis", [0, 1, -1])
@pytest.mark.parametrize("n", [None, 5, 17])
@pytest.mark.parametrize("norm", NORMS)
def test_1d_transforms_match_numpy(rng, name, func, axis, n, norm):
    x = inputs(rng)[name]
    close(getattr(kfft, func)(x, n=n, axis=axis, norm=norm), getattr(np.fft, func)(x, n=n, axis=axis, norm=norm))


@pytest.mark.parametrize("name", ["complex128", "complex64", "transposed", "every-other"])
@pytest.mark.parametrize(
    "func, s, axes",
    [
        ("fft2", None, (-2, -1)),
        ("ifft2", None, (-2, -1)),
        ("fft2", (8, 20), (-2, -1)),
        ("fft2", None, (0, 2)),
        ("ifft2", None, (2, 1)),
        ("fftn", None, None),
        ("ifftn", None, None),
        ("fftn", (3, 4), (-2, -1)),
        ("fftn", None, (1,)),
        ("ifftn", (4, 6, 8), (0, 1, 2)),
        ("fftn", None, (1, 1)),
    ],
)
@pytest.mark.parametrize("norm", NORMS)
def test_nd_transforms_match_numpy(rng, name, func, s, axes, norm):
    x = inputs(rng)[name]
    close(getattr(kfft, func)(x, s=s, axes=axes, norm=norm), getattr(np.fft, func)(x, s=s, axes=axes, norm=norm))


@pytest.mark.threads
@pytest.mark.parametrize("workers", [1, 3, -1])
def test_workers_change_nothing(rng, workers):
    x = complex_noise(rng, (512, 64), np.complex64)
    one = kfft.fft(x)
    assert np.array_equal(kfft.fft(x, workers=workers), one)
    close(kfft.fft2(x, workers=workers), np.fft.fft2(x))


def test_out_receives_the_result(rng):
    x = complex_noise(rng, (5, 8, 6))
    for axis in (0, 1, 2):
        out = np.empty((5, 8, 6), complex)
        assert kfft.fft(x, axis=axis, out=out) is out
        close(out, np.fft.fft(x, axis=axis))
    strided = np.zeros((5, 8, 12), complex)[:, :, ::2]
    kfft.ifft(x, out=strided)
    close(strided, np.fft.ifft(x))
    single = np.empty((5, 8, 6), np.complex64)  # numpy casts a double result into it too
    kfft.fft(x, out=single)
    close(single, np.fft.fft(x).astype(np.complex64))
    inplace = x.copy()
    kfft.fft(inplace, out=inplace)
    close(inplace, np.fft.fft(x))
    grid = np.empty((5, 8, 6), complex)
    assert kfft.fft2(x, out=grid) is grid
    close(grid, np.fft.fft2(x))


def test_single_calls_keep_numpys_results(rng):
    x = complex_noise(rng, 16, np.complex64)
    close(kfft.fft(x), np.fft.fft(x))
    close(kfft.ifft(list(x)), np.fft.ifft(list(x)))
    close(kfft.fft(np.zeros((0, 4), np.complex64)), np.fft.fft(np.zeros((0, 4), np.complex64)))


def test_errors_read_as_numpys():
    x = np.ones(4, complex)
    with pytest.raises(ValueError, match=r"Invalid number of FFT data points \(0\)"):
        kfft.fft(x, n=0)
    with pytest.raises(ValueError, match="Invalid number of FFT data points"):
        kfft.fft(np.ones((4, 0)))
    with pytest.raises(ValueError, match="Invalid norm value"):
        kfft.fft(x, norm="unitary")
    with pytest.raises(ValueError, match="wrong shape"):
        kfft.fft(x, out=np.empty(5, complex))
    with pytest.raises(TypeError, match="complex ndarray"):
        kfft.fft(x, out=np.empty(4))
    with pytest.raises(ValueError, match="different lengths"):
        kfft.fftn(np.ones((4, 4)), s=(4,), axes=(0, 1))
    with pytest.raises(np.exceptions.AxisError):
        kfft.fft(x, axis=1)
    with pytest.raises(ValueError, match="workers must not be zero"):
        kfft.fft(x, workers=0)
    with pytest.raises(TypeError, match="use numpy.fft"):
        kfft.fft(np.ones(4, np.clongdouble))


def test_helpers_are_numpys():
    assert kfft.fftfreq is np.fft.fftfreq and kfft.fftshift is np.fft.fftshift and kfft.ifftshift is np.fft.ifftshift
    assert np.array_equal(kfft.fftshift(kfft.fftfreq(8, 0.5)), np.fft.fftshift(np.fft.fftfreq(8, 0.5)))


# --- scipy.fft backend ---


@pytest.mark.parametrize(
    "func, kwargs",
    [
        ("fft", {}),
        ("ifft", {"axis": 0, "norm": "ortho"}),
        ("fft", {"n": 9, "workers": 2}),
        ("fft2", {}),
        ("ifft2", {"s": (4, 5)}),
        ("fftn", {"axes": (0, 1)}),
        ("ifftn", {"norm": "forward"}),
    ],
)
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128, np.float32])
def test_scipy_runs_on_kvaro_inside_set_backend(rng, func, kwargs, dtype):
    x = (
        complex_noise(rng, (6, 8), np.complex128).astype(dtype)
        if dtype != np.float32
        else rng.standard_normal((6, 8)).astype(dtype)
    )
    want = getattr(scipy.fft, func)(x, **kwargs)
    # only=True: a call kvaro declined would raise instead of falling back, so this is kvaro's result.
    with scipy.fft.set_backend(kfft, only=True):
        got = getattr(scipy.fft, func)(x, **kwargs)
    close(got, want)


def test_scipy_falls_back_for_what_kvaro_does_not_compute(rng):
    x = rng.standard_normal((4, 8))
    with scipy.fft.set_backend(kfft):
        assert np.allclose(scipy.fft.rfft(x), np.fft.rfft(x))
        assert np.allclose(scipy.fft.dct(x), scipy.fft.dct(x, workers=1))
        long = np.ones(8, np.longdouble)
        assert scipy.fft.fft(long).dtype == np.clongdouble
    with scipy.fft.set_backend(kfft, only=True), pytest.raises(scipy.fft._backend.ua.BackendNotImplementedError):
        scipy.fft.rfft(x)


@pytest.mark.threads
def test_scipy_set_workers_reaches_kvaro(rng):
    x = complex_noise(rng, (256, 128), np.complex64)
    with scipy.fft.set_backend(kfft, only=True), scipy.fft.set_workers(4):
        got = scipy.fft.fft(x)
    assert np.array_equal(got, kfft.fft(x))
