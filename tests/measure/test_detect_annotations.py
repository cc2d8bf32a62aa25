"""The annotations of detections: the band the reference occupies, at the centre of the capture
each detection lies in, and the numbers in kvaro's extension keys."""

import numpy as np
import pytest

from kvaro.measure._detect_result import Detection, DetectResult, reference_band

RATE = 1e6


@pytest.mark.parametrize("f0, sigma_t", [(0.0, 20e-6), (150e3, 5e-6), (-300e3, 50e-6)])
def test_the_reference_band_holds_99_percent_of_a_gaussian_pulse(f0, sigma_t):
    # A Gaussian envelope of std sigma_t has a Gaussian energy spectrum of std 1 / (2 sqrt(2) pi sigma_t):
    # 99 % of the energy lies within +-2.5758 of those around the carrier.
    t = (np.arange(1024) - 512) / RATE
    ref = np.exp(-(t**2) / (2 * sigma_t**2)) * np.exp(2j * np.pi * f0 * t)
    half = 2.5758293 / (2 * np.sqrt(2) * np.pi * sigma_t)
    lo, hi = reference_band(ref.astype(np.complex64), RATE)
    grid = RATE / 8192  # the spectrum's grid: 8 times the length
    assert lo == pytest.approx(f0 - half, abs=grid) and hi == pytest.approx(f0 + half, abs=grid)


def test_each_detection_is_annotated_in_its_captures_band_with_its_numbers():
    found = DetectResult(
        [Detection(100, 1e-4, 12.5, 3.0, 0.24), Detection(5000, 5e-3, 9.0, 2.0, 0.22)],
        threshold=8.0,
        rate=RATE,
        frame=1024,
        hop=512,
        frame_starts=np.zeros(0, np.int64),
        frame_stat=np.zeros(0, np.float32),
        samples_seen=8000,
        length=256,
    )
    captures = [
        {"core:sample_start": 0, "core:frequency": 433.92e6},
        {"core:sample_start": 4000, "core:frequency": 868.3e6},
    ]
    notes = found.annotations("pre", reference="pre.npy", band=(-20e3, 30e3), captures=captures)
    assert [(a["core:freq_lower_edge"], a["core:freq_upper_edge"]) for a in notes] == [
        (433.92e6 - 20e3, 433.92e6 + 30e3),
        (868.3e6 - 20e3, 868.3e6 + 30e3),
    ]
    assert [(a["kvaro:stat"], a["kvaro:peak"], a["kvaro:noise"]) for a in notes] == [
        (12.5, 3.0, 0.24),
        (9.0, 2.0, 0.22),
    ]
    assert all(a["kvaro:threshold"] == 8.0 and a["kvaro:reference"] == "pre.npy" for a in notes)
    assert all(a["core:sample_count"] == 256 and a["core:label"] == "pre" for a in notes)
