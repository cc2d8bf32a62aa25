"""The result of :func:`kvaro.measure.detect`: the bursts found, and their SigMF annotations."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._plot import _matplotlib_axes, legend_outside
from ._source import PLOT_DOC, TO_DICT_DOC, doc


@dataclass
class Detection:
    """One burst: where the reference starts in the stream and how strongly it correlated.

    Attributes
    ----------
    sample : int
        Absolute index of the burst's first sample (where the reference starts).
    time : float
        Sample / rate, seconds.
    stat : float
        Peak / noise.
    peak : float
        Correlation magnitude at the peak.
    noise : float
        Noise estimate of the frame the peak lies in.
    """

    sample: int
    time: float
    stat: float
    peak: float
    noise: float

    @doc(returns=TO_DICT_DOC)
    def to_dict(self) -> dict[str, Any]:
        """The burst's sample, time and statistic.

        {returns}
        """
        return {"sample": self.sample, "time_s": self.time, "stat": self.stat, "peak": self.peak, "noise": self.noise}


@dataclass
class DetectResult:
    """The detections in stream order and, for plotting, the largest statistic of each frame.

    Attributes
    ----------
    detections : list of Detection
        The bursts, in stream order.
    threshold : float
        Peak / noise a burst exceeds.
    rate : float
        Sample rate, Hz.
    frame : int
        Correlation frame length.
    hop : int
        Samples between frame starts; lags 0 .. hop-1 of each frame are kept.
    frame_starts : ndarray of int64
        First sample of each frame.
    frame_stat : ndarray of float32
        Largest peak/noise over the kept lags of each frame.
    samples_seen : int
        Samples the measurement read.
    length : int
        Samples a burst spans: the reference's length (its repetitions', with dwell > 1).
    """

    detections: list[Detection]
    threshold: float
    rate: float
    frame: int
    hop: int
    frame_starts: NDArray[np.int64]
    frame_stat: NDArray[np.float32]
    samples_seen: int
    length: int

    @doc(returns=TO_DICT_DOC)
    def to_dict(self) -> dict[str, Any]:
        """The detections with the threshold and the frames' geometry (not the per-frame statistics).

        {returns}
        """
        return {
            "detections": [d.to_dict() for d in self.detections],
            "threshold": self.threshold,
            "rate_hz": self.rate,
            "frame": self.frame,
            "hop": self.hop,
            "samples_seen": self.samples_seen,
        }

    def annotations(
        self,
        label: str = "detection",
        reference: str | None = None,
        band: tuple[float, float] | None = None,
        captures: Sequence[dict[str, Any]] = (),
    ) -> list[dict[str, Any]]:
        """One SigMF annotation per detection, for :func:`kvaro.io.annotate`.

        Parameters
        ----------
        label : str
            Their ``core:label`` (at most 20 characters).
        reference : str, optional
            The reference's name, given in each ``core:comment`` and ``kvaro:reference``.
        band : (float, float), optional
            The band the reference occupies, Hz from the centre (:func:`reference_band`): the
            edges are the centre of the capture holding the detection plus these. None leaves
            the edges to the writer (the capture's band).
        captures : sequence of dict, optional
            The recording's SigMF captures, for their centres (without them, or without a
            ``core:frequency``, the centre is 0 Hz).

        Returns
        -------
        list of dict
            ``core:sample_start`` (the burst's first sample), ``core:sample_count`` (:attr:`length`),
            ``core:label``, ``core:comment`` (the peak/noise and the threshold, in words),
            ``core:freq_lower_edge`` / ``core:freq_upper_edge`` (with ``band``; absolute Hz) and
            the numbers in kvaro's extension: ``kvaro:stat`` (peak/noise), ``kvaro:peak``,
            ``kvaro:noise``, ``kvaro:threshold`` and ``kvaro:reference``; in stream order.
        """
        from ..io.sigmf import capture_center

        named = "" if reference is None else f", reference {reference}"
        out = []
        for d in self.detections:
            a: dict[str, Any] = {
                "core:sample_start": int(d.sample),
                "core:sample_count": self.length,
                "core:label": label,
                "core:comment": f"kvaro detect: peak/noise {d.stat:.2f} (threshold {self.threshold:g}){named}",
                "kvaro:stat": float(d.stat),
                "kvaro:peak": float(d.peak),
                "kvaro:noise": float(d.noise),
                "kvaro:threshold": float(self.threshold),
            }
            if reference is not None:
                a["kvaro:reference"] = reference
            if band is not None:
                center = capture_center(captures, int(d.sample))
                a["core:freq_lower_edge"], a["core:freq_upper_edge"] = center + band[0], center + band[1]
            out.append(a)
        return out

    @doc(plot=PLOT_DOC)
    def plot(self, ax: Any = None) -> Any:
        """Draw each frame's largest peak/noise against time, the threshold and the detections.

        {plot}
        """
        ax = _matplotlib_axes(ax)
        t = (self.frame_starts + self.hop / 2) / self.rate
        ax.plot(t, self.frame_stat, lw=0.8, label="largest peak/noise per frame")
        ax.axhline(self.threshold, color="k", ls="--", lw=0.8, label="threshold")
        if self.detections:  # one artist for all: a long recording has thousands
            ax.plot(
                [d.time for d in self.detections], [d.stat for d in self.detections], "rv", ms=4, label="detections"
            )
        ax.set_xlabel("time (s)")
        ax.set_ylabel("peak / noise")
        ax.set_title(f"{len(self.detections)} detections")
        legend_outside(ax)
        return ax


OCCUPIED = 0.99  #: share of the reference's energy inside the band its annotations give


def reference_band(ref: NDArray[np.complex64], rate: float, fraction: float = OCCUPIED) -> tuple[float, float]:
    """The band a reference occupies: where its energy spectrum holds ``fraction`` of the energy,
    equal shares left out below and above (99 % by default).

    The spectrum is the reference's periodogram (no window: the reference is the whole signal),
    zero-padded to at least 8 times its length and 4096 points, so that the edges fall on a grid
    finer than rate / 4096.

    Parameters
    ----------
    ref : ndarray of complex
        The reference.
    rate : float
        Sample rate, Hz.
    fraction : float, optional
        Share of the energy, in (0, 1].

    Returns
    -------
    (float, float)
        Lower and upper edge, Hz from the centre (-rate/2 to rate/2).
    """
    n = max(4096, 1 << (8 * max(1, ref.size) - 1).bit_length())
    energy = np.abs(np.fft.fftshift(np.fft.fft(np.asarray(ref, np.complex128), n))) ** 2
    cum = np.cumsum(energy) / max(float(np.sum(energy)), 1e-300)
    lo, hi = (min(int(np.searchsorted(cum, q)), n - 1) for q in ((1 - fraction) / 2, (1 + fraction) / 2))
    freqs = (np.arange(n) - n // 2) * (rate / n)
    return float(freqs[lo]), float(freqs[hi])
