"""Pickling and copying: every type rebuilds from its construction arguments and its snapshot,
in this process or another, and carries on exactly as the original would have."""

import copy
import math
import multiprocessing
import pickle
import struct
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import agc, ber, spectral

C64 = np.complex64


def _ref(rng, shape):
    return complex_noise(rng, shape, C64)


def _ber_meter(r):
    """A QPSK meter aligned on a capture delayed by 5 symbols and rotated by 0.3 rad, part scored."""
    truth = r.integers(0, 4, 1500).astype(np.uint8)
    rx = np.exp(1j * (np.pi / 2 * truth[5:] + np.pi / 4 + 0.3)).astype(C64)
    met = ber.BerMeter(4, 50, 0.95)
    met.set_truth(truth)
    assert met.align(rx, t0=100, n_marker=64) == 1
    met.score(rx, 0, 700)
    return met


_BER_READ = (
    "errors",
    "symbols",
    "bit_errors",
    "bits",
    "skipped",
    "m",
    "target_errors",
    "conf",
    "enough",
    "lag",
    "phase",
    "align_stat",
    "align_margin_db",
    "align_runner_db",
    "align_occurrences",
    "align_slips",
    "align_saturated",
    "align_ok",
)
_FRAME_READ = ("frames", "sync_detected", "crc_passed", "errors", "enough")


def _ber_feed(o, x):
    """Score noise with the stored alignment (its counts depend on lag, phase and the truth)."""
    return (
        (o.score(x, 0, len(x)),)
        + tuple(getattr(o, k) for k in _BER_READ)
        + (o.ser(), o.ber(), o.interval(3, 1000), o.get_state())
    )


def _frame_feed(o, x):
    for z in x[:64]:
        o.add(int(z.real > 0), int(z.imag > 0) - (abs(z) < 0.3))
    return tuple(getattr(o, k) for k in _FRAME_READ) + (o.fer(), o.sync_miss(), o.get_state())


def _frame_meter(r):
    fm = ber.FrameMeter(7, 0.9)
    _frame_feed(fm, complex_noise(r, 64, C64))
    return fm


# (make the object from rng, feed(obj, x) -> comparable result); the objects are fed once before
# being copied, so their evolving state is mid-stream.
CASES = {
    "FFT": (lambda r: spectral.FFT(256, +1), lambda o, x: o.execute_cf32(x[:256])),
    "FFT2D": (lambda r: spectral.FFT2D(16, 32, -1, 3), lambda o, x: o.execute_cf64(x[:512].astype(np.complex128))),
    "PSD kaiser": (
        lambda r: spectral.PSD(
            n=200, fs=2e6, window="kaiser", beta=7.5, pad=3, full_scale=2.0, bits=12, mode="exp", alpha=0.3
        ),
        lambda o, x: (o.accumulate(x), o.psd_db())[1],
    ),
    "PSD maxhold": (
        lambda r: spectral.PSD(n=256, window="blackman-harris", mode="maxhold"),
        lambda o, x: (o.accumulate(x), o.psd_db())[1],
    ),
    "Corr": (lambda r: spectral.Corr(_ref(r, 96), dwell=3, n_out=256), lambda o, x: o.execute(x[:96])),
    "Corr2D": (
        lambda r: spectral.Corr2D(_ref(r, (4, 32)), dwell=2, nthreads=2, ny_out=6, nx_out=48),
        lambda o, x: o.execute(x[:128]),
    ),
    "Corr2D lag": (
        lambda r: spectral.Corr2D(np.pad(_ref(r, (1, 16)), ((0, 2), (0, 0))), col_out=5),
        lambda o, x: o.execute(x[:48]),
    ),
    "CorrDetector": (
        lambda r: spectral.CorrDetector(
            _ref(r, 64), dwell=2, noise_lo=3, noise_hi=50, noise_mode="median", threshold=1.5
        ),
        lambda o, x: (o.push(x[:300]), np.array(o.last_corr)),
    ),
    "CorrDetector2D": (
        lambda r: spectral.CorrDetector2D(_ref(r, (8, 8)), noise_mode="max", threshold=0.5),
        lambda o, x: (o.push(x[:150]), np.array(o.last_corr)),
    ),
    "AGC": (lambda r: agc.AGC(ref_db=-3.0, loop_bw=0.01, alpha=0.2), lambda o, x: o.steps(x)),
    "BerMeter": (_ber_meter, _ber_feed),
    "FrameMeter": (_frame_meter, _frame_feed),
}


def _same(a, b):
    if isinstance(a, tuple):
        return all(_same(p, q) for p, q in zip(a, b, strict=False))
    if isinstance(a, np.ndarray):
        return a.tobytes() == b.tobytes()
    return a == b


def _continue(blob, x):
    """In a worker process: unpickle, feed twice, return the results."""
    obj = pickle.loads(blob)
    feed = CASES[obj[0]][1]
    return feed(obj[1], x), feed(obj[1], x[::-1].copy())


@pytest.mark.parametrize("name", CASES)
def test_copies_continue_exactly(name, rng):
    make, feed = CASES[name]
    obj = make(rng)
    x = complex_noise(rng, 1024, C64)
    feed(obj, x)
    for how in (lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy, copy.copy):
        duplicate = how(obj)
        assert type(duplicate) is type(obj) and duplicate is not obj
        assert _same(feed(duplicate, x), feed(obj, x))
        assert _same(feed(duplicate, x[::-1].copy()), feed(obj, x[::-1].copy()))


def test_a_copy_continues_in_another_process(rng):
    x = complex_noise(rng, 1024, C64)
    sent = {}
    for name, (make, feed) in CASES.items():
        obj = make(rng)
        feed(obj, x)
        sent[name] = pickle.dumps((name, obj))
        here = copy.deepcopy(obj)
        sent[name] = (sent[name], feed(here, x), feed(here, x[::-1].copy()))
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        futures = {n: pool.submit(_continue, blob, x) for n, (blob, _, _) in sent.items()}
        for name, f in futures.items():
            got = f.result()
            assert _same(got[0], sent[name][1]) and _same(got[1], sent[name][2]), name


def test_refused_copies_say_why(rng):
    from kvaro.telemetry import Telemetry

    a = agc.AGC()
    a.set_telemetry(Telemetry(256), "a")
    with pytest.raises(TypeError, match="detach it first"):
        pickle.dumps(a)
    d = spectral.PSD(n=64)
    d.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        pickle.dumps(d)


def test_a_ber_meter_copy_carries_truth_alignment_and_geometry_verbatim(rng):
    """The parts without a getter (truth, threshold, geometry) read back through the copy's own
    state; a never-aligned meter keeps n_marker 0, which an alignment would have made 256."""
    met = _ber_meter(rng)
    state = met.__reduce__()[2]
    assert copy.deepcopy(met).__reduce__()[2] == pickle.loads(pickle.dumps(met)).__reduce__()[2] == state
    assert state[:64] == met.get_state() and len(state) == 164 + 1500
    lag, phase, stat, threshold = struct.unpack_from("<i3d", state, 64)
    assert (lag, phase, stat) == (met.lag, met.phase, met.align_stat) and math.isfinite(threshold) and threshold > 0
    assert struct.unpack_from("<4Q", state, 132) == (100, 64, 0, 1500)
    fresh = copy.deepcopy(ber.BerMeter(8))
    assert fresh.m == 8 and struct.unpack_from("<4Q", fresh.__reduce__()[2], 132) == (0, 0, 0, 0)
    assert fresh.score(np.ones(300, C64), 0, 300) == 0  # no truth travelled, none appeared


def _retouch(state, offset, fmt, value):
    b = bytearray(state)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


DAMAGED = {
    "truncated": lambda s: s[:-1],
    "longer": lambda s: s + b"\0",
    "shorter than any copy": lambda s: s[:100],
    "empty": lambda s: b"",
    "wrong magic": lambda s: b"FRMM" + s[4:],
    "counter snapshot version": lambda s: _retouch(s, 4, "<H", 2),
    "truth symbol = m": lambda s: s[:-1] + b"\x04",
    "truth length": lambda s: _retouch(s, 156, "<Q", 1499),
    "alignment flag": lambda s: _retouch(s, 128, "<i", 2),
}


@pytest.mark.parametrize("damage", DAMAGED)
def test_a_damaged_ber_meter_copy_is_refused_and_changes_nothing(damage, rng):
    state = _ber_meter(rng).__reduce__()[2]
    target = ber.BerMeter(4, 50, 0.95)
    target.set_truth(np.zeros(40, np.uint8))
    target.score(np.ones(600, C64), 0, 600)
    before = target.__reduce__()[2]
    with pytest.raises(ValueError, match="BerMeter state"):
        target.__setstate__(DAMAGED[damage](state))
    assert target.__reduce__()[2] == before


def test_a_ber_meter_copy_refuses_what_it_cannot_restore(rng):
    target = _ber_meter(rng)
    before = target.__reduce__()[2]
    with pytest.raises(TypeError, match="__setstate__ expects the bytes"):
        target.__setstate__(bytearray(before))
    with pytest.raises(ValueError, match="has no truth and the meter holds one"):
        target.__setstate__(ber.BerMeter(4, 50, 0.95).__reduce__()[2])
    assert target.__reduce__()[2] == before
