"""FFT.execute_many_*: every row of a 2-D array of frames in one call, with exactly the bits a
single execute call gives that row, whatever the row distance, the output, the thread count or
the block the row falls in."""

import numpy as np
import pytest
from conftest import complex_noise

from kvaro.spectral import FFT

# Short lengths run in blocks through one plan (kept only when it gives the single plan's bits),
# long ones row by row; 1, 7 and 100 are odd or off the SIMD lengths.
LENGTHS = [1, 7, 16, 24, 64, 100, 128, 256, 1000, 1024]
PRECISIONS = {np.complex64: ("execute_many_cf32", "execute_cf32"), np.complex128: ("execute_many_cf64", "execute_cf64")}


def singles(engine, single, rows):
    return np.stack([getattr(engine, single)(np.ascontiguousarray(r)) for r in rows])


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint8), b.view(np.uint8))


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("dtype", list(PRECISIONS))
@pytest.mark.parametrize("sign", [-1, 1])
def test_rows_have_the_bits_of_single_calls(rng, n, dtype, sign):
    many, single = PRECISIONS[dtype]
    engine = FFT(n, sign)
    x = complex_noise(rng, (77, n), dtype)  # not a whole number of blocks
    expected = singles(engine, single, x)
    run = getattr(engine, many)
    assert same_bits(run(x), expected)
    # Rows at a distance other than n, starting off the 16-byte grid, and walked backwards.
    wide = np.zeros((77, n + 3), dtype)
    wide[:, 1 : n + 1] = x
    assert same_bits(run(wide[:, 1 : n + 1]), expected)
    assert same_bits(run(x[::-1]), expected[::-1])
    # Into a caller's array with its own row distance, and in place.
    out = np.zeros((77, n + 5), dtype)
    assert run(x, out[:, 2 : n + 2]) is not None
    assert same_bits(np.ascontiguousarray(out[:, 2 : n + 2]), expected)
    inplace = x.copy()
    assert run(inplace, inplace) is inplace
    assert same_bits(inplace, expected)


@pytest.mark.threads
@pytest.mark.parametrize(
    "n, dtype", [(64, np.complex64), (1024, np.complex64), (48, np.complex128), (1000, np.complex128)]
)
def test_threads_do_not_change_a_bit(rng, n, dtype):
    many, single = PRECISIONS[dtype]
    x = complex_noise(rng, (65536 // n + 3, n), dtype)  # large enough for the team to take part
    one = getattr(FFT(n, -1, 1), many)(x)
    assert same_bits(getattr(FFT(n, -1, 4), many)(x), one)
    assert same_bits(getattr(FFT(n, -1, 0), many)(x), one)
    assert same_bits(one[::97], singles(FFT(n, -1), single, x[::97]))


def test_one_row_zero_rows_and_broadcast_rows(rng):
    engine = FFT(16)
    x = complex_noise(rng, 16, np.complex64)
    single = engine.execute_cf32(x)
    assert same_bits(engine.execute_many_cf32(x), single)  # a 1-D array is one row
    assert engine.execute_many_cf32(np.zeros((0, 16), np.complex64)).shape == (0, 16)
    repeated = np.broadcast_to(x, (300, 16))  # row distance zero
    assert same_bits(engine.execute_many_cf32(repeated), np.tile(single, (300, 1)))


def test_scale_multiplies_each_output_row(rng):
    x = complex_noise(rng, (40, 64), np.complex64)
    engine = FFT(64, 1)
    plain = engine.execute_many_cf32(x)
    assert same_bits(engine.execute_many_cf32(x, scale=1 / 64), plain * np.float32(1 / 64))


def test_partly_overlapping_out_reads_the_input_as_given(rng):
    buf = complex_noise(rng, (41, 32), np.complex128)
    x = buf[:-1].copy()
    expected = FFT(32).execute_many_cf64(x)
    FFT(32).execute_many_cf64(buf[:-1], buf[1:])
    assert same_bits(buf[1:], expected)


def test_arguments_are_checked():
    engine = FFT(8)
    with pytest.raises(ValueError, match="2-D array of rows"):
        engine.execute_many_cf32(np.zeros((2, 2, 8), np.complex64))
    with pytest.raises(ValueError, match="rows of 7 samples; this engine transforms rows of 8"):
        engine.execute_many_cf32(np.zeros((3, 7), np.complex64))
    with pytest.raises(TypeError, match="out must be a writable"):
        engine.execute_many_cf32(np.zeros((3, 8), np.complex64), np.zeros((3, 8), np.complex128))
    with pytest.raises(TypeError, match="out must be a writable"):
        engine.execute_many_cf32(np.zeros((3, 8), np.complex64), np.zeros((3, 16), np.complex64)[:, ::2])
    with pytest.raises(ValueError, match="out must have the shape of x"):
        engine.execute_many_cf32(np.zeros((3, 8), np.complex64), np.zeros((4, 8), np.complex64))
    with pytest.raises(TypeError):
        engine.execute_many_cf32(np.zeros((3, 8), np.complex128))  # no unsafe cast
    # A non-contiguous row is read through a copy, not refused.
    x = np.zeros((3, 16), np.complex64)
    x[:, ::2] = 1
    assert np.allclose(engine.execute_many_cf32(x[:, ::2])[:, 0], 8)
