"""Streaming correlation detection: kvaro.spectral.CorrDetector against the same detection
written with numpy.fft and scipy.fft (frames batched into one 2-D transform, the fastest way
to write it in numpy), and Corr.execute against one numpy FFT correlation per frame.

Prints throughput in Msamples/s and kvaro's speed-up (a ratio above 1 means kvaro is faster).
Goal for CorrDetector at n = 1024, dwell 1: at least 100 Msamples/s and 5x the numpy version.
"""
from __future__ import annotations

import argparse
import timeit

import numpy as np
import scipy.fft

from kvaro.spectral import Corr, CorrDetector


def median_time(fn, repeat=5, min_time=0.2):
    number = 1
    while timeit.timeit(fn, number=number) < min_time:
        number *= 2
    return float(np.median(timeit.repeat(fn, number=number, repeat=repeat))) / number


def vectorised_detector(fft, ifft, ref, threshold):
    """Frame-batched detection: FFT correlation, first peak, mean noise over the frame, gate."""
    n = len(ref)
    ref_spec = np.conj(fft(ref))

    def detect(x):
        frames = x[: len(x) // n * n].reshape(-1, n)
        corr = ifft(fft(frames, axis=1) * ref_spec, axis=1)
        mag = np.abs(corr)
        lag = mag.argmax(axis=1)
        peak = mag[np.arange(len(mag)), lag]
        noise = mag.mean(axis=1)
        stat = np.where(noise > 0, peak / np.where(noise > 0, noise, 1), 0)
        keep = (stat > threshold) if threshold != 0 else np.ones(len(stat), bool)
        return list(zip(lag[keep].tolist(), peak[keep].tolist(), noise[keep].tolist(), stat[keep].tolist()))

    return detect


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--n", type=int, default=1024)
    parser.add_argument("--chunk", type=int, default=1 << 20, help="samples per push")
    args = parser.parse_args()
    n, chunk = args.n, args.chunk
    rng = np.random.default_rng(0)
    ref = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    x = (rng.standard_normal(chunk) + 1j * rng.standard_normal(chunk)).astype(np.complex64)
    for f in range(0, chunk // n, 7):  # a planted burst every 7th frame
        x[f * n:(f + 1) * n] += 2 * np.roll(ref, 100)

    print(f"CorrDetector, n = {n}, dwell 1, pushes of {chunk} samples")
    print(f"{'threshold':>9} {'kvaro Ms/s':>11} {'numpy Ms/s':>11} {'scipy Ms/s':>11} {'x numpy':>8} {'x scipy':>8}")
    for threshold in (8.0, 0.0):
        det = CorrDetector(ref, threshold=threshold)
        t_kv = median_time(lambda: det.push(x))
        np_det = vectorised_detector(np.fft.fft, np.fft.ifft, ref, threshold)
        sp_det = vectorised_detector(scipy.fft.fft, scipy.fft.ifft, ref, threshold)
        assert len(np_det(x)) == len(CorrDetector(ref, threshold=threshold).push(x))
        t_np = median_time(lambda: np_det(x))
        t_sp = median_time(lambda: sp_det(x))
        rate = lambda t: chunk / t / 1e6  # noqa: E731
        print(f"{threshold:9.1f} {rate(t_kv):11.1f} {rate(t_np):11.1f} {rate(t_sp):11.1f}"
              f" {t_np / t_kv:8.2f} {t_sp / t_kv:8.2f}")

    print(f"\nCorr.execute, one frame of n = {n} per call")
    corr = Corr(ref)
    frame = x[:n]
    out = np.empty(n, np.complex64)
    ref_spec = np.conj(np.fft.fft(ref))
    t_kv = median_time(lambda: corr.execute(frame, out))
    t_np = median_time(lambda: np.fft.ifft(np.fft.fft(frame) * ref_spec))
    t_sp = median_time(lambda: scipy.fft.ifft(scipy.fft.fft(frame) * ref_spec))
    print(f"{'kvaro us':>9} {'numpy us':>9} {'scipy us':>9} {'x numpy':>8} {'x scipy':>8}")
    print(f"{t_kv * 1e6:9.2f} {t_np * 1e6:9.2f} {t_sp * 1e6:9.2f} {t_np / t_kv:8.2f} {t_sp / t_kv:8.2f}")


if __name__ == "__main__":
    main()
