"""Window functions and spectrum utilities of kvaro.spectral, against scipy/numpy and
brute-force models written here."""

import ctypes
import math

import numpy as np
import pytest
from scipy.signal import windows as sw

from kvaro import spectral

F32 = np.float32
BAD_W = "w must be a writable, C-contiguous ndarray of the output dtype"


@pytest.fixture(scope="module")
def lib(spectral_lib):
    return spectral_lib


def f32ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


def fill(fn, n, *args):
    w = np.full(n, -7.0, dtype=F32)
    assert fn(w, *args) is None
    return w


# --- windows ---------------------------------------------------------------------------

WINDOWS = [
    ("hann", lambda w: spectral.hann_window(w), lambda n: sw.hann(n, sym=True)),
    ("blackman-harris", lambda w: spectral.blackman_harris_window(w), lambda n: sw.blackmanharris(n, sym=True)),
    ("kaiser 0", lambda w: spectral.kaiser_window(w, 0.0), lambda n: sw.kaiser(n, 0.0, sym=True)),
    ("kaiser 6", lambda w: spectral.kaiser_window(w, 6.0), lambda n: sw.kaiser(n, 6.0, sym=True)),
    ("kaiser 14", lambda w: spectral.kaiser_window(w, 14.0), lambda n: sw.kaiser(n, 14.0, sym=True)),
]


@pytest.mark.parametrize("name,fn,ref", WINDOWS, ids=[w[0] for w in WINDOWS])
@pytest.mark.parametrize("n", [1, 2, 3, 8, 63, 1024, 4097])
def test_window_matches_scipy_symmetric(name, fn, ref, n):
    w = fill(fn, n)
    np.testing.assert_allclose(w, ref(n), rtol=0, atol=2e-7)
    np.testing.assert_array_equal(w, w[::-1])


@pytest.mark.parametrize(
    "fn,expected",
    [
        (spectral.hann_window, [0.0, 0.1883, 0.6113, 0.9505, 0.9505, 0.6113, 0.1883, 0.0]),
        (spectral.blackman_harris_window, [0.0001, 0.0334, 0.3328, 0.8894, 0.8894, 0.3328, 0.0334, 0.0001]),
        (lambda w: spectral.kaiser_window(w, 6.0), [0.0149, 0.1998, 0.5913, 0.9454, 0.9454, 0.5913, 0.1998, 0.0149]),
    ],
)
def test_window_values_n8(fn, expected):
    np.testing.assert_allclose(fill(fn, 8), expected, atol=5e-5)


def test_hann_is_computed_in_float32_from_a_float64_cosine():
    n = 1001
    k = np.arange(n, dtype=np.float64)
    q = np.cos(k * (6.283185307179586 / (n - 1))).astype(F32)
    expected = F32(0.5) * (F32(1.0) - q)
    np.testing.assert_array_equal(fill(spectral.hann_window, n), expected)


def test_kaiser_end_samples_are_one_over_i0():
    from scipy.special import i0

    w = fill(lambda a: spectral.kaiser_window(a, 9.0), 31)
    assert w[0] == w[-1] == pytest.approx(1.0 / i0(9.0), rel=1e-6)
    assert w[15] == pytest.approx(1.0, abs=1e-7)


@pytest.mark.parametrize("name", ["hann_window", "blackman_harris_window", "kaiser_window"])
def test_window_zero_length_writes_nothing(lib, name):
    sentinel = np.full(4, 3.0, dtype=F32)
    args = (f32ptr(sentinel), 0) + ((ctypes.c_float(5.0),) if name == "kaiser_window" else ())
    getattr(lib, name)(*args)
    np.testing.assert_array_equal(sentinel, 3.0)


def test_window_fills_whole_flat_array_of_any_shape():
    w = np.zeros((4, 4), dtype=F32)
    spectral.hann_window(w)
    np.testing.assert_allclose(w.ravel(), sw.hann(16), atol=2e-7)


def readonly_f32(n):
    a = np.zeros(n, F32)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "target",
    [np.zeros(8, dtype=np.float64), np.zeros(16, dtype=F32)[::2], readonly_f32(8), [0.0] * 8],
    ids=["float64", "strided", "readonly", "list"],
)
@pytest.mark.parametrize(
    "call", [spectral.hann_window, spectral.blackman_harris_window, lambda w: spectral.kaiser_window(w, 3.0)]
)
def test_window_target_must_be_writable_contiguous_float32(target, call):
    with pytest.raises(TypeError) as e:
        call(target)
    assert str(e.value) == BAD_W


def test_window_functions_accept_keywords():
    w = np.zeros(8, F32)
    spectral.kaiser_window(w=w, beta=6.0)
    np.testing.assert_allclose(w, sw.kaiser(8, 6.0), atol=2e-7)


# --- ENBW and Kaiser beta --------------------------------------------------------------


def test_enbw_values():
    hann8 = fill(spectral.hann_window, 8)
    assert spectral.kaiser_enbw(hann8) == pytest.approx(1.7143, abs=5e-5)
    assert spectral.kaiser_enbw(np.ones(37, F32)) == 1.0
    assert math.isnan(spectral.kaiser_enbw(np.zeros(0, F32)))
    assert math.isnan(spectral.kaiser_enbw(np.zeros(5, F32)))


def test_enbw_of_any_window_against_float64_formula():
    w = np.random.default_rng(1).random(1000).astype(F32)
    w64 = w.astype(np.float64)
    expected = F32(len(w) * np.sum(w64 * w64) / np.sum(w64) ** 2)
    assert spectral.kaiser_enbw(w) == pytest.approx(float(expected), rel=1e-7)
    assert spectral.kaiser_enbw(w.reshape(10, 100)) == spectral.kaiser_enbw(w)


@pytest.mark.parametrize(
    "atten,beta",
    [(90.0, 11.9778), (60.0, 8.1622), (10.0, 0.0), (13.26, 0.0), (float("nan"), 0.0), (-5.0, 0.0)],
)
def test_kaiser_beta_for_sidelobe(atten, beta):
    assert spectral.kaiser_beta_for_sidelobe(atten) == pytest.approx(beta, abs=5e-5)


def test_kaiser_beta_branches_meet_their_formulas():
    assert spectral.kaiser_beta_for_sidelobe(60.000001) == pytest.approx(0.12438 * (60.000001 + 6.3), rel=1e-12)
    a = 40.0 - 13.26
    assert spectral.kaiser_beta_for_sidelobe(atten_db=40.0) == pytest.approx(0.76609 * a**0.4 + 0.09834 * a, rel=1e-12)


def test_kaiser_beta_gives_the_wanted_sidelobe():
    # The window's own highest sidelobe sits near the requested level.
    beta = spectral.kaiser_beta_for_sidelobe(80.0)
    w = fill(lambda a: spectral.kaiser_window(a, beta), 255)
    response = np.abs(np.fft.rfft(w, 64 * 256))
    db = 20 * np.log10(response / response[0] + 1e-30)
    first_null = np.argmax(np.diff(db) > 0)
    assert -db[first_null:].max() == pytest.approx(80.0, abs=1.5)


# --- dB magnitude ----------------------------------------------------------------------


def test_magnitude_db_examples():
    x = np.array([1 + 0j, 0.1 + 0j, 0 + 0j], dtype=np.complex64)
    out = spectral.magnitude_db_cf32(x, 1e-12, 0.0)
    assert out.dtype == F32 and out.shape == (3,)
    np.testing.assert_allclose(out, [0.0, -20.0, -240.0], atol=1e-4)
    out64 = spectral.magnitude_db_cf64(np.array([1 + 0j, 10 + 0j]), 1e-12, 0.0)
    assert out64.dtype == F32
    np.testing.assert_array_equal(out64, [0.0, 20.0])


@pytest.mark.parametrize(
    "fn,ctype", [(spectral.magnitude_db_cf32, np.complex64), (spectral.magnitude_db_cf64, np.complex128)]
)
def test_magnitude_db_against_numpy(fn, ctype):
    rng = np.random.default_rng(2)
    x = (rng.normal(size=(8, 64)) + 1j * rng.normal(size=(8, 64))).astype(ctype)
    x.flat[::7] = 0
    out = fn(x, 1e-3, -3.5)
    expected = 20 * np.log10(np.maximum(np.abs(x.ravel().astype(np.complex128)), 1e-3)) - 3.5
    assert out.shape == (512,)
    np.testing.assert_allclose(out, expected, atol=2e-5)


@pytest.mark.parametrize("fn", [spectral.magnitude_db_cf32, spectral.magnitude_db_cf64])
def test_magnitude_db_nan_stays_nan(fn):
    out = fn(x=[complex(np.nan, 0), 2j], lin_floor=1e-9, offset_db=1.0)
    assert math.isnan(out[0]) and out[1] == pytest.approx(20 * math.log10(2) + 1, abs=1e-5)


def test_magnitude_db_cf32_refuses_complex128():
    with pytest.raises(TypeError):
        spectral.magnitude_db_cf32(np.zeros(4, np.complex128), 1e-12, 0.0)


# --- peaks -----------------------------------------------------------------------------


def peaks_model(db, n_peaks, min_db):
    """Local maxima with the parabolic fit, evaluated in float32 step by step."""
    db = np.asarray(db, F32)
    n = len(db)
    found = []
    if n_peaks == 0 or n < 3:
        return found
    half, inv_n = F32(n // 2), F32(1.0) / F32(n)
    with np.errstate(all="ignore"):
        for k in range(1, n - 1):
            y, yl, yr = db[k], db[k - 1], db[k + 1]
            if not (y > F32(min_db) and y > yl and y >= yr):
                continue
            den = (yl + yr) - F32(2) * y
            d = F32(0) if den == 0 else min(max(F32(0.5) * (yl - yr) / den, F32(-0.5)), F32(0.5))
            level = y + d * (yr - yl) * F32(0.25)
            found.append(((F32(k) - half + d) * inv_n, level))
    found.sort(key=lambda p: -p[1])
    return [(float(f), float(v)) for f, v in found[:n_peaks]]


def test_find_peaks_examples():
    db = np.full(32, -60.0, F32)
    db[7:10] = [-15, -10, -15]
    assert spectral.find_peaks_f32(db, 2, -30.0) == [(-0.25, -10.0)]
    ((f, level),) = spectral.find_peaks_f32(np.array([0, 5, 5, 0], F32), 5, -100.0)
    assert (f, level) == (-0.125, 5.625)


@pytest.mark.parametrize("db,n_peaks", [(np.zeros(2, F32), 4), (np.array([0, 5, 0], F32), 0), (np.zeros(0, F32), 1)])
def test_find_peaks_nothing(db, n_peaks):
    assert spectral.find_peaks_f32(db, n_peaks, -100.0) == []


def test_find_peaks_never_reports_the_end_bins():
    db = np.array([9, 1, 2, 1, 9], F32)
    assert spectral.find_peaks_f32(db, 10, -100.0) == [(0.0, 2.0)]


def test_find_peaks_flat_top_reports_its_first_sample():
    db = np.array([0, 3, 3, 3, 0, 0], F32)
    assert [f for f, _ in spectral.find_peaks_f32(db, 10, -1.0)] == [pytest.approx((1 - 3 + 0.5) / 6)]


@pytest.mark.parametrize("seed", range(4))
def test_find_peaks_against_model_and_ordering(seed):
    rng = np.random.default_rng(seed)
    db = (rng.normal(size=257) * 10).astype(F32)
    got = spectral.find_peaks_f32(db, 1000, -5.0)
    assert got == peaks_model(db, 1000, -5.0)
    levels = [v for _, v in got]
    assert levels == sorted(levels, reverse=True)
    assert spectral.find_peaks_f32(db, 3, -5.0) == got[:3]


def test_find_peaks_huge_n_peaks_and_alternating_trace():
    # The most peaks a trace can hold, every odd bin, with an n_peaks that no reservation can take.
    db = np.tile(np.array([0, 1], F32), 64)
    got = spectral.find_peaks_f32(db, 2**64 - 1, -10.0)
    assert len(got) == 63
    assert sorted(got) == sorted(peaks_model(db, 10**6, -10.0))


def test_find_peaks_orders_undefined_levels_last():
    # Infinite neighbours make the parabolic level NaN; such peaks sort after every number.
    db = np.array([-np.inf, 0, -np.inf, -5, -6, 1, -7], F32)
    got = spectral.find_peaks_f32(db, 10, -100.0)
    assert len(got) == 3
    assert got[0] == pytest.approx((-(1 / 30) / 7 + (5 - 3) / 7, 1 + 1 / 120), rel=1e-6)
    assert all(math.isnan(level) for _, level in got[1:])


def test_find_peaks_native_record_layout(lib):
    db = np.full(32, -60.0, F32)
    db[7:10] = [-15, -10, -15]
    out = np.full(4, 99.0, F32)
    assert lib.find_peaks_f32(f32ptr(db), 32, 2, f32ptr(out), -30.0) == 1
    np.testing.assert_array_equal(out, [-0.25, -10.0, 99.0, 99.0])


# --- occupied bandwidth ----------------------------------------------------------------


def obw_model(pwr, fs, frac):
    pwr = np.asarray(pwr, np.float64)
    if len(pwr) == 0:
        return 0.0
    s = np.cumsum(pwr)
    total = s[-1]
    if total <= 0:
        return 0.0
    lo = int(np.argmax((1 - frac) * 0.5 * total <= s))
    reached = (1 + frac) * 0.5 * total <= s
    hi = int(np.argmax(reached)) if reached.any() else len(pwr) - 1
    return ((hi - lo) * fs + fs) / len(pwr)


def test_obw_examples():
    assert spectral.obw_from_power(np.ones(8), 8.0, 0.5) == 5.0
    assert spectral.obw_from_power(np.zeros(8), 8.0, 0.5) == 0.0
    assert spectral.obw_from_power(np.zeros(0), 8.0, 0.5) == 0.0
    assert spectral.obw_from_power(pwr=[-1.0, 0.5], fs=1.0, frac=0.9) == 0.0


@pytest.mark.parametrize("frac", [0.0, 0.5, 0.9, 0.99, 1.0])
def test_obw_against_cumulative_sum(frac):
    rng = np.random.default_rng(3)
    pwr = rng.random(300) ** 4
    assert spectral.obw_from_power(pwr, 1e6, frac) == pytest.approx(obw_model(pwr, 1e6, frac), rel=1e-12)


def test_obw_nan_fraction_reports_nan():
    assert math.isnan(spectral.obw_from_power(np.ones(8), 8.0, float("nan")))


# --- noise floor -----------------------------------------------------------------------


@pytest.mark.parametrize("db,median", [([3, 1, 2], 2.0), ([4, 1, 3, 2], 2.5), ([], 0.0), ([-7.5], -7.5)])
def test_noise_floor_examples(db, median):
    assert spectral.noise_floor_db(np.array(db, F32)) == median


@pytest.mark.parametrize("n", [1, 2, 5, 1000, 1001])
def test_noise_floor_is_the_median(n):
    db = (np.random.default_rng(n).normal(size=n) * 20).astype(F32)
    before = db.copy()
    assert spectral.noise_floor_db(db) == np.median(db.astype(np.float64))
    np.testing.assert_array_equal(db, before)


def test_noise_floor_orders_nan_last(lib):
    db = np.array([np.nan, 1, 2], F32)
    assert lib.noise_floor_db(f32ptr(db), 3) == 2.0
    assert spectral.noise_floor_db(np.array([np.nan, 5, np.nan, 1, 3], F32)) == 5.0


EXPORTED = [
    "hann_window",
    "blackman_harris_window",
    "kaiser_window",
    "kaiser_enbw",
    "kaiser_beta_for_sidelobe",
    "magnitude_db_cf32",
    "magnitude_db_cf64",
    "find_peaks_f32",
    "obw_from_power",
    "noise_floor_db",
    "acc_trace_create",
    "acc_trace_destroy",
    "acc_trace_reset",
    "acc_trace_accumulate",
    "acc_trace_value",
    "acc_trace_value_max_out",
    "acc_trace_state_bytes",
    "acc_trace_get_state",
    "acc_trace_set_state",
    "psd_create",
    "psd_destroy",
    "psd_reset",
    "psd_accumulate",
    "psd_accumulate_real",
    "psd_power_twosided",
    "psd_power_onesided",
    "psd_psd_db",
    "psd_psd_dbhz",
    "psd_band_power",
    "psd_total_band_power",
    "psd_occupied_bw",
    "psd_noise_floor",
    "psd_snr",
    "psd_sfdr",
    "psd_power_twosided_max_out",
    "psd_power_onesided_max_out",
    "psd_psd_db_max_out",
    "psd_psd_dbhz_max_out",
    "psd_band_power_max_out",
    "psd_state_bytes",
    "psd_get_state",
    "psd_set_state",
]


def test_native_functions_are_exported(spectral_lib):
    missing = [name for name in EXPORTED if not hasattr(spectral_lib, name)]
    assert missing == []


def test_module_function_order():
    names = [
        n
        for n in vars(spectral)
        if not n.startswith("_") and callable(getattr(spectral, n)) and not isinstance(getattr(spectral, n), type)
    ]
    assert names == [
        "kaiser_enbw",
        "kaiser_window",
        "kaiser_beta_for_sidelobe",
        "hann_window",
        "blackman_harris_window",
        "magnitude_db_cf32",
        "magnitude_db_cf64",
        "find_peaks_f32",
        "obw_from_power",
        "noise_floor_db",
    ]
