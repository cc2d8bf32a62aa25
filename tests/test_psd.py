"""The PSD estimator and spectral.PSD, against numpy.fft / scipy.signal.welch and formulas
derived here."""

import math
import struct

import numpy as np
import pytest
from scipy import signal

from kvaro import spectral
from kvaro.spectral import PSD

F32 = np.float32
C64 = np.complex64
WINDOW_NAMES = ["hann", "kaiser", "blackman-harris"]
BAD_OUT = "out must be a writable, C-contiguous ndarray of the output dtype"


def window_of(name, n, beta=0.0):
    w = np.zeros(n, F32)
    if name == "hann":
        spectral.hann_window(w)
    elif name == "kaiser":
        spectral.kaiser_window(w, beta)
    else:
        spectral.blackman_harris_window(w)
    return w


def tone(n_samples, bin_, nfft, amplitude=1.0):
    i = np.arange(n_samples)
    return (amplitude * np.exp(2j * np.pi * bin_ * i / nfft)).astype(C64)


def noise(n, sigma2=1.0, seed=0):
    rng = np.random.default_rng(seed)
    s = math.sqrt(sigma2 / 2)
    return (rng.normal(0, s, n) + 1j * rng.normal(0, s, n)).astype(C64)


@pytest.fixture(scope="module")
def lib(spectral_lib):
    return spectral_lib


# --- construction ----------------------------------------------------------------------


def test_defaults_and_attributes():
    p = PSD()
    assert (p.n, p.nfft, p.fs, p.full_scale, p.bits, p.count, p.mode) == (1024, 1024, 1.0, 1.0, 0, 0, 0)
    assert p.enbw == pytest.approx(1.5, rel=2e-3)
    assert type(p.mode) is int and type(p.count) is int


def test_kaiser_attributes():
    p = PSD(n=1024, fs=1.0e6, window="kaiser", beta=8.0, mode="mean")
    assert (p.n, p.fs) == (1024, 1000000.0)
    assert p.rbw / (p.fs / p.n) == pytest.approx(p.enbw, rel=1e-15)
    w = window_of("kaiser", 1024, 8.0).astype(np.float64)
    assert p.enbw == pytest.approx(1024 * np.sum(w * w) / np.sum(w) ** 2, rel=1e-12)


def test_positional_arguments_and_modes():
    p = PSD(64, 2.0, "blackman-harris", 0.0, 2, 3.0, 0, "minhold", 0.5)
    assert (p.n, p.nfft, p.fs, p.full_scale, p.mode) == (64, 128, 2.0, 3.0, 3)
    assert [PSD(n=8, mode=m).mode for m in ("mean", "exp", "maxhold", "minhold")] == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "n,pad,nfft", [(1000, 1, 1024), (1024, 2, 2048), (1000, 3, 4096), (2, 1, 2), (1000, 0, 1024), (3, 1, 4)]
)
def test_nfft(n, pad, nfft):
    assert PSD(n=n, pad=pad).nfft == nfft


@pytest.mark.parametrize(
    "bits,full_scale",
    [(16, 32768.0), (1, 1.0), (12, 2048.0), (1025, math.inf), (2**32 + 2, math.inf), (2**64 - 1, math.inf)],
)
def test_bits_set_full_scale(bits, full_scale):
    p = PSD(n=16, bits=bits, full_scale=5.0)
    assert (p.full_scale, p.bits) == (full_scale, bits)


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(window="Hann"), 'window must be one of "hann", "kaiser", "blackman-harris", got \'Hann\''),
        (dict(window="x", mode="y"), 'window must be one of "hann", "kaiser", "blackman-harris", got \'x\''),
        (dict(mode="avg"), 'mode must be one of "mean", "exp", "maxhold", "minhold", got \'avg\''),
    ],
)
def test_bad_strings(kwargs, message):
    with pytest.raises(ValueError) as e:
        PSD(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(n=1),
        dict(n=0),
        dict(fs=0.0),
        dict(fs=-1.0),
        dict(full_scale=0.0),
        dict(full_scale=-2.0),
        dict(n=2**40, pad=2**30),
        dict(n=2**63),
        dict(n=2**62 + 1),
        dict(n=2**64 - 1, pad=2**64 - 1),
    ],
)
def test_create_refused(kwargs):
    with pytest.raises(MemoryError) as e:
        PSD(**kwargs)
    assert str(e.value) == "psd_create returned NULL"


@pytest.mark.parametrize(
    "args",
    [
        (1, 1.0, 0, 0, 1, 1.0, 0, 0, 0.1),
        (8, 0.0, 0, 0, 1, 1.0, 0, 0, 0.1),
        (8, 1.0, 3, 0, 1, 1.0, 0, 0, 0.1),
        (8, 1.0, 0, 0, 1, 1.0, 0, 4, 0.1),
        (8, 1.0, 0, 0, 2**62, 1.0, 0, 0, 0.1),
        (8, 1.0, 0, 0, 1, 0.0, 0, 0, 0.1),
    ],
)
def test_native_create_refused(lib, args):
    assert not lib.psd_create(*args)


def test_native_capacities(lib):
    h = lib.psd_create(1000, 1.0, 0, 0.0, 2, 1.0, 0, 0, 0.1)
    try:
        assert [
            lib.psd_power_twosided_max_out(h),
            lib.psd_psd_db_max_out(h),
            lib.psd_psd_dbhz_max_out(h),
            lib.psd_power_onesided_max_out(h),
            lib.psd_band_power_max_out(h),
            lib.psd_state_bytes(h),
        ] == [2048, 2048, 2048, 1025, 0, 8 * 2048 + 40]
    finally:
        lib.psd_destroy(h)
    lib.psd_destroy(None)


def test_python_capacities():
    p = PSD(n=100, pad=1)
    assert (
        p.psd_db_max_out(),
        p.psd_dbhz_max_out(),
        p.power_twosided_max_out(),
        p.power_onesided_max_out(),
        p.band_power_max_out(),
        p.state_bytes(),
    ) == (128, 128, 128, 65, 0, 1064)


# --- lifecycle -------------------------------------------------------------------------


def test_destroyed_object():
    p = PSD(n=8)
    assert p.destroy() is None and p.destroy() is None
    for call in (
        p.reset,
        p.psd_db,
        p.noise_floor,
        p.get_state,
        p.state_bytes,
        lambda: p.accumulate([1j] * 8),
        lambda: p.band_power([0, 1]),
        lambda: p.snr(0, 1),
        lambda: p.nfft,
        lambda: p.count,
        lambda: p.set_state(b""),
    ):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    assert p.__enter__() is p
    assert p.__exit__(None, None, None) is None


def test_context_manager_and_unconstructed():
    with PSD(n=8) as p:
        assert p.nfft == 8
    with pytest.raises(RuntimeError, match="^destroyed$"):
        p.reset()
    q = PSD.__new__(PSD)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        q.psd_db()


def test_second_init_replaces_the_estimator():
    p = PSD(n=8)
    p.accumulate(np.ones(8, C64))
    p.__init__(n=16)
    assert (p.nfft, p.count) == (16, 0)
    with pytest.raises(MemoryError):
        p.__init__(n=1)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        p.nfft


# --- folding ---------------------------------------------------------------------------


@pytest.mark.parametrize("samples,frames", [(160, 2), (63, 0), (64, 1), (64 * 7 + 63, 7)])
def test_frame_counting(samples, frames):
    p = PSD(n=64)
    p.accumulate(np.ones(samples, C64))
    assert p.count == frames
    p.accumulate_real(np.ones(samples, F32))
    assert p.count == 2 * frames


def test_remainder_is_not_carried_over():
    p = PSD(n=64)
    for _ in range(4):
        p.accumulate(np.ones(40, C64))
    assert p.count == 0
    assert p.psd_db() is None


def test_tone_example():
    p = PSD(n=64, fs=1.0, window="hann", mode="mean")
    for _ in range(4):
        p.accumulate(tone(64, 8, 64))
    db = p.psd_db()
    assert p.count == 4 and db.shape == (64,) and db.dtype == F32
    assert int(np.argmax(db)) == 40


@pytest.mark.parametrize("window", WINDOW_NAMES)
@pytest.mark.parametrize("pad", [1, 2])
@pytest.mark.parametrize("full_scale,bits", [(1.0, 0), (2.5, 0), (0.0, 12)])
def test_full_scale_tone_reads_0_dbfs(window, pad, full_scale, bits):
    p = PSD(n=256, window=window, beta=7.0, pad=pad, full_scale=full_scale, bits=bits)
    nfft = p.nfft
    p.accumulate(tone(256, -24 * pad, nfft, p.full_scale))
    db = p.psd_db()
    k = nfft // 2 - 24 * pad
    assert int(np.argmax(db)) == k
    assert db[k] == pytest.approx(0.0, abs=1e-5)
    assert p.power_twosided()[k] == pytest.approx(p.full_scale**2, rel=1e-5)


def test_accumulate_real_equals_complex_with_zero_imaginary():
    x = np.random.default_rng(7).normal(size=512).astype(F32)
    a, b = PSD(n=128, pad=2), PSD(n=128, pad=2)
    a.accumulate_real(x)
    b.accumulate(x.astype(C64))
    np.testing.assert_array_equal(a.power_twosided(), b.power_twosided())


def frame_powers(x, n, w, nfft):
    frames = x[: len(x) // n * n].reshape(-1, n).astype(np.complex128) * w.astype(np.float64)
    spectra = np.fft.fft(frames, nfft, axis=1)
    return np.fft.fftshift(np.abs(spectra) ** 2, axes=1) / np.sum(w.astype(np.float64)) ** 2


@pytest.mark.parametrize(
    "mode,reduce",
    [
        ("mean", lambda p: p.mean(axis=0)),
        ("maxhold", lambda p: p.max(axis=0)),
        ("minhold", lambda p: p.min(axis=0)),
    ],
)
@pytest.mark.parametrize("window", WINDOW_NAMES)
def test_modes_against_numpy_frames(mode, reduce, window):
    n, pad = 96, 2
    x = noise(n * 9, seed=3)
    p = PSD(n=n, window=window, beta=5.0, pad=pad, mode=mode)
    p.accumulate(x)
    expected = reduce(frame_powers(x, n, window_of(window, n, 5.0), p.nfft))
    np.testing.assert_allclose(p.power_twosided(), expected, rtol=2e-4, atol=1e-7 * expected.max())


def test_exp_mode_against_recursion():
    n, alpha = 64, 0.25
    x = noise(n * 6, seed=4)
    p = PSD(n=n, mode="exp", alpha=alpha)
    p.accumulate(x)
    frames = frame_powers(x, n, window_of("hann", n), 64)
    acc = frames[0]
    for f in frames[1:]:
        acc = acc + (f - acc) * alpha
    np.testing.assert_allclose(p.power_twosided(), acc, rtol=2e-4, atol=1e-7 * acc.max())


@pytest.mark.parametrize("window", WINDOW_NAMES)
def test_mean_mode_against_welch(window):
    # welch(scaling='spectrum') averages |FFT(w x)|^2 / S1^2 per segment: power_twosided exactly.
    # welch(scaling='density') divides by fs*S2 instead; with P the trace,
    #   psd_dbhz = 10 log10(P / (S1 FS)^2) - 10 log10(fs S2 / S1^2) = 10 log10(P / (FS^2 fs S2))
    # so psd_dbhz = 10 log10(density / FS^2).
    n, fs, full_scale = 256, 48000.0, 3.0
    x = noise(n * 40, sigma2=2.0, seed=5) + tone(n * 40, 17, n, 0.5)
    w = window_of(window, n, 8.0).astype(np.float64)
    p = PSD(n=n, fs=fs, window=window, beta=8.0, full_scale=full_scale)
    p.accumulate(x)
    common = dict(fs=fs, window=w, nperseg=n, noverlap=0, detrend=False, return_onesided=False)
    _, spectrum = signal.welch(x, scaling="spectrum", **common)
    _, density = signal.welch(x, scaling="density", **common)
    np.testing.assert_allclose(p.power_twosided(), np.fft.fftshift(spectrum), rtol=1e-4)
    np.testing.assert_allclose(p.psd_dbhz(), 10 * np.log10(np.fft.fftshift(density) / full_scale**2), atol=1e-4)


def test_db_minus_dbhz_is_ten_log_rbw():
    p = PSD(n=32, fs=2.0)
    p.accumulate(np.ones(32, C64))
    diff = p.psd_db().astype(np.float64) - p.psd_dbhz()
    np.testing.assert_allclose(diff, 10 * np.log10(p.rbw), atol=2e-5)


def test_db_floor_is_minus_200():
    p = PSD(n=16, window="kaiser", beta=0.0)
    p.accumulate(np.zeros(16, C64))
    np.testing.assert_array_equal(p.psd_db(), -200.0)


def test_onesided_folds_the_twosided_trace():
    p = PSD(n=64)
    p.accumulate(noise(64 * 3, seed=6))
    two = p.power_twosided().astype(np.float64)
    one = p.power_onesided()
    half = 32
    assert one.shape == (half + 1,)
    expected = np.r_[two[half], two[half + 1 :] + two[half - 1 : 0 : -1], two[0]]
    np.testing.assert_allclose(one, expected, rtol=1e-6)


def test_onesided_capacity_omits_the_nyquist_bin(lib):
    h = lib.psd_create(64, 1.0, 0, 0.0, 1, 1.0, 0, 0, 0.1)
    try:
        x = noise(64, seed=6)
        lib.psd_accumulate(h, x.ctypes.data, 64)
        full = np.full(40, -1.0, F32)
        assert lib.psd_power_onesided(h, 0, full.ctypes.data, 40) == 33
        part = np.full(40, -1.0, F32)
        assert lib.psd_power_onesided(h, 0, part.ctypes.data, 32) == 32
        np.testing.assert_array_equal(part[:32], full[:32])
        np.testing.assert_array_equal(part[32:], -1.0)
        assert lib.psd_power_onesided(h, 0, part.ctypes.data, 0) == 0
    finally:
        lib.psd_destroy(h)


def test_before_any_frame():
    p = PSD(n=32)
    assert all(m() is None for m in (p.psd_db, p.psd_dbhz, p.power_twosided, p.power_onesided))
    empty = p.band_power(np.array([-0.5, 0.0, 0.0, 0.5]))
    assert empty.shape == (0,) and empty.dtype == F32
    out = np.zeros(4, F32)
    view = p.band_power([-0.5, 0.0, 0.0, 0.5], out)
    assert view.shape == (0,) and view.base is out
    assert p.total_band_power([-0.5, 0.5]) == -200.0
    assert (p.noise_floor(), p.snr(-0.1, 0.1), p.sfdr(-100.0), p.occupied_bw(0.99)) == (0.0, 0.0, 0.0, 0.0)
    p.accumulate(np.ones(32, C64))
    assert p.band_power(np.array([-0.5, 0.0, 0.0, 0.5])).shape == (2,)
    p.reset()
    assert p.count == 0 and p.psd_db() is None


# --- out= ------------------------------------------------------------------------------


def test_count_and_out_sizing():
    p = PSD(n=1024)
    p.accumulate(noise(1024))
    assert p.psd_db(count=5000).shape == (1024,)
    assert p.psd_db(count=-3).shape == (1024,)
    with pytest.raises(ValueError) as e:
        p.psd_db(count=5000, out=np.zeros(2048, F32))
    assert str(e.value) == "out has 2048 elements, need >= 5000"
    out = np.full((2, 1024), 7.0, F32)
    got = p.psd_dbhz(out=out)
    assert got.shape == (1024,) and got.base is out and np.shares_memory(got, out)
    np.testing.assert_array_equal(out[0], got)
    np.testing.assert_array_equal(out[1], 7.0)


@pytest.mark.parametrize(
    "out", [np.zeros(64, np.float64), np.zeros(128, F32)[::2], [0.0] * 64], ids=["float64", "strided", "list"]
)
def test_bad_out(out):
    p = PSD(n=64)
    p.accumulate(np.ones(64, C64))
    with pytest.raises(TypeError) as e:
        p.power_twosided(out=out)
    assert str(e.value) == BAD_OUT


def test_band_power_out_needs_one_element_per_band_value():
    p = PSD(n=64)
    p.accumulate(np.ones(64, C64))
    with pytest.raises(ValueError) as e:
        p.band_power(np.array([-0.5, 0.0, 0.0, 0.5]), np.zeros(3, F32))
    assert str(e.value) == "out has 3 elements, need >= 4"
    out = np.zeros(4, F32)
    got = p.band_power(bands=[-0.5, 0.0, 0.0, 0.5], out=out)
    assert got.shape == (2,) and got.base is out


def test_accumulate_refuses_complex128():
    with pytest.raises(TypeError):
        PSD(n=8).accumulate(np.zeros(8, np.complex128))


# --- band measurements -----------------------------------------------------------------


@pytest.fixture(scope="module")
def white():
    """Mean-mode PSD of complex white noise of variance 0.5 with full scale 2."""
    p = PSD(n=512, fs=1000.0, window="blackman-harris", full_scale=2.0)
    p.accumulate(noise(512 * 200, sigma2=0.5, seed=8))
    return p


def test_white_noise_integrates_to_its_variance(white):
    expected = 10 * math.log10(0.5 / 2.0**2)
    full = white.band_power([-500.0, 500.0])
    assert full[0] == pytest.approx(expected, abs=0.05)
    assert white.total_band_power([-500.0, 0.0, 0.0, 500.0]) == pytest.approx(
        expected + 10 * math.log10(1 + 1 / 512), abs=0.05
    )  # the DC bin is in both halves
    lower, upper = white.band_power([-500.0, -0.1, 0.1, 500.0])
    assert lower == pytest.approx(expected - 3.0103, abs=0.1)
    assert upper == pytest.approx(expected - 3.0103, abs=0.1)


def test_band_power_against_sum_of_trace(white):
    p = white
    twosided = p.power_twosided().astype(np.float64)  # P / S1^2
    w = window_of("blackman-harris", 512).astype(np.float64)
    s1, s2 = w.sum(), (w * w).sum()
    lo, hi = -100.0, 237.0
    kl, kh = (int(math.floor(f * 512 / 1000.0 + 256 + 0.5)) for f in (lo, hi))
    expected = twosided[kl : kh + 1].sum() * s1**2 / (2.0**2 * s2 * 512)
    assert p.band_power([hi, lo])[0] == pytest.approx(10 * math.log10(expected), abs=1e-5)


@pytest.mark.parametrize(
    "band,same_as",
    [
        ([300.0, -200.0], [-200.0, 300.0]),  # edges in either order
        ([-np.inf, np.inf], [-500.0, 500.0]),  # saturate at the ends
        ([-1e300, 1e300], [-500.0, 500.0]),
        ([-np.inf, -499.5], [-500.0, -499.5]),
    ],
)
def test_band_edges_equivalent(white, band, same_as):
    assert white.band_power(band)[0] == white.band_power(same_as)[0]


@pytest.mark.parametrize(
    "band",
    [[500.0, 600.0], [499.1, np.inf], [-np.inf, -501.0], [-700.0, -502.0], [np.nan, 10.0], [0.0, np.nan]],
)
def test_band_outside_or_nan_reads_floor(white, band):
    assert white.band_power(band)[0] == -200.0
    assert white.total_band_power(band) == -200.0


def test_total_band_power_skips_and_double_counts(white):
    one = white.band_power([10.0, 50.0])[0]
    lin = 10 ** (one / 10)
    # band_power is stored as float32, total_band_power is not
    assert white.total_band_power([10.0, 50.0, np.nan, 1.0, 600.0, 700.0]) == pytest.approx(one, abs=1e-5)
    assert white.total_band_power([10.0, 50.0, 10.0, 50.0]) == pytest.approx(10 * math.log10(2 * lin), abs=1e-5)
    assert white.total_band_power([10.0]) == -200.0
    assert white.total_band_power([10.0, 50.0, 1.0]) == pytest.approx(one, abs=1e-5)  # odd value ignored
    assert white.band_power([10.0, 50.0, 1.0]).shape == (1,)


def test_noise_floor_and_snr():
    n, fs = 256, 256.0
    p = PSD(n=n, fs=fs)
    p.accumulate(noise(n * 50, sigma2=1e-4, seed=9) + tone(n * 50, 40, n, 0.5))
    db = p.psd_db().astype(np.float64)
    nf = p.noise_floor()
    assert nf == np.median(db)
    assert p.snr(30.0, 50.0) == pytest.approx(db[128 + 30 : 128 + 51].max() - nf, abs=1e-6)
    assert p.snr(50.0, 30.0) == p.snr(30.0, 50.0)
    assert p.snr(39.6, 40.4) == pytest.approx(db[168] - nf, abs=1e-6)
    assert p.snr(128.0, 300.0) == 0.0  # low edge at or beyond fs/2
    assert p.snr(-300.0, -129.0) == 0.0
    assert p.snr(np.nan, 3.0) == 0.0
    assert p.snr(-np.inf, np.inf) == pytest.approx(db.max() - nf, abs=1e-6)


def test_sfdr_two_tones():
    n = 512
    p = PSD(n=n, window="blackman-harris")
    x = tone(n * 4, 100, n, 1.0) + tone(n * 4, -60, n, 0.1)
    p.accumulate(x)
    assert p.sfdr(-120.0) == pytest.approx(20.0, abs=1e-3)
    peaks = spectral.find_peaks_f32(p.psd_db(), 16, -120.0)
    assert p.sfdr(min_db=-120.0) == pytest.approx(peaks[0][1] - peaks[1][1], abs=1e-6)
    assert p.sfdr(-10.0) == 0.0  # one peak left above min_db


def test_occupied_bw():
    n, fs = 256, 1e6
    p = PSD(n=n, fs=fs)
    p.accumulate(noise(n * 20, seed=10))
    for frac in (0.5, 0.9, 0.99):
        expected = spectral.obw_from_power(p.power_twosided().astype(np.float64), fs, frac)
        assert p.occupied_bw(fraction=frac) == pytest.approx(expected, rel=1e-12)
    assert p.occupied_bw(0.99) == pytest.approx(0.99 * fs, rel=0.03)
    q = PSD(n=64, fs=64.0, window="kaiser", beta=0.0)
    q.accumulate(tone(64, 5, 64))
    assert q.occupied_bw(0.99) == 1.0


# --- snapshots -------------------------------------------------------------------------


def test_snapshot_layout_and_round_trip():
    a = PSD(n=128, pad=2, mode="maxhold")
    a.accumulate(noise(128 * 3, seed=11))
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 8 * 256 + 40
    assert blob[:4] == b"PSD " and struct.unpack_from("<HBxI", blob, 4) == (1, 1, len(blob))
    assert blob[16:20] == b"ATRC" and struct.unpack_from("<I", blob, 24)[0] == len(blob) - 16
    assert struct.unpack_from("<Q", blob, 32)[0] == 3
    assert a.get_state() == blob
    b = PSD(n=128, pad=2, mode="maxhold")
    assert b.set_state(blob) is None
    assert b.count == 3
    more = noise(128 * 2, seed=12)
    a.accumulate(more)
    b.accumulate(more)
    np.testing.assert_array_equal(a.psd_db(), b.psd_db())
    assert a.set_state(a.get_state()) is None


def test_snapshot_into_other_parameters_of_same_nfft():
    a = PSD(n=256, window="hann")
    a.accumulate(noise(256))
    b = PSD(n=200, window="kaiser", beta=3.0, mode="minhold", full_scale=9.0)
    b.set_state(a.get_state())
    assert b.count == 1 and b.psd_db().shape == (256,)


def test_snapshot_of_other_nfft_rejected(lib):
    a, b = PSD(n=1024), PSD(n=2048)
    assert (a.state_bytes(), b.state_bytes()) == (8232, 16424)
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        b.set_state(a.get_state())
    h = lib.psd_create(2048, 1.0, 0, 0.0, 1, 1.0, 0, 0, 0.1)
    try:
        assert lib.psd_set_state(h, a.get_state() + b"\0" * 8192) == -4
    finally:
        lib.psd_destroy(h)


@pytest.mark.parametrize(
    "offset,value",
    [
        (0, b"PSD_"),
        (4, b"\x03\x00"),
        (6, b"\x02"),
        (8, b"\x00\x00\x00\x00"),
        (16, b"ATRX"),
        (20, b"\x02\x00"),
        (24, b"\x01\x00\x00\x00"),
    ],
    ids=["magic", "version", "marker", "length", "nested magic", "nested version", "nested length"],
)
def test_snapshot_rejections(offset, value):
    a = PSD(n=32)
    a.accumulate(np.ones(32, C64))
    blob = bytearray(a.get_state())
    blob[offset : offset + len(value)] = value
    b = PSD(n=32)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(bytes(blob))
    assert b.count == 0


def test_snapshot_ignores_pad_and_reserved():
    a = PSD(n=32)
    a.accumulate(np.ones(32, C64))
    blob = bytearray(a.get_state())
    blob[7] = 0xAA
    blob[12:16] = b"\xff\xff\xff\xff"
    b = PSD(n=32)
    b.set_state(bytes(blob))
    assert b.count == 1


def test_set_state_argument_checks():
    p = PSD(n=32)
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        p.set_state("abc")
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        p.set_state(bytearray(p.get_state()))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        p.set_state(b"")


@pytest.mark.parametrize("n, pad", [(33, 1), (64, 1), (100, 1), (2, 1), (1000, 1)])
@pytest.mark.parametrize("mode", ["mean", "exp", "maxhold", "minhold"])
def test_frames_folded_together_or_one_call_at_a_time_give_the_same_bits(n, pad, mode):
    # Short frames go through the transform a block at a time; the trace must not know.
    rng = np.random.default_rng(7)
    frames = 203  # not a whole number of blocks
    x = (rng.standard_normal(frames * n + 1) + 1j * rng.standard_normal(frames * n + 1)).astype(np.complex64)
    together, apart = spectral.PSD(n=n, pad=pad, mode=mode), spectral.PSD(n=n, pad=pad, mode=mode)
    together.accumulate(x)
    for f in range(frames):
        apart.accumulate(x[f * n : (f + 1) * n])
    assert together.count == apart.count == frames
    assert together.get_state() == apart.get_state()
    real_together, real_apart = spectral.PSD(n=n, mode=mode), spectral.PSD(n=n, mode=mode)
    real_together.accumulate_real(x.real.copy())
    for f in range(frames):
        real_apart.accumulate_real(x.real[f * n : (f + 1) * n].copy())
    assert real_together.get_state() == real_apart.get_state()
