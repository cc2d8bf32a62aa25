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


# ---------------------------------------------------------------------------------------------
# kvaro.io: stored values, recordings the sigmf library and the stdlib write, and their checks

f32 = np.float32

# format -> (stored dtype, every stored value or a sample of them, numpy expression of the result)
INTEGER_FORMATS = {
    "ci16_le": ("<i2", lambda r: (r.astype(f32) * f32(1 / 32768)).view(np.complex64)),
    "ci16_be": (">i2", lambda r: (r.astype("<i2").astype(f32) * f32(1 / 32768)).view(np.complex64)),
    "ci8": ("i1", lambda r: (r.astype(f32) * f32(1 / 128)).view(np.complex64)),
    "cu8": ("u1", lambda r: ((r.astype(f32) - f32(127.5)) * f32(1 / 127.5)).view(np.complex64)),
}

RATE, CENTER, TONE = 48_000.0, 433.92e6, 3_000.0


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def tone_ci16(n, rate=RATE, offset=TONE, amplitude=0.5):
    t = np.arange(n)
    x = amplitude * np.exp(2j * np.pi * offset / rate * t)
    raw = np.empty(2 * n, np.int16)
    raw[0::2], raw[1::2] = np.round(x.real * 32767), np.round(x.imag * 32767)
    return raw


@pytest.fixture
def sigmf_ci16(tmp_path):
    """A ci16_le tone at +3 kHz from 433.92 MHz, written by the sigmf library, and its values."""
    sigmf = pytest.importorskip("sigmf")
    raw = tone_ci16(4800)
    data = tmp_path / "tone.sigmf-data"
    raw.tofile(data)
    meta = sigmf.SigMFFile(data_file=str(data), global_info={"core:datatype": "ci16_le", "core:sample_rate": RATE})
    meta.add_capture(0, metadata={"core:frequency": CENTER})
    meta.add_annotation(1000, 200, metadata={"core:label": "burst"})
    meta.tofile(str(tmp_path / "tone"))
    return tmp_path / "tone", raw, meta


def write_wav(path, channels, width, frames, rate=RATE):
    import wave

    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(int(rate))
        w.writeframes(frames.tobytes())


def edit_meta(base, change):
    path = f"{base}.sigmf-meta"
    with open(path) as f:
        meta = json.load(f)
    change(meta)
    with open(path, "w") as f:
        json.dump(meta, f)


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_tar(path, members, mode="w"):
    """A tar archive of (name, content) members: content is bytes for a file, ("symlink", target)
    or ("hardlink", target) for a link."""
    import io as pyio
    import tarfile

    with tarfile.open(path, mode) as tar:
        for name, content in members:
            info = tarfile.TarInfo(name)
            if isinstance(content, tuple):
                info.type = tarfile.SYMTYPE if content[0] == "symlink" else tarfile.LNKTYPE
                info.linkname = content[1]
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, pyio.BytesIO(content))
    return path


# -- synthetic signals for the measurements (tests/measure) -----------------------------------


def tone_in_noise(rng, n, freq_norm, amp=0.5, noise=0.01):
    t = np.arange(n)
    x = amp * np.exp(2j * np.pi * freq_norm * t) + noise * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


def random_chunks(rng, x, pieces=25):
    """x cut at random places, some chunks empty, some shorter than a frame."""
    return np.split(x, np.sort(rng.integers(0, x.shape[0], pieces)))


def window_values(name, n):
    """kvaro's Hann or Blackman-Harris window of n points, as float64 (for scipy and numpy oracles)."""
    from kvaro import spectral

    w = np.zeros(n, np.float32)
    (spectral.hann_window if name == "hann" else spectral.blackman_harris_window)(w)
    return w.astype(np.float64)


def psk(symbols, m, rotation=0.0):
    """M-PSK points of the symbols (QPSK at pi/4), rotated."""
    theta0 = np.pi / 4 if m == 4 else 0.0
    return np.exp(1j * (2 * np.pi * symbols / m + theta0 + rotation))


def received(rng, truth, m, lag, esn0_db, count, rotation=0.3):
    """`count` PSK symbols of `truth` from `lag` on (random ones before it) at Es/N0 `esn0_db`,
    rotated: the samples and the symbols sent."""
    sym = truth[lag : lag + count] if lag >= 0 else np.concatenate([rng.integers(0, m, -lag), truth[: count + lag]])
    sigma = np.sqrt(10 ** (-esn0_db / 10) / 2)
    noise = sigma * (rng.standard_normal(count) + 1j * rng.standard_normal(count))
    return (psk(sym, m, rotation) + noise).astype(np.complex64), sym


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


# -- a real Dask cluster, and recordings replaced under a measurement (tests/measure) ------------


@pytest.fixture(scope="session")
def dask_client():
    """A client of a real local Dask cluster: two worker processes on 127.0.0.1, one thread each."""
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as lc,
        distributed.Client(lc) as c,
    ):
        yield c


class ReplacingClient:
    """A Dask client that runs ``replace()`` once, just before the first tasks are handed out: a
    recording replaced after its measurement took its length and before the workers read it."""

    def __init__(self, client, replace):
        self.client, self.replace = client, replace

    def map(self, *args, **kwargs):
        if self.replace is not None:
            self.replace()
            self.replace = None
        return self.client.map(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.client, name)
