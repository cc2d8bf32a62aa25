"""A small spectrum measurement: a tone in noise, transformed with kvaro.spectral.FFT.

Run with ``python -m kvaro.demo``.
"""
from __future__ import annotations

import argparse

import numpy as np

from kvaro.spectral import FFT


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kvaro.demo", description=__doc__)
    parser.add_argument("--n", type=int, default=4096, help="transform length (default 4096)")
    parser.add_argument("--fs", type=float, default=1.0e6, help="sample rate in Hz (default 1e6)")
    parser.add_argument("--tone", type=float, default=123.4e3, help="tone frequency in Hz")
    parser.add_argument("--snr", type=float, default=30.0, help="tone-to-noise ratio in dB")
    parser.add_argument("--frames", type=int, default=64, help="frames to average (default 64)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    rng = np.random.default_rng(args.seed)
    n, fs = args.n, args.fs
    t = np.arange(n * args.frames) / fs
    noise_rms = 10 ** (-args.snr / 20)
    x = np.exp(2j * np.pi * args.tone * t) + noise_rms / np.sqrt(2) * (
        rng.standard_normal(t.size) + 1j * rng.standard_normal(t.size))
    x = x.astype(np.complex64)

    window = np.hanning(n).astype(np.float32)
    fft = FFT(n=n)
    power = np.zeros(n)
    out = np.empty(n, np.complex64)
    for frame in x.reshape(args.frames, n):
        spectrum = fft.execute_cf32(frame * window, out)
        power += np.abs(spectrum) ** 2
    power /= args.frames * window.sum() ** 2
    power = np.fft.fftshift(power)
    freqs = (np.arange(n) - n // 2) * fs / n
    peak = int(np.argmax(power))
    floor = np.median(power)
    print(f"kvaro spectrum demo: {args.frames} frames of {n} samples at {fs / 1e6:g} MS/s")
    print(f"  peak      {freqs[peak] / 1e3:10.3f} kHz  at {10 * np.log10(power[peak]):7.2f} dBFS")
    print(f"  floor     {10 * np.log10(floor):10.2f} dBFS per bin (median)")
    print(f"  tone bin  {args.tone / 1e3:10.3f} kHz expected, resolution {fs / n:.1f} Hz")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
