"""Streaming correlation detection: kvaro.spectral.CorrDetector against the same detection
written with numpy.fft and scipy.fft (frames batched into one 2-D transform, the fastest way
to write it in numpy) and against a memory copy of the pushed samples, and Corr.execute against
one numpy / scipy FFT correlation per frame.

Goal for CorrDetector at n = 1024, dwell 1: at least 100 Msamples/s and 5x the numpy version,
and at least 40 % of the memory copy (frames are read straight from the pushed array).
Goal for the median noise estimate: at least half the throughput of the mean one.
Goal for CorrDetector2D with a 1 x 1024 reference: within 5 % of CorrDetector on the same
stream (column "1-D"), which it must match detection for detection.

Run: python bench/bench_detector.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
import scipy.fft

from kvaro.spectral import Corr, CorrDetector, CorrDetector2D

N = 1024
CHUNK = 1 << 20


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
        return list(
            zip(lag[keep].tolist(), peak[keep].tolist(), noise[keep].tolist(), stat[keep].tolist(), strict=True)
        )

    return detect


def _signal():
    rng = np.random.default_rng(0)
    ref = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    x = (rng.standard_normal(CHUNK) + 1j * rng.standard_normal(CHUNK)).astype(np.complex64)
    for f in range(0, CHUNK // N, 7):  # a planted burst every 7th frame
        x[f * N : (f + 1) * N] += 2 * np.roll(ref, 100)
    return ref, x


def detector_rows(ref, x, quick: bool) -> list[_timing.Row]:
    result = []
    copy_target = np.empty_like(x)
    for threshold in (8.0,) if quick else (8.0, 0.0):
        det = CorrDetector(ref, threshold=threshold)
        np_det = vectorised_detector(np.fft.fft, np.fft.ifft, ref, threshold)
        sp_det = vectorised_detector(scipy.fft.fft, scipy.fft.ifft, ref, threshold)
        got = CorrDetector(ref, threshold=threshold).push(x)
        assert [d[0] for d in got] == [d[0] for d in np_det(x)], "detections disagree with numpy"
        times = _timing.compare(
            {
                "kvaro": lambda: det.push(x),
                "numpy": lambda: np_det(x),
                "scipy": lambda: sp_det(x),
                "copy": lambda: np.copyto(copy_target, x),
            }
        )
        case = f"n={N}, dwell 1, threshold {threshold:g}, pushes of 2^20"
        result.append(_timing.row_from("CorrDetector", case, times, items=CHUNK))
    return result


def median_row(ref, x) -> _timing.Row:
    """The median noise estimate beside the mean one, same stream and threshold."""
    median, mean = CorrDetector(ref, threshold=8.0, noise_mode="median"), CorrDetector(ref, threshold=8.0)
    times = _timing.compare({"kvaro": lambda: median.push(x), "mean": lambda: mean.push(x)})
    # The table shows no reference for it; the goal reads the mean mode's time.
    return _timing.Row(
        "CorrDetector", f"n={N}, dwell 1, noise median, pushes of 2^20", times.pop("kvaro"), times, items=CHUNK
    )


def detector2d_row(ref, x) -> _timing.Row:
    det1, det2 = CorrDetector(ref, threshold=8.0), CorrDetector2D(ref.reshape(1, N), threshold=8.0)
    assert [(0,) + d for d in CorrDetector(ref, threshold=8.0).push(x)] == CorrDetector2D(
        ref.reshape(1, N), threshold=8.0
    ).push(x), "the 2-D detector disagrees with the 1-D one"
    times = _timing.compare({"kvaro": lambda: det2.push(x), "1-D": lambda: det1.push(x)})
    return _timing.row_from("CorrDetector2D", f"1x{N}, dwell 1, threshold 8, pushes of 2^20", times, items=CHUNK)


def corr_row(ref, x) -> _timing.Row:
    corr = Corr(ref)
    frame = x[:N]
    out = np.empty(N, np.complex64)
    ref_spec = np.conj(np.fft.fft(ref))
    np.testing.assert_allclose(
        corr.execute(frame, out), np.fft.ifft(np.fft.fft(frame) * ref_spec), rtol=1e-3, atol=1e-3 * N
    )
    times = _timing.compare(
        {
            "kvaro": lambda: corr.execute(frame, out),
            "numpy": lambda: np.fft.ifft(np.fft.fft(frame) * ref_spec),
            "scipy": lambda: scipy.fft.ifft(scipy.fft.fft(frame) * ref_spec),
        }
    )
    return _timing.row_from("Corr.execute", f"n={N}, one frame, out=", times)


def rows(quick: bool = False) -> list[_timing.Row]:
    ref, x = _signal()
    return detector_rows(ref, x, quick) + [median_row(ref, x), detector2d_row(ref, x), corr_row(ref, x)]


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        if r.bench == "CorrDetector" and "threshold 8" in r.case:
            rate = r.items / r.kvaro / 1e6
            lines.append(
                _timing.goal_line(
                    r,
                    f"{rate:.0f} MS/s and {r.ratio('numpy'):.1f}x numpy, goal >= 100 MS/s and >= 5x",
                    rate >= 100 and r.ratio("numpy") >= 5,
                )
            )
            share = r.ratio("copy") or 0.0
            lines.append(_timing.goal_line(r, f"{share:.0%} of the memory copy, goal >= 40 %", share >= 0.4))
        if r.bench == "CorrDetector" and "noise median" in r.case:
            share = r.ratio("mean")
            lines.append(
                _timing.goal_line(r, f"{share:.2f}x the throughput of the mean estimate, goal >= 0.5x", share >= 0.5)
            )
        if r.bench == "CorrDetector2D":
            slower = r.kvaro / r.refs["1-D"]
            lines.append(_timing.goal_line(r, f"{slower:.3f}x the time of CorrDetector, goal <= 1.05x", slower <= 1.05))
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
