"""Measurements over recordings, arrays and streams of chunks.

Every function takes a *source*: a :class:`kvaro.io.Recording` (which also gives the sample
rate and the centre frequency), a 1-D complex ndarray, or an iterable of such arrays (chunks of
one stream, any lengths). The work streams chunk by chunk; partial frames are carried from one
chunk to the next, so a result does not depend on how the stream was cut.

Input rule, the same everywhere: samples are complex64. Other complex arrays (complex128, or
another byte order) are rounded to complex64 (the core computes in single precision). Real or
integer arrays are refused, because raw interleaved I/Q read with ``np.fromfile`` looks like
that and must not be taken as samples: pass them through ``kvaro.io.convert(raw, "ci16_le")``
(or the format they have) or open the file with ``kvaro.io.open(path, format=...)``. A 2-D array
is refused too (an (N, 2) array of I/Q columns is converted with ``kvaro.io.convert(x.ravel(),
format)``).

Levels: 0 dBFS is a complex tone of amplitude ``full_scale`` (default 1.0, the full scale of
samples that ``kvaro.io.convert`` produced from an integer format) centred on a bin.

Each function is a loop over a streaming accumulator, which a caller may drive itself (for
example to checkpoint a long run and resume it):

=========================  ===================  ==========================================
function                   accumulator          result
=========================  ===================  ==========================================
:func:`spectrum`           SpectrumAccumulator  :class:`Spectrum`
:func:`spectrogram`        SpectrogramAccumulator :class:`Spectrogram`
:func:`detect`             DetectAccumulator    :class:`DetectResult` of :class:`Detection`
:func:`ber`                BerAccumulator       :class:`BerResult`
:func:`bursts.bursts`      BurstsAccumulator    :class:`bursts.BurstsResult`
:func:`energy`             EnergyAccumulator    :class:`EnergyResult` of :class:`EnergyBurst`
:func:`agc`                AgcAccumulator       :class:`AgcResult`
:func:`level`              LevelAccumulator     :class:`LevelResult`
=========================  ===================  ==========================================

Names follow one rule: a measurement ``m`` has its accumulator ``MAccumulator`` and its result
``MResult``, unless the result is a thing of its own name (:class:`Spectrum`,
:class:`Spectrogram`); a part of a result is named for what it is (:class:`Detection`,
:class:`Rate`, :class:`SpectrumSummary`).

An accumulator has ``push(chunk)`` (any length), ``samples_seen``, ``result()`` (which does not
end the accumulation) and ``get_state()`` / ``set_state(blob)``: the state is a byte string that
holds the core objects' own snapshots, the carried partial frame and the positions, so that an
accumulator restored into one built with the same arguments continues exactly as the original
would have. Every result is a dataclass with ``to_dict()`` (JSON-ready, units in the key names)
and ``plot(ax=None)`` (needs matplotlib).

What a report reads comes from the results, so a script and the ``kvaro`` command give the same
numbers under the same keys: :meth:`Spectrum.summary` (peaks with their SNR over the noise floor,
the floor, the occupied bandwidth and band; ``kvaro psd --json`` writes :meth:`Spectrum.to_dict`)
and :meth:`DetectResult.annotations` (the SigMF annotations of ``kvaro detect --annotate``).

A recording whose captures lie at different centre frequencies is measured capture by capture
with :func:`by_capture` (``by_capture(spectrum, rec, nfft=1024)``, or ``capture=K`` for one):
no frame straddles a retune, each result has its capture's frequency axis, and samples and times
still count from the recording's first sample. :func:`spectrum`, :func:`spectrogram` and
:func:`detect` refuse such a recording as one stream, saying so.

Averages are named "mean", "max" and "min" everywhere; "maxhold" and "minhold" are accepted for
the holds.
"""

from __future__ import annotations

import importlib
import sys
from types import ModuleType
from typing import TYPE_CHECKING, Any

from ._source import CF32 as CF32  # the array types and the progress bar, for the package's own modules
from ._source import CHUNK as CHUNK
from ._source import F64 as F64
from ._source import ProgressBar as ProgressBar
from ._source import RecordingLike, Source, as_samples

if TYPE_CHECKING:
    from ._captures import CaptureResult, PerCapture, by_capture
    from .agc import AgcAccumulator, AgcResult, agc
    from .ber import BerAccumulator, BerAlignment, BerPartial, BerResult, Rate, ber, plot_error_rates
    from .detect import DetectAccumulator, Detection, DetectResult, detect
    from .energy import EnergyAccumulator, EnergyBurst, EnergyResult, energy
    from .level import LevelAccumulator, LevelResult, level
    from .spectrogram import Spectrogram, SpectrogramAccumulator, spectrogram
    from .spectrum import Spectrum, SpectrumAccumulator, SpectrumSummary, spectrum

# Each measurement's module is imported when one of its names is first used, so that a command
# (or `import kvaro.measure._plot`) loads only the measurement it runs.
_HOMES = {
    "._captures": ("CaptureResult", "PerCapture", "by_capture"),
    ".agc": ("AgcAccumulator", "AgcResult", "agc"),
    ".ber": ("BerAccumulator", "BerAlignment", "BerPartial", "BerResult", "Rate", "ber", "plot_error_rates"),
    ".detect": ("DetectAccumulator", "Detection", "DetectResult", "detect"),
    ".energy": ("EnergyAccumulator", "EnergyBurst", "EnergyResult", "energy"),
    ".level": ("LevelAccumulator", "LevelResult", "level"),
    ".spectrogram": ("Spectrogram", "SpectrogramAccumulator", "spectrogram"),
    ".spectrum": ("Spectrum", "SpectrumAccumulator", "SpectrumSummary", "spectrum"),
}
_HOME = {name: module for module, names in _HOMES.items() for name in names}


def __getattr__(name: str) -> Any:
    module = _HOME.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_HOME))


class _Package(ModuleType):
    def __setattr__(self, name: str, value: Any) -> None:
        # Importing a submodule binds it to its name here; where a function of that name is what
        # the package exports (kvaro.measure.spectrum, .agc, ...), the function keeps the name, as
        # it did when this package imported them all.
        if isinstance(value, ModuleType) and _HOME.get(name) == f".{name}":
            value = getattr(value, name)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package

__all__ = [
    "Source",
    "Spectrum",
    "SpectrumAccumulator",
    "SpectrumSummary",
    "spectrum",
    "Detection",
    "DetectResult",
    "DetectAccumulator",
    "detect",
    "EnergyBurst",
    "EnergyResult",
    "EnergyAccumulator",
    "energy",
    "Spectrogram",
    "SpectrogramAccumulator",
    "spectrogram",
    "Rate",
    "BerResult",
    "BerAlignment",
    "BerPartial",
    "BerAccumulator",
    "plot_error_rates",
    "ber",
    "AgcResult",
    "AgcAccumulator",
    "agc",
    "LevelResult",
    "LevelAccumulator",
    "level",
    "as_samples",
    "RecordingLike",
    "by_capture",
    "PerCapture",
    "CaptureResult",
]
