"""Calls every public function, constructor and method of the extension modules with random
arguments drawn from awkward values. Python exceptions are expected; a crash is the failure.

Run as a script: ``python fuzz_bindings.py SEED``; prints "survived" at the end.
"""

import contextlib
import inspect
import random
import sys

import numpy as np

import kvaro._iq as iq
import kvaro.agc as agc
import kvaro.ber as ber
import kvaro.spectral as spectral
from kvaro.telemetry import Telemetry

VALUES = [
    0,
    1,
    -1,
    2,
    7,
    2**31,
    2**63 - 1,
    2**64 - 1,
    -(2**63),
    0.5,
    float("nan"),
    float("inf"),
    -float("inf"),
    1e308,
    None,
    "hann",
    "",
    "ci16_le",
    "cf32_le",
    "cu8",
    b"",
    b"x" * 100,
    [1, 2, 3],
    bytearray(6),
    np.zeros(0, np.complex64),
    np.ones(5, np.complex64),
    np.ones(64, np.complex64),
    np.ones(4096, np.complex64),
    np.ones((3, 5), np.complex64),
    np.full(64, np.nan, np.complex64),
    np.ones(64, np.complex128),
    np.ones(7, np.float32),
    np.ones(64, np.float32),
    np.ones(8, np.uint8),
    np.ones(64, np.int16),
    np.ones(3, np.int8),
]
SEEDS = [(), (8,), (np.ones(8, np.complex64),), (np.ones((2, 4), np.complex64),)]


def random_args(n):
    return [random.choice(VALUES) for _ in range(n)]


def hammer(call, tries):
    for n in range(4):
        for _ in range(tries):
            with contextlib.suppress(Exception):
                call(*random_args(n))


def fuzz_type(cls):
    hammer(cls, 30)
    for args in SEEDS:
        try:
            obj = cls(*args)
        except Exception:
            continue
        for name in dir(obj):
            if name.startswith("__") or name == "destroy":
                continue
            try:
                attr = getattr(obj, name)
            except Exception:
                continue
            if callable(attr):
                hammer(attr, 25)
        obj.destroy()


def fuzz_telemetry():
    tlm = Telemetry(64)
    gain = agc.AGC()
    for _ in range(50):
        try:
            gain.set_telemetry(random.choice([tlm, None, tlm._capsule, 3, "x"]))
            gain.steps(np.ones(random.choice([0, 1, 100, 1000]), np.complex64))
        except Exception:
            pass
    tlm.close()
    gain.steps(np.ones(1000, np.complex64))  # still attached: publishes into live memory
    gain.destroy()


def main(seed):
    random.seed(seed)
    for module in (spectral, ber, agc, iq):
        for name in dir(module):
            thing = getattr(module, name)
            if name.startswith("_") or not callable(thing) or name == "BerInterval":
                continue
            if inspect.isclass(thing):
                fuzz_type(thing)
            else:
                hammer(thing, 60)
    fuzz_telemetry()
    print("survived")


if __name__ == "__main__":
    main(int(sys.argv[1]))
