"""numpy.fft's and scipy.fft's complex transforms on kvaro's FFT engines.

``kvaro.fft.fft(x, axis=-1)`` and the others take numpy's arguments (``n`` / ``s``, ``axis`` /
``axes``, ``norm``, ``out``) and scipy's ``workers`` and give numpy's results within float
rounding: complex64 (and float32 / float16) input is transformed in single precision, everything
else in double, as numpy 2 does. Every 1-D transform of an array runs in one call through one
engine, however many rows the array has; engines are kept in a small cache keyed by length,
direction, precision and thread count, so repeated calls plan nothing.

The module is also a scipy.fft backend::

    import scipy.fft
    import kvaro.fft

    with scipy.fft.set_backend(kvaro.fft):
        spectrum = scipy.fft.fft(frames, axis=-1, workers=4)

Inside the block scipy's complex transforms run here; what kvaro does not implement (real
transforms, DCTs, long double, a ``plan``) goes back to scipy, which computes it as usual.
"""

from __future__ import annotations

import operator
import os
import threading
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from numpy.fft import fftfreq, fftshift, ifftshift
from numpy.typing import ArrayLike, NDArray

from kvaro.spectral import FFT, FFT2D

__all__ = ["fft", "ifft", "fft2", "ifft2", "fftn", "ifftn", "fftfreq", "fftshift", "ifftshift"]

#: Engines kept for reuse; the least recently used goes first.
CACHE_SIZE = 32

_Complex = NDArray[np.complexfloating[Any, Any]]
_cache: dict[tuple[object, ...], Any] = {}
_cache_lock = threading.Lock()
_NORMS = (None, "backward", "ortho", "forward")


def _engine(kind: type, shape: tuple[int, ...], sign: int, workers: int) -> Any:
    """The cached engine of this kind, shape, sign and thread count (made on first use). Reads
    take no lock (a dict lookup is atomic); the oldest engine goes when the cache is full."""
    key = (kind, shape, sign, workers)
    engine = _cache.get(key)
    if engine is not None:
        return engine
    engine = kind(*shape, sign, workers)
    with _cache_lock:
        engine = _cache.setdefault(key, engine)
        while len(_cache) > CACHE_SIZE:
            del _cache[next(iter(_cache))]
    return engine


def _quick(a: object, sign: int, inverse: bool) -> _Complex | None:
    """The plain call (last axis, its own length, default norm, no out, one thread) on a complex
    ndarray without the general argument handling, whose cost would exceed a short transform;
    None for anything else."""
    if type(a) is not np.ndarray or a.ndim == 0:
        return None
    char = a.dtype.char
    if char != "F" and char != "D":
        return None
    n = a.shape[-1]
    if n == 0:
        return None
    engine = _cache.get((FFT, (n,), sign, 1)) or _engine(FFT, (n,), sign, 1)
    run = engine.execute_many_cf32 if char == "F" else engine.execute_many_cf64
    scale = 1.0 / n if inverse else 1.0
    result: _Complex = run(a if a.ndim <= 2 else a.reshape(-1, n), None, scale)
    return result if a.ndim <= 2 else result.reshape(a.shape)


def _workers(workers: int | None) -> int:
    """scipy's rule: None is one thread, a negative count counts back from the number of cores."""
    if workers is None:
        return 1
    count = operator.index(workers)
    if count == 0:
        raise ValueError("workers must not be zero")
    if count < 0:
        count += (os.cpu_count() or 1) + 1
        if count <= 0:
            raise ValueError(
                f"workers value out of range; got {workers}, must not be less than {-(os.cpu_count() or 1)}"
            )
    return count


def _complex_input(a: ArrayLike) -> _Complex:
    """a as complex64 (complex64, float32 and float16 input) or complex128 (everything else numpy
    transforms in double); TypeError for long double, which kvaro does not transform."""
    x = np.asarray(a)
    if x.dtype in (np.complex64, np.complex128):
        return x
    if x.dtype.kind in "biuf" and x.dtype.itemsize <= 8 or x.dtype.kind == "c" and x.dtype.itemsize <= 16:
        single = x.dtype in (np.float16, np.float32)
        return x.astype(np.complex64 if single else np.complex128)
    raise TypeError(
        f"kvaro.fft transforms complex64 and complex128 (and real or integer input that converts to them), "
        f"got {x.dtype}: use numpy.fft for it"
    )


def _scale(norm: str | None, n: int, inverse: bool) -> float:
    if norm not in _NORMS:
        raise ValueError(f'Invalid norm value {norm}; should be "backward","ortho" or "forward".')
    if norm == "ortho":
        return 1.0 / float(np.sqrt(n))
    return 1.0 / n if (norm == "forward") != inverse else 1.0


def _fit(x: _Complex, n: int, axis: int) -> _Complex:
    """x cropped or zero-padded to n samples along axis."""
    have = x.shape[axis]
    if have == n:
        return x
    if have > n:
        index = [slice(None)] * x.ndim
        index[axis] = slice(0, n)
        return x[tuple(index)]
    shape = list(x.shape)
    shape[axis] = n
    padded = np.zeros(shape, x.dtype)
    index = [slice(None)] * x.ndim
    index[axis] = slice(0, have)
    padded[tuple(index)] = x
    return padded


def _check_out(out: object, shape: tuple[int, ...]) -> np.ndarray:
    if not isinstance(out, np.ndarray) or out.dtype.kind != "c":
        raise TypeError("out must be a complex ndarray")
    if out.shape != shape:
        raise ValueError("output array has wrong shape.")
    if not out.flags.writeable:
        raise ValueError("output array is read-only")
    return out


def _rows(a: np.ndarray, n: int) -> np.ndarray | None:
    """a (with the transform axis last) as (rows, n) without a copy, or None when that needs one."""
    rows = a.reshape(-1, n)
    if a.size and not np.may_share_memory(rows, a):
        return None
    return rows


def _along(x: _Complex, axis: int, sign: int, scale: float, out: np.ndarray | None, workers: int) -> _Complex:
    """The transform of x along one axis (its length), into out when given."""
    n = x.shape[axis]
    if n < 1:
        raise ValueError(f"Invalid number of FFT data points ({n}) specified.")
    engine = _engine(FFT, (n,), sign, workers)
    execute = engine.execute_many_cf32 if x.dtype == np.complex64 else engine.execute_many_cf64
    frames = np.moveaxis(x, axis, -1).reshape(-1, n)
    if out is None or out.dtype != x.dtype:
        result = np.empty(np.moveaxis(x, axis, -1).shape, x.dtype)
        execute(frames, result.reshape(-1, n), scale)
        moved = np.moveaxis(result, -1, axis)
        if out is None:
            return moved
        np.copyto(out, moved, casting="same_kind")
        return out
    target = _rows(np.moveaxis(out, axis, -1), n)
    if target is not None and (target.shape[0] <= 1 or target.strides[-1] == target.itemsize):
        execute(frames, target, scale)
    else:
        np.copyto(out, _along(x, axis, sign, scale, None, workers))
    return out


def _c2c(
    a: ArrayLike, n: int | None, axis: int, norm: str | None, out: object, workers: int | None, inverse: bool
) -> _Complex:
    x = _complex_input(a)
    axis = _axis(axis, x.ndim)
    size = x.shape[axis] if n is None else operator.index(n)
    if size < 1:
        raise ValueError(f"Invalid number of FFT data points ({size}) specified.")
    x = _fit(x, size, axis)
    target = None if out is None else _check_out(out, x.shape)
    return _along(x, axis, 1 if inverse else -1, _scale(norm, size, inverse), target, _workers(workers))


def _axis(axis: int, ndim: int) -> int:
    axis = operator.index(axis)
    if not -ndim <= axis < ndim:
        raise np.exceptions.AxisError(axis, ndim)
    return axis % ndim


def _cook(x: _Complex, s: Sequence[int] | None, axes: Sequence[int] | None) -> tuple[list[int], list[int]]:
    """numpy's reading of s and axes: the transform lengths and the (normalised) axes."""
    if axes is None:
        axes = list(range(-len(s), 0)) if s is not None else list(range(x.ndim))
    axes_list = [_axis(ax, x.ndim) for ax in axes]
    if s is None:
        lengths = [x.shape[ax] for ax in axes_list]
    else:
        lengths = [operator.index(v) for v in s]
        if len(lengths) != len(axes_list):
            raise ValueError("Shape and axes have different lengths.")
    return lengths, axes_list


def _cnd(
    a: ArrayLike,
    s: Sequence[int] | None,
    axes: Sequence[int] | None,
    norm: str | None,
    out: object,
    workers: int | None,
    inverse: bool,
) -> _Complex:
    x = _complex_input(a)
    lengths, axes_list = _cook(x, s, axes)
    for size, ax in zip(lengths, axes_list, strict=True):
        if size < 1:
            raise ValueError(f"Invalid number of FFT data points ({size}) specified.")
        x = _fit(x, size, ax)
    threads = _workers(workers)
    sign = 1 if inverse else -1
    target = None if out is None else _check_out(out, x.shape)
    if not axes_list:
        if target is None:
            return x.copy()
        np.copyto(target, x, casting="same_kind")
        return target
    todo = list(zip(lengths, axes_list, strict=True))
    # The last two axes of a C-ordered array together go through one 2-D engine.
    last_two = {x.ndim - 2, x.ndim - 1}
    if x.ndim >= 2 and len(todo) >= 2 and {todo[-1][1], todo[-2][1]} == last_two:
        x = _grids(x, sign, _scale(norm, lengths[-1], inverse) * _scale(norm, lengths[-2], inverse), threads)
        todo = todo[:-2]
    elif len(todo) == 1:
        return _along(x, axes_list[0], sign, _scale(norm, lengths[0], inverse), target, threads)
    for size, ax in reversed(todo):
        x = _along(x, ax, sign, _scale(norm, size, inverse), None, threads)
    if target is None:
        return x
    np.copyto(target, x, casting="same_kind")
    return target


def _grids(x: _Complex, sign: int, scale: float, workers: int) -> _Complex:
    """The 2-D transform over the last two axes of every grid of x."""
    ny, nx = x.shape[-2:]
    grids = np.ascontiguousarray(x).reshape(-1, ny, nx)
    engine = _engine(FFT2D, (ny, nx), sign, workers)
    execute = engine.execute_cf32 if x.dtype == np.complex64 else engine.execute_cf64
    result = np.empty(grids.shape, x.dtype)
    for grid, into in zip(grids, result, strict=True):
        execute(grid, into.reshape(-1))
    if scale != 1.0:
        result *= result.real.dtype.type(scale)
    return result.reshape(x.shape)


def fft(
    a: ArrayLike,
    n: int | None = None,
    axis: int = -1,
    norm: str | None = None,
    out: _Complex | None = None,
    *,
    workers: int | None = None,
) -> _Complex:
    """1-D discrete Fourier transform along one axis, as numpy.fft.fft.

    Parameters
    ----------
    a : array_like
        Input; complex64, float32 and float16 are transformed in single precision, other real,
        integer and complex128 input in double.
    n : int, optional
        Length of the transform: the axis is cropped or zero-padded to it. Default: its length.
    axis : int
        Axis to transform, default the last.
    norm : {"backward", "ortho", "forward"}, optional
        Normalisation, as numpy's: by default the forward transform is unscaled.
    out : ndarray, optional
        Complex array of the result's shape to write into (and return).
    workers : int, optional
        Threads for arrays of many rows (scipy's rule: negative counts back from the cores).

    Returns
    -------
    ndarray
        The transform, complex64 or complex128.

    Raises
    ------
    ValueError
        For n < 1, an unknown norm, workers = 0 or an out of the wrong shape.
    TypeError
        For long double input, or an out that is not a complex ndarray.
    """
    if n is None and axis == -1 and norm is None and out is None and workers is None:
        quick = _quick(a, -1, False)
        if quick is not None:
            return quick
    return _c2c(a, n, axis, norm, out, workers, inverse=False)


def ifft(
    a: ArrayLike,
    n: int | None = None,
    axis: int = -1,
    norm: str | None = None,
    out: _Complex | None = None,
    *,
    workers: int | None = None,
) -> _Complex:
    """1-D inverse discrete Fourier transform, as numpy.fft.ifft (scaled by 1/n by default).

    Parameters
    ----------
    a, n, axis, norm, out, workers
        As for :func:`fft`.

    Returns
    -------
    ndarray
        The inverse transform.

    Raises
    ------
    ValueError, TypeError
        As for :func:`fft`.
    """
    if n is None and axis == -1 and norm is None and out is None and workers is None:
        quick = _quick(a, 1, True)
        if quick is not None:
            return quick
    return _c2c(a, n, axis, norm, out, workers, inverse=True)


def fftn(
    a: ArrayLike,
    s: Sequence[int] | None = None,
    axes: Sequence[int] | None = None,
    norm: str | None = None,
    out: _Complex | None = None,
    *,
    workers: int | None = None,
) -> _Complex:
    """N-D discrete Fourier transform over `axes`, as numpy.fft.fftn.

    Parameters
    ----------
    a : array_like
        Input, converted as by :func:`fft`.
    s : sequence of int, optional
        Lengths along the axes (cropped or zero-padded); default the input's.
    axes : sequence of int, optional
        Axes to transform: default the last len(s) axes, or all of them.
    norm, out, workers
        As for :func:`fft`.

    Returns
    -------
    ndarray
        The transform.

    Raises
    ------
    ValueError
        When s and axes differ in length, and as for :func:`fft`.
    TypeError
        As for :func:`fft`.
    """
    return _cnd(a, s, axes, norm, out, workers, inverse=False)


def ifftn(
    a: ArrayLike,
    s: Sequence[int] | None = None,
    axes: Sequence[int] | None = None,
    norm: str | None = None,
    out: _Complex | None = None,
    *,
    workers: int | None = None,
) -> _Complex:
    """N-D inverse discrete Fourier transform, as numpy.fft.ifftn.

    Parameters
    ----------
    a, s, axes, norm, out, workers
        As for :func:`fftn`.

    Returns
    -------
    ndarray
        The inverse transform.

    Raises
    ------
    ValueError, TypeError
        As for :func:`fftn`.
    """
    return _cnd(a, s, axes, norm, out, workers, inverse=True)


def fft2(
    a: ArrayLike,
    s: Sequence[int] | None = None,
    axes: Sequence[int] = (-2, -1),
    norm: str | None = None,
    out: _Complex | None = None,
    *,
    workers: int | None = None,
) -> _Complex:
    """2-D discrete Fourier transform, as numpy.fft.fft2 (fftn over the last two axes).

    Parameters
    ----------
    a, s, axes, norm, out, workers
        As for :func:`fftn`; axes default to the last two.

    Returns
    -------
    ndarray
        The transform.

    Raises
    ------
    ValueError, TypeError
        As for :func:`fftn`.
    """
    return _cnd(a, s, axes, norm, out, workers, inverse=False)


def ifft2(
    a: ArrayLike,
    s: Sequence[int] | None = None,
    axes: Sequence[int] = (-2, -1),
    norm: str | None = None,
    out: _Complex | None = None,
    *,
    workers: int | None = None,
) -> _Complex:
    """2-D inverse discrete Fourier transform, as numpy.fft.ifft2.

    Parameters
    ----------
    a, s, axes, norm, out, workers
        As for :func:`fft2`.

    Returns
    -------
    ndarray
        The inverse transform.

    Raises
    ------
    ValueError, TypeError
        As for :func:`fftn`.
    """
    return _cnd(a, s, axes, norm, out, workers, inverse=True)


# ---------------------------------------------------------------------------------------
# scipy.fft backend (the uarray protocol): scipy's signatures mapped onto the functions above.

__ua_domain__ = "numpy.scipy.fft"


def _scipy_workers(workers: int | None) -> int | None:
    if workers is not None:
        return workers
    import scipy.fft  # type: ignore[import-untyped]

    return int(scipy.fft.get_workers())  # honours scipy.fft.set_workers


def _scipy_1d(inverse: bool) -> Callable[..., object]:
    def call(
        x: ArrayLike,
        n: int | None = None,
        axis: int = -1,
        norm: str | None = None,
        overwrite_x: bool = False,
        workers: int | None = None,
        *,
        plan: object = None,
    ) -> object:
        if plan is not None:
            return NotImplemented
        if n is None and axis == -1 and norm is None and workers is None and _scipy_workers(None) == 1:
            quick = _quick(x, 1 if inverse else -1, inverse)
            if quick is not None:
                return quick
        return _c2c(x, n, axis, norm, None, _scipy_workers(workers), inverse)

    return call


def _scipy_nd(inverse: bool, default_axes: Sequence[int] | None) -> Callable[..., object]:
    def call(
        x: ArrayLike,
        s: Sequence[int] | None = None,
        axes: Sequence[int] | None = default_axes,
        norm: str | None = None,
        overwrite_x: bool = False,
        workers: int | None = None,
        *,
        plan: object = None,
    ) -> object:
        if plan is not None:
            return NotImplemented
        return _cnd(x, s, axes, norm, None, _scipy_workers(workers), inverse)

    return call


_SCIPY: dict[str, Callable[..., object]] = {
    "fft": _scipy_1d(False),
    "ifft": _scipy_1d(True),
    "fft2": _scipy_nd(False, (-2, -1)),
    "ifft2": _scipy_nd(True, (-2, -1)),
    "fftn": _scipy_nd(False, None),
    "ifftn": _scipy_nd(True, None),
}


def _transformable(x: object) -> bool:
    """Whether kvaro computes this input (numpy data of a dtype it transforms)."""
    if hasattr(x, "__array_namespace__") and not isinstance(x, np.ndarray):
        return False  # another array library's array: scipy dispatches it itself
    dtype = np.asarray(x).dtype
    return dtype.kind in "biuf" and dtype.itemsize <= 8 or dtype.kind == "c" and dtype.itemsize <= 16


def __ua_function__(method: Callable[..., object], args: tuple[object, ...], kwargs: dict[str, object]) -> object:
    """scipy.fft's entry into this backend: NotImplemented for what kvaro does not compute."""
    call = _SCIPY.get(getattr(method, "__name__", ""))
    if call is None:
        return NotImplemented
    x = args[0] if args else kwargs.get("x")
    if x is None or not _transformable(x):
        return NotImplemented
    return call(*args, **kwargs)
