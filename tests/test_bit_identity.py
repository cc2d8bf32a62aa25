"""Faster kernels must not change a single bit: outputs of the PSD, the BER scoring decisions, the
detectors' median noise, the AGC's per-sample path and the FFT engines over a table of cases, each
compared with a digest captured from the plain scalar build these kernels replaced.

The FFT-based digests hold for FFTW's ESTIMATE plans on this library build and processor (the
session runs without stored wisdom, see conftest). After a deliberate change of results,
`python tests/test_bit_identity.py --capture` rewrites tests/data/bit_identity.json."""

import hashlib
import json
import pathlib
import sys

import numpy as np
import pytest

from kvaro import agc, spectral

DATA = pathlib.Path(__file__).parent / "data" / "bit_identity.json"
C64 = np.complex64
NAN, INF = float("nan"), float("inf")


def uniform(seed, count):
    """count float64 values in [-1, 1) from a splitmix64 stream: the same on every numpy."""
    with np.errstate(over="ignore"):
        z = (np.arange(1, count + 1, dtype=np.uint64) + np.uint64(seed)) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(11)).astype(np.float64) / 2.0**52 - 1.0


def signal(seed, count, scale=1.0):
    v = uniform(seed, 2 * count) * scale
    return (v[0::2] + 1j * v[1::2]).astype(C64)


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(np.ascontiguousarray(p).tobytes() if isinstance(p, np.ndarray) else repr(p).encode())
    return h.hexdigest()[:24]


# --- PSD: every trace output and the state, complex and real input, every window and mode ---
PSD_CASES = {
    "psd-hann-mean-1024": dict(n=1024),
    "psd-kaiser-exp-100-pad3": dict(n=100, window="kaiser", beta=7.5, pad=3, mode="exp", alpha=0.3),
    "psd-bh-maxhold-1000-pad2": dict(n=1000, window="blackman-harris", pad=2, mode="maxhold"),
    "psd-hann-minhold-33": dict(n=33, mode="minhold"),
    "psd-hann-mean-2": dict(n=2),
    "psd-kaiser-mean-4096": dict(n=4096, window="kaiser", beta=3.0, full_scale=2.0),
    "psd-hann-exp1-64": dict(n=64, mode="exp", alpha=1.0),
}


def psd_outputs(kw, seed):
    n = kw["n"]
    out = []
    for real in (False, True):
        p = spectral.PSD(**kw)
        x = signal(seed, 5 * n + 3, 0.7)
        if n >= 33:
            x[n + 5] = NAN if kw.get("mode") == "maxhold" else x[n + 5]
            x[3 * n - 1] = 40.0 + 2j
        for start in range(0, len(x), 2 * n + 1):
            chunk = x[start : start + 2 * n + 1]
            p.accumulate_real(chunk.real.copy()) if real else p.accumulate(chunk)
        out += [p.psd_db(), p.psd_dbhz(), p.power_twosided(), p.power_onesided(), p.noise_floor(), p.get_state()]
    return digest(*out)


# --- BER scoring: decisions for every M near sector edges, odd values, rotations past the fast rule ---
def ber_lib():
    import ber_native as nat

    return nat


def ber_symbols(m, seed, count):
    k = np.arange(count)
    edges = np.exp(1j * np.pi * (k % (2 * m)) / m) * (1 + (k % 7))  # exactly on sector edges
    near = np.exp(1j * (np.pi * (k % (2 * m)) / m + uniform(seed + 1, count) * 1e-8))
    noisy = signal(seed, count, 1.5)
    special = np.array(
        [
            0,
            1e-45,
            -1e-45j,
            INF,
            -INF + 1j,
            INF * 1j,
            NAN,
            complex(NAN, 1),
            1e38 + 1e38j,
            -0.0 + 0j,
            complex(0.0, -0.0),
            3e-39 - 3e-39j,
        ],
        dtype=np.complex128,
    )
    rx = np.concatenate([noisy, edges, near, special, noisy[::-1] * 1e-30])
    return rx.astype(C64)


BER_CASES = {
    f"ber-m{m}-phase{phase}": (m, phase) for m in (2, 4, 8) for phase in (0.0, 0.3, -1e-3, np.pi / m, 17.0, -40.5)
}


def ber_outputs(m, phase, seed):
    nat = ber_lib()
    rx = ber_symbols(m, seed, 700)
    truth = (np.floor((uniform(seed + 5, len(rx) + 40) + 1) * m).astype(np.uint8) % m).astype(np.uint8)
    met = nat.ber_meter_create(m, 0, 0.0)
    try:
        assert nat.ber_meter_set_truth(met, nat.ptr(truth), len(truth)) == 0
        nat.ber_meter_set_align(met, nat.BerAlign(lag=3, phase=phase, ok=1, occurrences=2), 40, 16, 300)
        counts = []
        lo = 0
        for step in (1, 2, 3, 5, 8, 13, 31, 64, 100, 257, 1000):
            hi = min(lo + step, len(rx))
            scored = nat.ber_meter_score(met, nat.ptr(rx), len(rx), lo, hi)
            counts.append(
                (
                    scored,
                    nat.ber_meter_get_errors(met),
                    nat.ber_meter_get_bit_errors(met),
                    nat.ber_meter_get_skipped(met),
                )
            )
            lo = hi if hi < len(rx) else 0
    finally:
        nat.ber_meter_destroy(met)
    return digest(counts)


# --- Detectors in median mode: odd and even noise counts, NaNs, dwell, 1-D and 2-D ---
DET_CASES = {
    "det-median-1024": dict(n=1024),
    "det-median-1000-range": dict(n=1000, noise_lo=17, noise_hi=600, dwell=2),
    "det-median-64-even": dict(n=64, noise_lo=4, noise_hi=11),
    "det-median-63-nan": dict(n=63, nan=True),
    "det-median-4096-inf": dict(n=4096, inf=True, noise_lo=4000, noise_hi=10),
    "det-median-5-small": dict(n=5),
    "det-median-256-zeros": dict(n=256, scale=0.0),
    "det-median-300-range": dict(n=300, tiny=True, inf=True),
    "det-median-2d-16x12": dict(shape=(16, 12), noise_lo=5, noise_hi=150),
    "det-median-2d-32x32-nan": dict(shape=(32, 32), nan=True),
}


def detector_outputs(kw, seed):
    shape = kw.get("shape")
    n = kw.get("n") or shape[0] * shape[1]
    ref = signal(seed, n)
    ref = ref.reshape(shape) if shape else ref
    cls = spectral.CorrDetector2D if shape else spectral.CorrDetector
    det = cls(
        ref,
        dwell=kw.get("dwell", 1),
        noise_lo=kw.get("noise_lo", 0),
        noise_hi=kw.get("noise_hi", 2**64 - 1),
        noise_mode="median",
    )
    x = signal(seed + 9, 6 * n, kw.get("scale", 0.5))
    x[2 * n : 3 * n] += ref.ravel() * (kw.get("scale", 0.5) * 2)
    if kw.get("tiny"):
        x[::3] *= 1e-30
    if kw.get("nan"):
        x[4 * n + 3] = NAN
    if kw.get("inf"):
        x[n + 1] = INF
    results = []
    for start in range(0, len(x), 700):
        results += det.push(x[start : start + 700])
    return digest(results, det.last_corr)


# --- AGC per-sample path ---
AGC_CASES = {
    "agc-default": dict(),
    "agc-fast-loop": dict(ref_db=-6.0, loop_bw=0.05, alpha=0.5, period=3),
    "agc-alpha1-clip": dict(ref_db=10.0, loop_bw=0.2, alpha=1.0, clip_db=3.0, period=1),
}


def agc_outputs(kw, seed):
    a = agc.AGC(ref_db=kw.get("ref_db", 0.0), loop_bw=kw.get("loop_bw", 0.0025), alpha=kw.get("alpha", 0.05))
    a.gain_update_period = kw.get("period", 1)
    if "clip_db" in kw:
        a.clip_db = kw["clip_db"]
    x = signal(seed, 3000, 3.0)
    x[100:200] *= 1e-3
    x[500] = NAN
    ys = [a.step(complex(v)) for v in x]
    return digest(np.array(ys, np.complex128), a.get_state(), agc.settling_samples(0.01, 0.2, 20.0, 0.5))


# --- FFT engines, every operation ---
FFT_CASES = {f"fft-{n}-{sign}": (n, sign) for n in (16, 24, 64, 1000, 1024, 4096) for sign in (-1, 1)}
FFT2D_CASES = {
    f"fft2d-{ny}x{nx}-{sign}": (ny, nx, sign)
    for ny, nx in ((16, 16), (64, 48), (12, 20), (256, 256))
    for sign in (-1, 1)
}


def fft_outputs(n, sign, seed):
    f = spectral.FFT(n, sign)
    x = signal(seed, n)
    iq16 = np.floor(uniform(seed, 2 * n) * 32768).astype(np.int16)
    iq8 = np.floor(uniform(seed + 1, 2 * n) * 128).astype(np.int8)
    x64 = x.astype(np.complex128) + 1e-9j
    return digest(
        f.execute_cf32(x),
        f.execute_inplace_cf32(x),
        f.execute_cf64(x64),
        f.execute_inplace_cf64(x64),
        f.execute_ci16(iq16),
        f.execute_ci8(iq8),
    )


def fft2d_outputs(ny, nx, sign, seed):
    f = spectral.FFT2D(ny, nx, sign)
    x = signal(seed, ny * nx)
    return digest(f.execute_cf32(x), f.execute_inplace_cf32(x))


def fft2d_cf64_outputs(ny, nx, sign, seed):
    f = spectral.FFT2D(ny, nx, sign)
    x64 = signal(seed, ny * nx).astype(np.complex128) + 1e-9j
    return digest(f.execute_cf64(x64), f.execute_inplace_cf64(x64))


def all_cases():
    """name -> zero-argument function giving the digest."""
    cases = {}
    for i, (name, kw) in enumerate(PSD_CASES.items()):
        cases[name] = lambda kw=kw, i=i: psd_outputs(kw, 100 + i)
    for i, (name, (m, phase)) in enumerate(BER_CASES.items()):
        cases[name] = lambda m=m, phase=phase, i=i: ber_outputs(m, phase, 200 + i)
    for i, (name, kw) in enumerate(DET_CASES.items()):
        cases[name] = lambda kw=kw, i=i: detector_outputs(kw, 300 + i)
    for i, (name, kw) in enumerate(AGC_CASES.items()):
        cases[name] = lambda kw=kw, i=i: agc_outputs(kw, 400 + i)
    for i, (name, (n, sign)) in enumerate(FFT_CASES.items()):
        cases[name] = lambda n=n, sign=sign, i=i: fft_outputs(n, sign, 500 + i)
    for i, (name, (ny, nx, sign)) in enumerate(FFT2D_CASES.items()):
        cases[name] = lambda ny=ny, nx=nx, sign=sign, i=i: fft2d_outputs(ny, nx, sign, 600 + i)
        cases[name + "-cf64"] = lambda ny=ny, nx=nx, sign=sign, i=i: fft2d_cf64_outputs(ny, nx, sign, 600 + i)
    return cases


CASES = all_cases()
WANT = json.loads(DATA.read_text()) if DATA.exists() else {}


@pytest.mark.parametrize("name", sorted(CASES))
def test_outputs_match_the_captured_build(name):
    assert name in WANT, "no captured digest; run this file with --capture on the reference build"
    assert CASES[name]() == WANT[name]


if __name__ == "__main__" and "--capture" in sys.argv:
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    DATA.parent.mkdir(exist_ok=True)
    DATA.write_text(json.dumps({name: fn() for name, fn in sorted(CASES.items())}, indent=1) + "\n")
