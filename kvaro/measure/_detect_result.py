"""The result of :func:`kvaro.measure.detect`: the bursts found, and their SigMF annotations."""

from __future__ import annotations

from dataclasses import dataclass
from typing import (
    Any,
)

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

    def annotations(self, label: str = "detection", reference: str | None = None) -> list[dict[str, Any]]:
        """One SigMF annotation per detection, for :func:`kvaro.io.annotate`.

        Parameters
        ----------
        label : str
            Their ``core:label``.
        reference : str, optional
            The reference's name, given in each ``core:comment``.

        Returns
        -------
        list of dict
            ``core:sample_start`` (the burst's first sample), ``core:sample_count`` (:attr:`length`),
            ``core:label`` and ``core:comment`` (the peak/noise and the threshold), in stream order.
        """
        named = "" if reference is None else f", reference {reference}"
        return [
            {
                "core:sample_start": int(d.sample),
                "core:sample_count": self.length,
                "core:label": label,
                "core:comment": f"kvaro detect: peak/noise {d.stat:.2f} (threshold {self.threshold:g}){named}",
            }
            for d in self.detections
        ]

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
