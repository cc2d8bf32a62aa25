"""The command's helpers under the names :mod:`kvaro.demo` calls them by, until the demo measures
through `kvaro.measure` alone; then this module goes. ``kvaro.cli.<name>`` finds them here, for
the names in :data:`kvaro.cli.DEMO_NAMES`."""

from __future__ import annotations

import argparse
import os
from dataclasses import asdict, dataclass
from typing import Any, TextIO

import numpy as np

# Names taken over as they are ("x as x": kept for the demo, not used here).
from ._bursts import BerSettings as BerSettings
from ._bursts import measure_bursts as measure_bursts
from ._options import new_run as new_run
from ._output import Context
from ._output import Outcome as Outcome
from ._output import json_text as json_text
from ._output import write_text as write_text
from .detect import DetectSettings, detections
from .detect import detect_settings as detect_settings
from .detect import figure as _detect_figure
from .psd import PsdSettings, spectrum_of

detect_figure = _detect_figure


def recording_dict(rec: Any) -> dict[str, Any]:
    """:meth:`kvaro.io.Recording.to_dict`."""
    d: dict[str, Any] = rec.to_dict()
    return d


def vars_of(obj: Any) -> dict[str, Any]:
    """A settings dataclass as a dict."""
    return asdict(obj)


@dataclass
class Measured:
    """A spectrum with the summary ``kvaro psd`` reports of it."""

    spectrum: Any  #: kvaro.measure.Spectrum
    summary: Any  #: kvaro.measure.SpectrumSummary

    @property
    def noise_floor_dbfs(self) -> float:
        return float(self.summary.noise_floor_dbfs)

    @property
    def occupied_bw_hz(self) -> float:
        return float(self.summary.occupied_bw_hz)


def measure_psd(
    run: Any, s: PsdSettings, progress: bool, stderr: TextIO, args: argparse.Namespace | None = None
) -> Measured:
    """The spectrum of ``run.recording`` and its summary, as ``kvaro psd`` measures them."""
    sp = spectrum_of(run, s, args or argparse.Namespace(), progress, stderr)
    return Measured(sp, sp.summary(**s.summary_args()))


def psd_figure(ctx: Context, path: str | None, rec: Any, s: PsdSettings, got: Measured) -> list[str]:
    """``kvaro psd``'s figure of a :func:`measure_psd` result."""
    from .psd import figure

    return figure(ctx, path, rec, s, got.spectrum)


def measure_detect(
    run: Any,
    ref: np.ndarray,
    s: DetectSettings,
    progress: bool,
    stderr: TextIO,
    args: argparse.Namespace | None = None,
) -> Any:
    """The detections of `ref` in ``run.recording``, as ``kvaro detect`` finds them."""
    return detections(run, ref, s, args or argparse.Namespace(), progress, stderr)


def detection_annotations(found: Any, s: DetectSettings, label: str) -> list[dict[str, Any]]:
    """The SigMF annotations ``kvaro detect --annotate`` writes."""
    annotations: list[dict[str, Any]] = found.annotations(label, reference=os.path.basename(s.reference))
    return annotations


def ber_figure(ctx: Context, path: str | None, rec: Any, s: BerSettings, r: Any) -> list[str]:
    """``kvaro ber --bursts``'s figure."""
    from .ber import figure

    return figure(ctx, path, rec, s, r)
