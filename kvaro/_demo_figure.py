"""The figure of the receiver-test demo: spectrum, AGC gain from telemetry, detector statistic."""
from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from kvaro.demo import Traces


def envelope(t: np.ndarray, y: np.ndarray, view: float,
             points: int = 4000) -> tuple[np.ndarray, np.ndarray]:
    """The trace up to time `view`, as min/max pairs of consecutive chunks when it is long, so
    that it draws fast and keeps its peaks."""
    keep = t <= view
    t, y = t[keep], y[keep]
    if y.size <= points:
        return t, y
    chunk = -(-y.size // (points // 2))
    n = y.size // chunk * chunk
    yc = y[:n].reshape(-1, chunk)
    tc = t[:n].reshape(-1, chunk)[:, [0, -1]].ravel()
    return tc, np.stack([yc.min(axis=1), yc.max(axis=1)], axis=1).ravel()


def save_figure(t: "Traces", path: str) -> str:
    """Draw the three panels into a PNG at `path` and return the path."""
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    fig, (ax_psd, ax_agc, ax_det) = plt.subplots(3, 1, figsize=(9, 10), constrained_layout=True)

    ax_psd.plot(t.freqs_hz / 1e3, t.psd_dbfs, lw=0.8)
    ax_psd.axhline(t.noise_floor_dbfs, color="tab:gray", ls="--", lw=0.8,
                   label=f"noise floor {t.noise_floor_dbfs:.1f} dBFS")
    ax_psd.axvspan(t.band_hz[0] / 1e3, t.band_hz[1] / 1e3, color="tab:green", alpha=0.1,
                   label="(1 + roll-off) x symbol rate")
    ax_psd.set(title="Spectrum of the AGC output (mean of all frames)", xlabel="frequency (kHz)",
               ylabel="dBFS per bin")
    ax_psd.legend(loc="upper right")

    gt, gain = envelope(t.gain_t, t.gain_db, t.view_s)
    lt, level = envelope(t.gain_t, t.level_db, t.view_s)
    ax_agc.plot(1e3 * gt, gain, lw=0.8, label="commanded gain (agc.gain_db)")
    ax_agc.plot(1e3 * lt, level, lw=0.6, alpha=0.7, label="measured level (agc.level_db)")
    ax_agc.axvline(1e3 * t.step_t, color="tab:red", ls=":", lw=1, label="level step")
    span = f"first {1e3 * min(t.view_s, gt[-1] if gt.size else 0.0):.0f} ms"
    ax_agc.set(title=f"AGC, read back from telemetry ({span})", xlabel="time (ms)", ylabel="dB")
    ax_agc.legend(loc="best")

    st, stat = envelope(t.stat_t, t.test_stat, t.view_s)
    ax_det.plot(1e3 * st, stat, lw=0.5, label="test statistic per frame")
    ax_det.axhline(t.threshold, color="tab:gray", ls="--", lw=0.8, label="threshold")
    shown = t.detections_t[t.detections_t <= t.view_s]
    if shown.size and t.stat_t.size:
        marks = np.interp(shown, t.stat_t, t.test_stat)
        ax_det.plot(1e3 * shown, marks, "v", color="tab:red", ms=4, label="burst confirmed")
    ax_det.set(title=f"CorrDetector, peak / median correlation magnitude ({span})",
               xlabel="time (ms)",
               ylabel="test statistic")
    ax_det.legend(loc="upper right")

    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
