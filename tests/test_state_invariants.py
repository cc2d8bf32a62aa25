"""Restores accept exactly the states a run can reach. A snapshot (or pickled copy) taken at any
point of a real run restores, whatever the run went through: merges, resets, NaN and infinite
input, setters changed mid-run, a push stopped by a full result array. A copy of a real snapshot
with one field made impossible is refused with a message naming the field, and the receiving
object stays exactly as it was."""

import ctypes
import pickle
import struct

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import _native, agc, ber, spectral

C64 = np.complex64
F32 = np.float32
U64_MAX = 2**64 - 1
BAD_INPUTS = (np.nan, np.inf, -np.inf, 3e38)


def _copy_state(obj):
    """What a pickled copy carries (for every type but BerMeter, its snapshot)."""
    return obj.__reduce__()[2]


def _with_bad_samples(x, rng):
    x = x.copy()
    x[rng.integers(0, x.size, 4)] = np.array(BAD_INPUTS, C64)
    return x


def _capture(m=4, n=3000, lag=7, esn0_db=6.0, seed=3):
    """Truth and a noisy capture that carries truth[i + lag] at rx[i], rotated by 0.4 rad."""
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, m, n).astype(np.uint8)
    angle = 2 * np.pi * truth[lag:] / m + (np.pi / 4 if m == 4 else 0.0) + 0.4
    sigma = np.sqrt(0.5 / 10 ** (esn0_db / 10))
    rx = np.exp(1j * angle) + sigma * complex_noise(rng, n - lag)
    return truth, rx.astype(C64)


# ---------------------------------------------------------------------------------------
# Real runs: (construct, steps); every step changes the object, and the state after each
# step, taken directly and through a pickled copy, restores into a freshly built object.


def _ber_steps(m):
    truth, rx = _capture(m)
    other = ber.BerMeter(m)
    other.set_truth(truth)
    other.align(rx, t0=100, n_marker=64)
    other.score(rx, 1700, len(rx))
    holed = _with_bad_samples(rx, np.random.default_rng(1))
    return [
        lambda o: o.align(rx, t0=100, n_marker=64),  # no truth yet: the failure record
        lambda o: o.set_truth(truth),
        lambda o: o.align(rx, t0=100, n_marker=64),
        lambda o: o.score(rx, 0, 500),
        lambda o: o.score(rx, 500, 1700),
        lambda o: o.merge(other),
        lambda o: o.align(rx, t0=100, n_marker=64, period=400),  # repeats combined
        lambda o: o.score(rx, 0, len(rx)),
        lambda o: o.reset(),
        lambda o: o.align(holed, t0=100, n_marker=64, period=400),
        lambda o: o.score(holed, 0, len(rx)),
        lambda o: o.align(rx, t0=100, n_marker=7),  # too short: the failure record
        lambda o: o.align(rx, t0=2, n_marker=64),
        lambda o: o.set_truth(truth[:50]),  # the stored lag now points past the truth
        lambda o: o.score(rx, 0, len(rx)),
    ]


def _frame_steps():
    rng = np.random.default_rng(4)
    other = ber.FrameMeter()
    for _ in range(40):
        other.add(int(rng.integers(0, 2)), int(rng.choice([-5, -1, 0, 1, 7])))

    def adds(o):
        for _ in range(25):
            o.add(int(rng.integers(0, 3)), int(rng.choice([-5, -1, 0, 1, 7])))

    return [adds, adds, lambda o: o.merge(other), adds, lambda o: o.reset(), adds]


def _frames_of(n, rng, count=7):
    """Frames of n samples: noise, then noise holding NaN, infinities and huge values."""
    plain = [complex_noise(rng, n, C64) for _ in range(count)]
    return plain + [_with_bad_samples(f, rng) for f in plain[:3]] + plain[3:]


def _execute_steps(n, rng):
    steps = [(lambda o, f=f: o.execute(f)) for f in _frames_of(n, rng)]
    return steps[:5] + [lambda o: o.reset()] + steps[5:]


def _push_steps(n, rng):
    """Chunks of any length; one holds NaN, infinite and huge samples, and the next one dumps."""
    chunks = [complex_noise(rng, int(k), C64) for k in rng.integers(1, 3 * n, 8)]
    chunks[3] = _with_bad_samples(complex_noise(rng, 2 * n, C64), rng)
    chunks[4] = complex_noise(rng, 3 * n, C64)
    steps = [(lambda o, c=c: o.push(c)) for c in chunks]
    return steps[:5] + [lambda o: o.reset()] + steps[5:]


def _agc_steps(rng):
    x = (0.5 * complex_noise(rng, 300)).astype(C64)

    def setter(name, value):
        return lambda o: setattr(o, name, value)

    def singles(k):
        return lambda o: [o.step(complex(z)) for z in x[:k]]

    return [
        lambda o: o.steps(x),
        setter("gain_update_period", 10),
        singles(7),
        setter("gain_update_period", 3),  # the per-sample phase now stands past the period
        singles(1),
        lambda o: o.steps(_with_bad_samples(x, rng)),
        setter("clip_db", -1e4),  # the clip falls to 0 at the next update
        singles(3),
        setter("clip_db", 1e4),  # ... and rises to infinity
        singles(3),
        setter("ref_db", float("nan")),
        lambda o: o.steps(x),
        setter("ref_db", 0.0),  # the integrator stays NaN: nothing validates the setters
        lambda o: o.steps(x),
        lambda o: o.reset(),
        setter("loop_bw", 1e300),
        lambda o: o.steps(x),
        setter("loop_bw", 0.01),
        setter("alpha", -0.5),
        setter("decim", 0),
        lambda o: o.steps(np.zeros(50, C64)),
        lambda o: o.steps(x * np.float32(1e30)),
    ]


def _psd_steps(rng):
    frames = [complex_noise(rng, 16, C64) for _ in range(6)]
    frames += [_with_bad_samples(f, rng) for f in frames[:2]] + [np.zeros(16, C64), frames[0] * np.float32(1e20)]
    steps = [(lambda o, f=f: o.accumulate(f)) for f in frames]
    return steps[:3] + [lambda o: o.reset()] + steps


def _ref(rng, shape):
    return complex_noise(rng, shape, C64)


def _row_ref(rng, ny, nx):
    ref = np.zeros((ny, nx), C64)
    ref[0] = _ref(rng, nx)
    return ref


RUNS = {
    **{f"BerMeter m={m}": (lambda r, m=m: ber.BerMeter(m), lambda r, m=m: _ber_steps(m)) for m in (2, 4, 8)},
    "FrameMeter": (lambda r: ber.FrameMeter(), lambda r: _frame_steps()),
    "Corr": (lambda r: spectral.Corr(_ref(r, 16), dwell=3, n_out=32), lambda r: _execute_steps(16, r)),
    "Corr2D full": (lambda r: spectral.Corr2D(_ref(r, (4, 8)), dwell=2, ny_out=6), lambda r: _execute_steps(32, r)),
    "Corr2D rows": (lambda r: spectral.Corr2D(_row_ref(r, 4, 8), dwell=3), lambda r: _execute_steps(32, r)),
    "Corr2D lag": (
        lambda r: spectral.Corr2D(_row_ref(r, 4, 8), dwell=3, col_out=5),
        lambda r: _execute_steps(32, r),
    ),
    **{
        f"CorrDetector {mode}": (
            lambda r, mode=mode: spectral.CorrDetector(
                _ref(r, 16), dwell=2, noise_lo=2, noise_hi=13, noise_mode=mode, threshold=1.0
            ),
            lambda r: _push_steps(16, r),
        )
        for mode in ("mean", "median", "min", "max")
    },
    "CorrDetector2D": (
        lambda r: spectral.CorrDetector2D(_ref(r, (4, 4)), noise_mode="median"),
        lambda r: _push_steps(16, r),
    ),
    "CorrDetector2D rows": (
        lambda r: spectral.CorrDetector2D(_row_ref(r, 2, 8), dwell=3, noise_lo=9),
        lambda r: _push_steps(16, r),
    ),
    "AGC": (lambda r: agc.AGC(ref_db=-3.0, loop_bw=0.01, alpha=0.2), _agc_steps),
    **{
        f"PSD {mode} {alpha}": (
            lambda r, mode=mode, alpha=alpha: spectral.PSD(n=16, mode=mode, alpha=alpha),
            _psd_steps,
        )
        for mode, alpha in [
            ("mean", 0.1),
            ("exp", 0.0),
            ("exp", 0.3),
            ("exp", 1.5),
            ("exp", -0.5),
            ("maxhold", 0.1),
            ("minhold", 0.1),
        ]
    },
}


@pytest.mark.parametrize("name", RUNS)
def test_every_state_of_a_real_run_restores(name):
    build, steps_of = RUNS[name]
    obj = build(np.random.default_rng(7))
    for step in [lambda o: None, *steps_of(np.random.default_rng(8))]:
        step(obj)
        blob, copied = obj.get_state(), _copy_state(obj)
        fresh = build(np.random.default_rng(7))
        fresh.set_state(blob)
        assert fresh.get_state() == blob
        twin = pickle.loads(pickle.dumps(obj))
        assert _copy_state(twin) == copied and twin.get_state() == blob


# ---------------------------------------------------------------------------------------
# The native trace accumulator and a detector stopped by a full result array, through their
# exported functions.


class _Native:
    """A native object of one family with its state functions."""

    def __init__(self, lib, family, handle):
        assert handle
        self.lib, self.family, self.h = lib, family, handle

    def call(self, op, *args):
        return getattr(self.lib, f"{self.family}_{op}")(self.h, *args)

    def state(self):
        buf = ctypes.create_string_buffer(self.call("state_bytes"))
        self.call("get_state", buf)
        return buf.raw

    def restore(self, blob):
        return self.call("set_state", blob)

    def close(self):
        self.call("destroy")


MEAN, EXP, MAXHOLD, MINHOLD = range(4)
TRACES = [(MEAN, 0.1), (EXP, 0.0), (EXP, 0.4), (EXP, 1.0), (EXP, 2.0), (EXP, -0.7), (MAXHOLD, 0.1), (MINHOLD, 0.1)]
EXTREMES = np.array([np.finfo(F32).max, -np.finfo(F32).max, 1e-45, -0.0, np.inf, -np.inf, np.nan, 0.5], F32)


@pytest.fixture
def traces(spectral_lib):
    made = []

    def make(mode, alpha, length=8):
        made.append(_Native(spectral_lib, "acc_trace", spectral_lib.acc_trace_create(length, mode, alpha)))
        return made[-1]

    yield make
    for t in made:
        t.close()


@pytest.mark.parametrize("mode, alpha", TRACES)
def test_every_state_of_a_native_trace_restores(traces, mode, alpha):
    rng = np.random.default_rng(9)
    frames = [(rng.standard_normal(8) * 10.0 ** rng.integers(-30, 30)).astype(F32) for _ in range(6)]
    frames[3] = rng.permutation(EXTREMES)
    frames[1] = np.full(8, np.finfo(F32).max, F32)
    t = traces(mode, alpha)
    for k, frame in enumerate(frames + frames[::-1]):
        if k == 7:
            t.call("reset")
        t.call("accumulate", frame.ctypes.data, frame.size)
        blob = t.state()
        fresh = traces(mode, alpha)
        assert fresh.restore(blob) == 0 and fresh.state() == blob


def test_a_detector_stopped_by_a_full_result_array_restores(spectral_lib):
    """A push that fills its result array leaves more than a frame in the ring."""
    rng = np.random.default_rng(10)
    ref = _ref(rng, 8)

    def make():
        return _Native(spectral_lib, "detector", spectral_lib.detector_create(ref.ctypes.data, 8, 1, 0, 7, 1, 0.0, 1))

    d, fresh = make(), make()
    try:
        x = complex_noise(rng, 200, C64)
        results = (_native.DetResult * 1)()
        assert d.call("push", x.ctypes.data, x.size, results, 1) == 1
        blob = d.state()
        assert struct.unpack_from("<Q", blob, 16 + 24 + 8 * 8)[0] > 8  # fill: more than a frame
        assert fresh.restore(blob) == 0 and fresh.state() == blob
    finally:
        d.close()
        fresh.close()


# ---------------------------------------------------------------------------------------
# Forged states: a real snapshot with one field made impossible. (type: build, run) and
# (type, what, forge(blob, donor), the reason named).


def _ber_run(o):
    truth, rx = _capture(4, 2000)
    o.set_truth(truth)
    o.align(rx, t0=100, n_marker=64)
    o.score(rx, 0, len(rx))
    assert o.errors > 0


def _frame_run(o):
    for sync, crc in [(1, 1), (0, 0), (1, 0), (1, -1), (1, 1), (0, 1), (1, 0)]:
        o.add(sync, crc)


def _repeat(times, method, x):
    def run(o):
        for _ in range(times):
            getattr(o, method)(x)

    return run


def _detector_run(o):
    o.push(complex_noise(np.random.default_rng(11), 56, C64))  # three frames and a half
    assert o.count == 1


FORGE_TYPES = {
    "BerMeter": (lambda: ber.BerMeter(4), _ber_run),
    "FrameMeter": (ber.FrameMeter, _frame_run),
    "Corr": (
        lambda: spectral.Corr(_ref(np.random.default_rng(1), 16), dwell=4),
        _repeat(2, "execute", np.ones(16, C64)),
    ),
    "Corr2D lag": (
        lambda: spectral.Corr2D(_row_ref(np.random.default_rng(1), 3, 8), dwell=3, col_out=2),
        lambda o: o.execute((np.arange(24) + 1j).astype(C64)),
    ),
    "CorrDetector": (
        lambda: spectral.CorrDetector(
            _ref(np.random.default_rng(1), 16), dwell=2, noise_lo=2, noise_hi=12, noise_mode="median"
        ),
        _detector_run,
    ),
    "CorrDetector2D": (
        lambda: spectral.CorrDetector2D(_ref(np.random.default_rng(1), (4, 4)), dwell=2),
        _detector_run,
    ),
    "AGC": (agc.AGC, lambda o: o.steps(complex_noise(np.random.default_rng(12), 500, C64))),
    "PSD mean": (lambda: spectral.PSD(n=16), _repeat(3, "accumulate", (np.arange(16) + 1j).astype(C64))),
    "PSD maxhold": (
        lambda: spectral.PSD(n=16, mode="maxhold"),
        _repeat(3, "accumulate", (np.arange(16) + 1j).astype(C64)),
    ),
}


def _set(offset, fmt, value):
    """Overwrite one field; `value(blob)` may read the others (offsets from the end count back)."""

    def forge(blob):
        at = offset if offset >= 0 else len(blob) + offset
        struct.pack_into(fmt, blob, at, value(blob) if callable(value) else value)

    return forge


def _q(blob, offset):
    return struct.unpack_from("<Q", blob, offset)[0]


def _f(blob, offset):
    return struct.unpack_from("<f", blob, len(blob) + offset)[0]


# Detector tails, from the end: ..., lag (or row, col), peak_mag, noise_est, test_stat, flag.
PEAK, NOISE, STAT, FLAG = -16, -12, -8, -4
RING_FILL = 16 + 24 + 8 * 16  # after the nested correlator of 16 bins
GENERAL = "^set_state rejected the blob$"

FORGED = [
    # The audit's case: SER p_hat 5.44 from errors past symbols.
    ("BerMeter", "errors > symbols", _set(16, "<Q", lambda b: _q(b, 24) + 1), "errors exceed symbols"),
    ("BerMeter", "bits", _set(40, "<Q", lambda b: _q(b, 40) + 1), "bits are not symbols times"),
    ("BerMeter", "bits of BPSK", _set(40, "<Q", lambda b: _q(b, 24)), "bits are not symbols times"),
    ("BerMeter", "bit_errors < errors", _set(32, "<Q", lambda b: _q(b, 16) - 1), "bit_errors are fewer than errors"),
    ("BerMeter", "bit_errors > 2 errors", _set(32, "<Q", lambda b: 2 * _q(b, 16) + 1), "bit_errors exceed errors"),
    ("BerMeter", "bursts > symbols", _set(56, "<Q", lambda b: _q(b, 24) + 1), "bursts_scored do not fit"),
    ("BerMeter", "no burst", _set(56, "<Q", 0), "bursts_scored do not fit"),
    ("FrameMeter", "sync > frames", _set(24, "<Q", lambda b: _q(b, 16) + 1), "sync_detected exceed frames"),
    ("FrameMeter", "crc > sync", _set(32, "<Q", lambda b: _q(b, 24) + 1), "crc_passed exceed sync_detected"),
    (
        "FrameMeter",
        "errors < misses",
        _set(40, "<Q", lambda b: _q(b, 16) - _q(b, 24) - 1),
        "errors are fewer than the frames whose sync was missed",
    ),
    (
        "FrameMeter",
        "errors > failures",
        _set(40, "<Q", lambda b: _q(b, 16) - _q(b, 32) + 1),
        "errors exceed the frames whose CRC did not pass",
    ),
    ("Corr", "count = dwell", _set(16, "<Q", 4), "count is not below dwell"),
    ("Corr", "count past dwell", _set(16, "<Q", U64_MAX), "count is not below dwell"),
    ("Corr", "sums at count 0", _set(16, "<Q", 0), "accumulator holds values at count 0"),
    ("Corr2D lag", "count = dwell", _set(16, "<Q", 3), "count is not below dwell"),
    ("Corr2D lag", "bin past the rows", _set(24 + 8 * 3, "<f", 1.0), "accumulator bins outside the lag column"),
    ("CorrDetector", "nested count", _set(16 + 16, "<Q", 2), "count is not below dwell"),
    ("CorrDetector", "ring fill", _set(RING_FILL, "<Q", 2**40), "ring fill exceeds ring_cap"),
    ("CorrDetector", "lag", _set(-24, "<Q", 16), "last lag lies outside the frame"),
    ("CorrDetector", "peak_mag", _set(PEAK, "<f", -1.0), "last peak_mag is negative"),
    ("CorrDetector", "peak_mag -0", _set(PEAK, "<f", -0.0), "last peak_mag is negative"),
    ("CorrDetector", "noise_est", _set(NOISE, "<f", -2.0), "last noise_est is negative"),
    (
        "CorrDetector",
        "median above the peak",
        _set(NOISE, "<f", lambda b: 2 * _f(b, PEAK)),
        "last noise_est exceeds the last peak_mag",
    ),
    ("CorrDetector", "test_stat", _set(STAT, "<f", lambda b: 2 * _f(b, STAT)), "last test_stat is not"),
    ("CorrDetector", "test_stat NaN", _set(STAT, "<f", float("nan")), "last test_stat is not"),
    ("CorrDetector", "flag", _set(FLAG, "<i", 2), "last-corr flag is not 0 or 1"),
    ("CorrDetector2D", "row", _set(-32, "<Q", 4), "last row lies outside the map"),
    ("CorrDetector2D", "col", _set(-24, "<Q", 4), "last col lies outside the map"),
    ("AGC", "g_last NaN", _set(80, "<d", float("nan")), "g_last is not a gain the loop applies"),
    ("AGC", "g_last negative", _set(80, "<d", -1.0), "g_last is not a gain the loop applies"),
    ("AGC", "g_last infinite", _set(80, "<d", float("inf")), "g_last is not a gain the loop applies"),
    ("AGC", "clip_lin NaN", _set(96, "<f", float("nan")), "clip_lin is negative or NaN"),
    ("AGC", "clip_lin negative", _set(96, "<f", -1.0), "clip_lin is negative or NaN"),
    # The PSD names no field (its own restore passes the trace's refusal on as a plain one).
    ("PSD mean", "trace at count 0", _set(32, "<Q", 0), None),
    ("PSD mean", "trace past float32", _set(40, "<d", 1e300), None),
    ("PSD maxhold", "trace not a frame value", _set(40 + 8 * 3, "<d", 0.1), None),
]


@pytest.mark.parametrize("type_name, what, forge, why", FORGED, ids=[f"{t}-{w}" for t, w, _, _ in FORGED])
def test_a_forged_state_is_refused_naming_its_field(type_name, what, forge, why):
    build, run = FORGE_TYPES[type_name]
    donor = build()
    run(donor)
    blob = donor.get_state()
    forged = bytearray(blob)
    forge(forged)
    receiver = build()
    before = receiver.get_state()
    assert before != blob
    message = GENERAL if why is None else f"^set_state rejected the blob: {why}"
    # A BerMeter's __setstate__ takes its pickled copy, tested below.
    restores = [receiver.set_state] + ([] if type_name == "BerMeter" else [receiver.__setstate__])
    for restore in restores:
        with pytest.raises(ValueError, match=message):
            restore(bytes(forged))
        assert receiver.get_state() == before
    receiver.set_state(blob)  # the real state, unforged, is accepted
    assert receiver.get_state() == blob


@pytest.mark.parametrize(
    "mode, alpha, count, index, value, accepted",
    [
        (MEAN, 0.1, 0, 2, 1.0, False),  # values while empty
        (MEAN, 0.1, 0, 2, -0.0, False),  # even a negative zero: a reset writes +0
        (MEAN, 0.1, 1, 2, 0.1, False),  # one frame: its float32 values only
        (MEAN, 0.1, 3, 2, 0.1, True),
        (MEAN, 0.1, 3, 2, 1e300, False),
        (MEAN, 0.1, 3, 2, float("inf"), True),
        (EXP, 0.0, 3, 2, 0.1, False),  # frozen at the first frame
        (EXP, 2.0, 3, 2, 0.1, False),  # each frame replaces the trace
        (EXP, 0.4, 3, 2, 1e300, False),
        (EXP, -0.7, 3, 2, 1e300, True),  # extrapolates: no bound
        (MAXHOLD, 0.1, 5, 2, 0.1, False),
        (MINHOLD, 0.1, 5, 2, float(np.finfo(F32).max) * 2, False),
        (MINHOLD, 0.1, 5, 2, float("nan"), True),
    ],
)
def test_native_trace_keeps_what_frames_can_leave(traces, mode, alpha, count, index, value, accepted):
    t = traces(mode, alpha)
    frame = np.arange(8, dtype=F32) + 0.5
    t.call("accumulate", frame.ctypes.data, frame.size)
    blob = bytearray(t.state())
    if count == 0:
        blob[24:] = bytes(len(blob) - 24)
    struct.pack_into("<Q", blob, 16, count)
    struct.pack_into("<d", blob, 24 + 8 * index, value)
    receiver = traces(mode, alpha)
    receiver.call("accumulate", frame[::-1].copy().ctypes.data, frame.size)
    before = receiver.state()
    assert receiver.restore(bytes(blob)) == (0 if accepted else -4)
    assert (receiver.state() == bytes(blob)) if accepted else (receiver.state() == before)


# ---------------------------------------------------------------------------------------
# A BerMeter's pickled copy: alignment record, geometry and truth beyond the counters.
# Offsets: lag 64, phase 68, stat 76, threshold 84, margin_db 92, runner_db 100,
# occurrences 108, slips 116, saturated 124, ok 128, t0 132, n_marker 140, period 148,
# truth length 156, truth from 164.


def _aligned(period=0, n_marker=64):
    truth, rx = _capture(4, 2000)
    met = ber.BerMeter(4)
    met.set_truth(truth)
    met.align(rx, t0=100, n_marker=n_marker, period=period)
    met.score(rx, 0, len(rx))
    return met


def _no_truth(state):
    return state[:156] + struct.pack("<Q", 0)


def _saturated_at_0(blob):
    struct.pack_into("<i", blob, 64, 0)
    struct.pack_into("<ii", blob, 124, 1, 0)


COPIES = {"aligned": _aligned, "failed": lambda: _aligned(n_marker=7), "fresh": lambda: ber.BerMeter(4)}

FORGED_COPIES = [
    # The audit's cases: a NaN phase, a lag of 2**31 - 1, errors past symbols.
    ("aligned", "phase NaN", _set(68, "<d", float("nan")), "phase is not a finite angle in \\[-pi, pi\\]"),
    ("aligned", "lag 2**31-1", _set(64, "<i", 2**31 - 1), "lag outside the widest search"),
    ("aligned", "errors > symbols", _set(16, "<Q", lambda b: _q(b, 24) + 1), "errors exceed symbols"),
    ("aligned", "phase 4", _set(68, "<d", 4.0), "phase is not a finite angle"),
    ("aligned", "lag -1024", _set(64, "<i", -1024), "lag outside the widest search"),
    ("aligned", "lag past t0", _set(132, "<Q", 3), "lag past t0 with a single marker occurrence"),
    ("aligned", "marker past 2**64", _set(132, "<Q", U64_MAX - 10), "the marker t0 \\+ n_marker lies past"),
    ("aligned", "stat NaN", _set(76, "<d", float("nan")), "align_stat is not a positive finite statistic"),
    ("aligned", "stat 0", _set(76, "<d", 0.0), "align_stat is not a positive finite statistic"),
    ("aligned", "threshold", _set(84, "<d", -1.0), "threshold is not positive"),
    ("aligned", "margin NaN", _set(92, "<d", float("nan")), "align_margin_db is not finite"),
    ("aligned", "margin -inf", _set(92, "<d", float("-inf")), "align_margin_db is not finite"),
    ("aligned", "runner_db", _set(100, "<d", -1.0), "align_runner_db is negative or NaN"),
    ("aligned", "slips", _set(116, "<Q", 2), "align_slips exceed align_occurrences"),
    ("aligned", "occurrences without period", _set(108, "<Q", 2), "several occurrences without a period"),
    ("aligned", "ok and saturated", _set(124, "<i", 1), "align_ok with a saturated, undetected or ambiguous"),
    ("aligned", "ok below the gate", _set(92, "<d", -1.0), "align_ok with a saturated, undetected or ambiguous"),
    ("aligned", "saturated at lag 0", _saturated_at_0, "a saturated alignment at lag 0"),
    ("aligned", "n_marker 7", _set(140, "<Q", 7), "n_marker below 8 with a detected alignment"),
    ("aligned", "n_marker 0", _set(140, "<Q", 0), "a never-aligned meter"),
    ("aligned", "0 occurrences", _set(108, "<Q", 0), "an alignment of 0 occurrences is not the failure record"),
    ("failed", "stat of a failure", _set(76, "<d", 1.0), "an alignment of 0 occurrences is not the failure record"),
    ("failed", "lag of a failure", _set(64, "<i", 3), "an alignment of 0 occurrences is not the failure record"),
    ("fresh", "t0 never aligned", _set(132, "<Q", 5), "a never-aligned meter"),
    ("fresh", "phase never aligned", _set(68, "<d", 0.5), "a never-aligned meter"),
]


@pytest.mark.parametrize("kind, what, forge, why", FORGED_COPIES, ids=[w for _, w, _, _ in FORGED_COPIES])
def test_a_forged_ber_meter_copy_is_refused_naming_its_field(kind, what, forge, why):
    state = _copy_state(COPIES[kind]())
    forged = bytearray(state)
    forge(forged)
    receiver = ber.BerMeter(4)
    before = _copy_state(receiver)
    with pytest.raises(ValueError, match=f"^BerMeter state is damaged: {why}"):
        receiver.__setstate__(bytes(forged))
    assert _copy_state(receiver) == before
    receiver.__setstate__(state)
    assert _copy_state(receiver) == state


def test_a_detected_alignment_needs_its_truth():
    receiver = ber.BerMeter(4)
    before = _copy_state(receiver)
    with pytest.raises(ValueError, match="^BerMeter state is damaged: a detected alignment without a truth$"):
        receiver.__setstate__(_no_truth(_copy_state(_aligned())))
    assert _copy_state(receiver) == before
    receiver.__setstate__(_no_truth(_copy_state(_aligned(n_marker=7))))  # a failed one needs none


def test_nan_samples_under_the_marker_give_no_detection():
    """A NaN or infinite sample in the windows searched left a NaN statistic (and lag, phase)
    in the stored alignment, which scoring then used; now it is the failure record."""
    truth, rx = _capture(4, 2000, esn0_db=30.0)
    for bad in (np.nan, np.inf):
        holed = rx.copy()
        holed[120] = bad
        met = ber.BerMeter(4)
        met.set_truth(truth)
        assert met.align(holed, t0=100, n_marker=64) == 0
        assert (met.lag, met.phase, met.align_stat, met.align_occurrences) == (0, 0.0, 0.0, 0)
        assert met.align_margin_db == float("-inf")
        far = rx.copy()
        far[1500] = bad  # outside every window searched: detected as before
        assert met.align(far, t0=100, n_marker=64) == 1 and met.lag == 7
