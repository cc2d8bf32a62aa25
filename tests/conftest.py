"""Shared fixtures: the native libraries behind the extension modules, for ctypes tests."""

import json
import os

import numpy as np
import pytest

SANITIZED = os.environ.get("KVARO_SANITIZED") == "1"

# Working directory for Python started in a subprocess: `python -c` and `python -m` put theirs
# first on sys.path, and the checkout's root would shadow the copy under test with the bare
# source package (which refuses to import).
OUTSIDE_CHECKOUT = os.path.dirname(os.path.abspath(__file__))

# Results of FFT-based tests must not depend on wisdom a developer stored with `kvaro tune`.
os.environ["KVARO_FFTW_WISDOM"] = "off"


def native_library(module_name):
    """The shared library of kvaro.<module_name> with every exported signature set."""
    from kvaro import _native

    return _native.library(module_name)


def load_data(name):
    """A JSON file from tests/data (reference values computed once by the generators there)."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", name)) as f:
        return json.load(f)


@pytest.fixture(scope="session")
def spectral_lib():
    return native_library("spectral")


@pytest.fixture
def rng():
    return np.random.default_rng(20261218)


def complex_noise(rng, shape, dtype=np.complex128):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


def misaligned_view(n, dtype, offset=8):
    """A writable 1-D array of n elements whose data starts `offset` bytes past a 16-byte boundary."""
    itemsize = np.dtype(dtype).itemsize
    raw = np.zeros(n * itemsize + 64, dtype=np.uint8)
    start = (-raw.ctypes.data) % 16 + offset
    view = raw[start : start + n * itemsize].view(dtype)
    assert view.ctypes.data % 16 == offset % 16
    return view


# -- synthetic recordings: `kvaro.synth` captures shared by the error-rate tests -------------------


def burst_capture(directory, **settings):
    """A `kvaro.synth` burst recording written into `directory` (one ``burst`` annotation per
    burst, no tones, no level step unless asked): the synth's Written record, which says where
    every burst starts (``.synthesized.burst_starts``) and what it carries (``.synthesized.truth``)."""
    from kvaro import synth

    s = synth.SynthSettings(**({"tones": [], "duration_s": 0.05, "step_s": None, "payload": 192} | settings))
    return synth.write(s, str(directory / "bursts"))


@pytest.fixture(scope="session")
def clean_bursts(tmp_path_factory):
    """QPSK bursts at Es/N0 25 dB, carrier phase +40 deg: no symbol error is expected."""
    return burst_capture(tmp_path_factory.mktemp("clean"), esn0_db=25.0, phase_deg=40.0)


@pytest.fixture(scope="session")
def noisy_bursts(tmp_path_factory):
    """QPSK bursts at Es/N0 7 dB, carrier phase -120 deg: about 2% symbol errors."""
    return burst_capture(tmp_path_factory.mktemp("noisy"), esn0_db=7.0, phase_deg=-120.0, duration_s=0.1)
