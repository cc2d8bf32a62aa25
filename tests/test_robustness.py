"""No Python input may crash the interpreter: every public callable, fed awkward arguments in
a child process, may raise but must not bring the process down."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import SANITIZED

SCRIPT = Path(__file__).with_name("fuzz_bindings.py")


def limited_memory():
    # Huge but valid sizes would otherwise really be allocated and touched.
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_arguments_never_crash(seed):
    env = dict(os.environ)
    preexec = None
    if SANITIZED:
        # The sanitizer reserves more address space than any limit allows; cap allocations instead.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=2048"
    else:
        preexec = limited_memory
    run = subprocess.run(
        [sys.executable, "-W", "ignore", str(SCRIPT), str(seed)],
        env=env,
        preexec_fn=preexec,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip().endswith("survived")


# ---------------------------------------------------------------------------------------
# An argument whose conversion releases the object it is passed to: the call must not go on
# with the freed handle (a use-after-free under the sanitizers, garbage or a crash otherwise).

import numpy as np  # noqa: E402

from kvaro import agc, ber, spectral  # noqa: E402
from kvaro.telemetry import Telemetry  # noqa: E402


class Releases:
    """Converts to a valid value of every kind, after calling `action` on the target."""

    def __init__(self, action, value):
        self.action, self.value = action, value

    def _fire(self):
        self.action()
        return self.value

    def __index__(self):
        return int(self._fire().real)

    def __float__(self):
        return float(self._fire().real)

    def __complex__(self):
        return complex(self._fire())

    def __array__(self, dtype=None, copy=None):
        self._fire()
        return np.ones(64, dtype or np.complex64)

    def __len__(self):
        return 64


def _ref(shape=8):
    ref = np.zeros(shape, np.complex64)
    ref.flat[0] = 1
    return ref


def _with_telemetry(a, r):
    class Handover:  # its capsule lookup runs the releasing conversion first
        tlm = Telemetry(256)

        @property
        def _capsule(self):
            complex(r)
            return self.tlm._capsule

    return a.set_telemetry(Handover(), "p")


def _set(name):
    return lambda o, r: setattr(o, name, r)


# (make the object, call(obj, releasing argument)); each argument converts to 1 (or ones).
# Integer units that take only int ("K", "k") run no Python code and need no case.
RELEASING_CALLS = {
    "FFT.execute_cf32": (lambda: spectral.FFT(16), lambda o, r: o.execute_cf32(r)),
    "FFT.execute_ci16": (lambda: spectral.FFT(16), lambda o, r: o.execute_ci16(r)),
    "FFT2D.execute_cf64": (lambda: spectral.FFT2D(4, 4), lambda o, r: o.execute_cf64(r)),
    "Corr.execute": (lambda: spectral.Corr(_ref()), lambda o, r: o.execute(r)),
    "Corr2D.execute": (lambda: spectral.Corr2D(_ref((2, 4))), lambda o, r: o.execute(r)),
    "CorrDetector.push": (lambda: spectral.CorrDetector(_ref()), lambda o, r: o.push(r)),
    "CorrDetector2D.push": (lambda: spectral.CorrDetector2D(_ref((2, 4))), lambda o, r: o.push(r)),
    "PSD.accumulate": (lambda: spectral.PSD(n=16), lambda o, r: o.accumulate(r)),
    "PSD.psd_db count": (lambda: spectral.PSD(n=16), lambda o, r: o.psd_db(r)),
    "PSD.band_power": (lambda: spectral.PSD(n=16), lambda o, r: o.band_power(r)),
    "PSD.snr": (lambda: spectral.PSD(n=16), lambda o, r: o.snr(0.0, r)),
    "BerMeter.set_truth": (ber.BerMeter, lambda o, r: o.set_truth(r)),
    "BerMeter.score": (ber.BerMeter, lambda o, r: o.score(r, 0, 10)),
    "BerMeter.align": (ber.BerMeter, lambda o, r: o.align(r)),
    "FrameMeter.add": (ber.FrameMeter, lambda o, r: o.add(1, r)),
    "AGC.step": (agc.AGC, lambda o, r: o.step(r)),
    "AGC.steps": (agc.AGC, lambda o, r: o.steps(r)),
    "AGC.set_telemetry": (agc.AGC, _with_telemetry),
    "AGC.ref_db =": (agc.AGC, _set("ref_db")),
    "AGC.clip_db =": (agc.AGC, _set("clip_db")),
}


@pytest.mark.parametrize("name", RELEASING_CALLS)
def test_argument_that_destroys_the_object_gives_destroyed(name):
    make, call = RELEASING_CALLS[name]
    obj = make()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(obj, Releases(obj.destroy, 1 + 0j))


def test_argument_that_reinitialises_the_object_uses_the_new_one():
    fft = spectral.FFT(16)
    got = fft.execute_cf32(Releases(lambda: fft.__init__(4), 1 + 0j))
    np.testing.assert_allclose(got, [4, 0, 0, 0])  # the 4-point transform of the first 4 of 64 ones


# A byte-swapped buffer of the right kind would be filled with native-order bits: refused.
SWAPPED_TARGETS = [
    ("FFT.execute_cf32", lambda out: spectral.FFT(16).execute_cf32(np.ones(16, np.complex64), out=out), ">c8", 16),
    ("FFT.execute_cf64", lambda out: spectral.FFT(16).execute_cf64(np.ones(16), out=out), ">c16", 16),
    ("PSD.psd_db", lambda out: _psd_with_a_frame().psd_db(out=out), ">f4", 64),
    ("hann_window", lambda out: spectral.hann_window(out), ">f4", 64),
    ("AGC.steps", lambda out: agc.AGC().steps(np.ones(64, np.complex64), out=out), ">c8", 64),
]


def _psd_with_a_frame():
    p = spectral.PSD(n=64)
    p.accumulate(np.ones(64, np.complex64))
    return p


@pytest.mark.parametrize("call, dtype, n", [t[1:] for t in SWAPPED_TARGETS], ids=[t[0] for t in SWAPPED_TARGETS])
def test_byte_swapped_output_buffers_are_refused(call, dtype, n):
    out = np.zeros(n, dtype)
    with pytest.raises(TypeError):
        call(out)
    assert not out.any()
