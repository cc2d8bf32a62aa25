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
:func:`agc`                AgcAccumulator       :class:`AgcResult`
=========================  ===================  ==========================================

An accumulator has ``push(chunk)`` (any length), ``samples_seen``, ``result()`` (which does not
end the accumulation) and ``get_state()`` / ``set_state(blob)``: the state is a byte string that
holds the core objects' own snapshots, the carried partial frame and the positions, so that an
accumulator restored into one built with the same arguments continues exactly as the original
would have. Every result is a dataclass with ``to_dict()`` (JSON-ready, units in the key names)
and ``plot(ax=None)`` (needs matplotlib).
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import struct
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import (
    Any,
    Protocol,
    TextIO,
)

import numpy as np
from numpy.typing import NDArray

from . import spectral
from ._json import jsonable

__all__ = [
    "Source",
    "Spectrum",
    "SpectrumAccumulator",
    "spectrum",
    "Detection",
    "DetectResult",
    "DetectAccumulator",
    "detect",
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
    "as_samples",
    "RecordingLike",
]

CF32 = NDArray[np.complex64]
F64 = NDArray[np.float64]


class RecordingLike(Protocol):
    """What the measurements use of a :class:`kvaro.io.Recording`."""

    @property
    def rate(self) -> float: ...
    @property
    def center(self) -> float | None: ...
    @property
    def num_samples(self) -> int: ...
    def chunks(
        self, size: int, start: int = 0, stop: int | None = None, overlap: int = 0
    ) -> Iterator[tuple[int, NDArray[np.complex64]]]: ...


Source = RecordingLike | NDArray[Any] | Iterable[NDArray[Any]]

#: Samples per chunk when a function reads a Recording or cuts an array.
CHUNK = 1 << 18

_PLOT_HINT = 'figures need matplotlib: pip install "kvaro[plot]"'


# -- input ------------------------------------------------------------------------------------


def as_samples(x: Any, what: str = "samples") -> CF32:
    """``x`` as a 1-D complex64 array, by the module's input rule (see the module docstring)."""
    if isinstance(x, (str, bytes)):
        raise TypeError(
            f"{what}: got a {type(x).__name__}; open a file with kvaro.io.open(path) and pass the Recording"
        )
    arr = x if isinstance(x, np.ndarray) else np.asarray(x)
    if arr.ndim != 1:
        hint = (
            " for (N, 2) I/Q columns use kvaro.io.convert(x.ravel(), format)"
            if arr.ndim == 2 and arr.shape[-1] == 2
            else ""
        )
        raise ValueError(
            f"{what}: pass a 1-D complex array, got shape {arr.shape};{hint or ' flatten it first if it is one stream'}"
        )
    if arr.dtype == np.complex64:
        return arr
    if arr.dtype.kind == "c":  # complex128, another byte order or precision: rounded to complex64
        return arr.astype(np.complex64)
    if arr.dtype.kind in "biuf":
        raise TypeError(
            f"{what}: got real-valued {arr.dtype} samples, which would be read as I/Q wrongly; convert raw "
            "interleaved I/Q with kvaro.io.convert(raw, 'ci16_le') (or its format: ci8, cu8, cf32_le), or open "
            "the file with kvaro.io.open(path, format=...)"
        )
    raise TypeError(f"{what}: need complex samples, got dtype {arr.dtype}")


def _is_recording(source: Any) -> bool:
    return hasattr(source, "chunks") and hasattr(source, "num_samples") and hasattr(source, "rate")


def _describe(source: Any, rate: float | None, center: float | None) -> tuple[float, float | None, int | None]:
    """Sample rate, centre frequency and length (if known) of a source; arguments win."""
    total: int | None = None
    if _is_recording(source):
        rate = float(source.rate) if rate is None else rate
        center = source.center if center is None else center
        total = int(source.num_samples)
    elif isinstance(source, np.ndarray):
        total = int(source.shape[0]) if source.ndim >= 1 else None
    return (1.0 if rate is None else float(rate)), (None if center is None else float(center)), total


def _chunks(source: Any, size: int = CHUNK) -> Iterator[CF32]:
    if isinstance(source, (str, bytes)):
        as_samples(source)
    if _is_recording(source):
        for _, x in source.chunks(size):
            yield as_samples(x)
    elif isinstance(source, np.ndarray):
        x = as_samples(source)
        for i in range(0, x.shape[0], size):
            yield x[i : i + size]
    else:
        try:
            it = iter(source)
        except TypeError:
            raise TypeError(
                f"source must be a Recording, a 1-D complex ndarray or an iterable of them, got {type(source).__name__}"
            ) from None
        for chunk in it:
            yield as_samples(chunk, "chunk")


class ProgressBar:
    """A tqdm bar of samples (on stderr unless ``file`` says otherwise), or nothing."""

    def __init__(
        self, enabled: bool, total: int | None, desc: str, file: TextIO | None = None, leave: bool = True
    ) -> None:
        self._bar: Any = None
        if enabled:
            import importlib

            tqdm = importlib.import_module("tqdm").tqdm
            self._bar = tqdm(
                total=total,
                unit="S",
                unit_scale=True,
                desc=desc,
                file=sys.stderr if file is None else file,
                leave=leave,
                dynamic_ncols=True,
            )

    def update(self, n: int) -> None:
        if self._bar is not None:
            self._bar.update(n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _drive(
    acc: Any, source: Any, progress: bool, total: int | None, desc: str, stop: Callable[[], bool] | None = None
) -> None:
    bar = ProgressBar(progress, total, desc)
    try:
        for chunk in _chunks(source):
            acc.push(chunk)
            bar.update(chunk.shape[0])
            if stop is not None and stop():
                break
    finally:
        bar.close()


# -- state ------------------------------------------------------------------------------------

_MAGIC = b"KVMA"
_VERSION = 1


def _pack_state(kind: str, config: dict[str, Any], fields: dict[str, Any], blobs: Sequence[bytes]) -> bytes:
    """Header ("KVMA", version), a JSON record of kind/config/fields, then length-prefixed blobs."""
    meta = json.dumps({"kind": kind, "config": config, "fields": fields}, sort_keys=True).encode()
    parts = [_MAGIC, struct.pack("<HI", _VERSION, len(meta)), meta, struct.pack("<I", len(blobs))]
    for b in blobs:
        parts.append(struct.pack("<Q", len(b)))
        parts.append(bytes(b))
    return b"".join(parts)


def _unpack_state(blob: bytes, kind: str, config: dict[str, Any]) -> tuple[dict[str, Any], list[bytes]]:
    if not isinstance(blob, (bytes, bytearray, memoryview)):
        raise TypeError("set_state expects bytes")
    b = bytes(blob)
    try:
        if b[:4] != _MAGIC:
            raise ValueError("not a kvaro.measure state")
        version, n = struct.unpack_from("<HI", b, 4)
        if version != _VERSION:
            raise ValueError(f"state version {version} is not {_VERSION}")
        pos = 10
        meta = json.loads(b[pos : pos + n].decode())
        pos += n
        (count,) = struct.unpack_from("<I", b, pos)
        pos += 4
        blobs = []
        for _ in range(count):
            (length,) = struct.unpack_from("<Q", b, pos)
            pos += 8
            if pos + length > len(b):
                raise ValueError("state is truncated")
            blobs.append(b[pos : pos + length])
            pos += length
    except (struct.error, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"state is damaged: {exc}") from None
    if meta.get("kind") != kind:
        raise ValueError(f"state of a {meta.get('kind')} accumulator, not of a {kind} one")
    if meta.get("config") != json.loads(json.dumps(config)):
        raise ValueError(f"state was taken from an accumulator built with {meta.get('config')}, this one has {config}")
    return meta["fields"], blobs


def _samples_blob(x: CF32) -> bytes:
    return np.ascontiguousarray(x, np.complex64).tobytes()


def _blob_samples(b: bytes) -> CF32:
    return np.frombuffer(b, np.complex64).copy()


def _matplotlib_axes(ax: Any) -> Any:
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError(_PLOT_HINT) from None
    return plt.subplots()[1]


# -- frames -----------------------------------------------------------------------------------


class _Lane:
    """Cuts a stream into consecutive frames of ``n`` samples that start ``offset`` samples in,
    and hands whole runs of them to ``fold`` without copying where the chunk allows."""

    def __init__(self, n: int, offset: int, fold: Callable[[CF32], None]) -> None:
        self.n = n
        self.skip = offset
        self.carry = np.empty(0, np.complex64)
        self.fold = fold

    def push(self, x: CF32) -> None:
        if self.skip:
            k = min(self.skip, x.shape[0])
            self.skip -= k
            x = x[k:]
        n = self.n
        if self.carry.shape[0]:
            need = n - self.carry.shape[0]
            if x.shape[0] < need:
                self.carry = np.concatenate([self.carry, x])
                return
            self.fold(np.concatenate([self.carry, x[:need]]))
            x = x[need:]
        whole = x.shape[0] - x.shape[0] % n
        if whole:
            self.fold(np.ascontiguousarray(x[:whole]))
        self.carry = x[whole:].copy()


def _window(name: str, n: int, beta: float) -> NDArray[np.float32]:
    w = np.zeros(n, np.float32)
    if name == "hann":
        spectral.hann_window(w)
    elif name == "blackman-harris":
        spectral.blackman_harris_window(w)
    elif name == "kaiser":
        spectral.kaiser_window(w, beta)
    else:
        raise ValueError(f'window must be one of "hann", "kaiser", "blackman-harris", got {name!r}')
    return w


_AVERAGES = {"mean": "mean", "max": "maxhold", "min": "minhold"}


# -- spectrum ---------------------------------------------------------------------------------


@dataclass
class Spectrum:
    """An averaged power spectrum, DC-centred.

    ``power`` is the linear power per bin normalised so that a complex tone of amplitude A
    centred on a bin reads A**2 there (full scale not applied); for a mean it is the
    frame-weighted mean, so two spectra over disjoint parts of a stream merge as
    ``(p1 * f1 + p2 * f2) / (f1 + f2)`` with their ``frames``.
    """

    freqs: F64  #: absolute frequency of each bin, Hz (centre frequency added when known)
    dbfs: F64  #: level per bin, dBFS
    dbfs_per_hz: F64  #: density per bin, dBFS/Hz (dbfs minus 10*log10(rbw))
    power: F64  #: linear power per bin (see above)
    rbw: float  #: resolution (equivalent noise) bandwidth, Hz
    rate: float  #: sample rate, Hz
    center: float | None  #: centre frequency, Hz, or None
    nfft: int
    hop: int  #: samples between frame starts
    window: str
    average: str
    full_scale: float
    frames: int  #: frames folded in
    samples_used: int  #: samples inside at least one folded frame
    samples_unused: int  #: trailing samples after the last whole frame (not measured)
    enbw_bins: float  #: equivalent noise bandwidth of the window, bins
    sum_w2: float  #: sum of the squared window, for band integration

    @property
    def noise_floor_db(self) -> float:
        """Median level over all bins, dBFS."""
        return float(spectral.noise_floor_db(self.dbfs.astype(np.float32)))

    def _offset(self) -> float:
        return 0.0 if self.center is None else self.center

    def _bin(self, f_hz: float) -> int:
        # Nearest bin, halves away from zero, as the PSD type maps band edges.
        x = (f_hz - self._offset()) * (self.nfft / self.rate) + self.nfft // 2
        return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))

    def _band(self, lo: float, hi: float) -> tuple[int, int] | None:
        lo, hi = min(lo, hi), max(lo, hi)
        kl, kh = self._bin(lo), self._bin(hi)
        if kh < 0 or kl >= self.nfft:
            return None
        kl, kh = max(kl, 0), min(kh, self.nfft - 1)
        return (kl, kh) if kl <= kh else None

    def peaks(self, k: int = 5, min_db: float = -200.0) -> list[tuple[float, float]]:
        """Up to ``k`` local maxima above ``min_db``, highest first, as (frequency Hz, level
        dBFS), the frequency and level interpolated by a parabola through the three bins."""
        found = spectral.find_peaks_f32(self.dbfs.astype(np.float32), k, min_db)
        return [(self._offset() + f * self.rate, lvl) for f, lvl in found]

    def snr(self, lo: float, hi: float) -> float:
        """Highest level in the band [lo, hi] Hz (edges included) minus the noise floor, dB;
        -inf for a band outside the spectrum."""
        band = self._band(lo, hi)
        if band is None or self.frames == 0:
            return -math.inf
        return float(np.max(self.dbfs[band[0] : band[1] + 1])) - self.noise_floor_db

    def band_power(self, lo: float, hi: float) -> float:
        """Power integrated over the band [lo, hi] Hz (edge bins included), dBFS: a white signal
        of variance s**2 integrates to s**2 over the whole spectrum. -200 for an empty band."""
        band = self._band(lo, hi)
        if band is None or self.frames == 0:
            return -200.0
        # Integrated noise power P / (FS**2 * S2 * nfft), with power = P / S1**2 and
        # enbw = nfft * S2 / S1**2: power / (FS**2 * enbw).
        total = math.fsum(self.power[band[0] : band[1] + 1].tolist()) / (self.full_scale**2 * self.enbw_bins)
        return 10.0 * math.log10(max(total, 1e-20))

    def occupied_bw(self, fraction: float = 0.99, above_floor: bool = False) -> float:
        """Width in Hz of the band holding ``fraction`` of the power, centred on the power's
        median (equal shares left out below and above). ``above_floor``: of the power above the
        noise floor only, the signal's own bandwidth when noise fills the rest of the band."""
        return float(spectral.obw_from_power(self._obw_power(above_floor), self.rate, fraction))

    def occupied_band(self, fraction: float = 0.99, above_floor: bool = False) -> tuple[float, float]:
        """(low, high) Hz of that band: the bins where the cumulative power passes (1 - fraction) / 2
        and (1 + fraction) / 2 of the total."""
        p = self._obw_power(above_floor)
        cum = np.cumsum(p) / max(float(np.sum(p)), 1e-300)
        lo, hi = (min(int(np.searchsorted(cum, q)), self.nfft - 1) for q in ((1 - fraction) / 2, (1 + fraction) / 2))
        return float(self.freqs[lo]), float(self.freqs[hi])

    def _obw_power(self, above_floor: bool) -> F64:
        if not above_floor or self.frames == 0:
            return self.power
        floor = self.full_scale**2 * 10 ** (self.noise_floor_db / 10)
        return np.maximum(self.power - floor, 0.0)

    def to_dict(self) -> dict[str, Any]:
        return {
            "freq_hz": self.freqs.tolist(),
            "level_dbfs": self.dbfs.tolist(),
            "density_dbfs_per_hz": self.dbfs_per_hz.tolist(),
            "rbw_hz": self.rbw,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "nfft": self.nfft,
            "hop": self.hop,
            "window": self.window,
            "average": self.average,
            "full_scale": self.full_scale,
            "frames": self.frames,
            "samples_used": self.samples_used,
            "samples_unused": self.samples_unused,
            "noise_floor_dbfs": jsonable(self.noise_floor_db) if self.frames else None,
        }

    def plot(
        self, ax: Any = None, peaks: int = 5, min_snr_db: float = 10.0, obw: float = 0.99, above_floor: bool = False
    ) -> Any:
        """The levels with the noise floor, up to ``peaks`` peaks ``min_snr_db`` above it, and
        the band holding ``obw`` of the power (of the power above the floor: ``above_floor``)."""
        ax = _matplotlib_axes(ax)
        scale, unit = _freq_unit(self.freqs)
        ax.plot(self.freqs / scale, self.dbfs, lw=0.8, label="level per bin")
        if self.frames:
            floor = self.noise_floor_db
            ax.axhline(floor, color="tab:gray", ls="--", lw=0.8, label=f"noise floor {floor:.1f} dBFS")
            found = self.peaks(peaks, floor + min_snr_db)
            if found:
                f = np.array([p[0] for p in found]) / scale
                ax.plot(f, [p[1] for p in found], "v", color="tab:red", label="peaks")
                span = (self.freqs[-1] - self.freqs[0]) / scale
                labelled: list[float] = []
                for fk, (_, level) in zip(f, found, strict=False):  # highest first; none on top of another
                    if all(abs(fk - g) > 0.08 * span for g in labelled):
                        labelled.append(fk)
                        ax.annotate(
                            f"{fk:.7g} {unit}\n{level:.1f} dBFS",
                            (fk, level),
                            textcoords="offset points",
                            xytext=(0, 6),
                            ha="center",
                            fontsize=7,
                        )
                top = max(p[1] for p in found)
                ax.set_ylim(top=top + 0.15 * (top - floor) + 3)
            lo, hi = (f / scale for f in self.occupied_band(obw, above_floor))
            what = " above the floor" if above_floor else ""
            ax.axvspan(
                lo,
                hi,
                color="tab:green",
                alpha=0.1,
                label=f"{100 * obw:g}% bandwidth{what} {self.occupied_bw(obw, above_floor) / 1e3:.4g} kHz",
            )
            ax.legend(loc="best", fontsize=8)
        ax.set_xlabel(f"frequency ({unit})")
        ax.set_ylabel("level (dBFS per bin)")
        ax.set_title(f"spectrum: {self.frames} frames of {self.nfft}, RBW {self.rbw:.3g} Hz")
        ax.grid(True, alpha=0.3)
        return ax


def _freq_unit(f: F64) -> tuple[float, str]:
    top = float(np.max(np.abs(f))) if f.size else 0.0
    for scale, unit in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")):
        if top >= scale:
            return scale, unit
    return 1.0, "Hz"


def _hop(nfft: int, overlap: float) -> int:
    if not 0.0 <= overlap < 1.0:
        raise ValueError(f"overlap must lie in [0, 1), got {overlap}")
    return max(1, nfft - int(round(overlap * nfft)))


class SpectrumAccumulator:
    """Welch's averaged spectrum over a stream: frames of ``nfft`` samples every ``hop`` =
    nfft - round(overlap * nfft) samples, each windowed and transformed by a
    :class:`kvaro.spectral.PSD`.

    When hop divides nfft, frames are fed without copying through nfft/hop PSD estimators, the
    j-th seeing the stream from sample j*hop on (its consecutive frames are every (nfft/hop)-th
    frame of the Welch sequence); their means are combined weighted by their frame counts, in
    float64. With one estimator (``overlap=0``) the levels are the PSD's own. Otherwise the
    overlapping frames are copied into one estimator.

    ``average``: "mean" (Welch), "max" or "min" (hold per bin). There is no exponential average:
    it would depend on where each frame stands in the whole stream, so parts measured apart
    could not merge into it.
    """

    def __init__(
        self,
        nfft: int = 4096,
        window: str = "hann",
        overlap: float = 0.5,
        average: str = "mean",
        rate: float = 1.0,
        center: float | None = None,
        full_scale: float = 1.0,
        beta: float = 8.0,
    ) -> None:
        nfft = int(nfft)
        if nfft < 2 or nfft & (nfft - 1):
            raise ValueError(f"nfft must be a power of two >= 2 (the transform length of the PSD), got {nfft}")
        if average in ("exp", "exponential"):
            raise ValueError(
                'average="exp" is not offered here: an exponential average weighs every frame by its '
                "place in the whole stream, so runs measured apart (workers=, kvaro.parallel, "
                'partials) could not merge into it; use "mean", "max" or "min", or '
                'kvaro.spectral.PSD(mode="exp") on one stream'
            )
        if average not in _AVERAGES:
            raise ValueError(f'average must be one of "mean", "max", "min", got {average!r}')
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        if not full_scale > 0:
            raise ValueError(f"full_scale must be > 0, got {full_scale}")
        self.nfft, self.window, self.average = nfft, window, average
        self.rate, self.center, self.full_scale, self.beta = float(rate), center, float(full_scale), float(beta)
        self.overlap, self.hop = float(overlap), _hop(nfft, overlap)
        w = _window(window, nfft, beta).astype(np.float64)
        self._s1, self._s2 = float(np.sum(w)), float(np.sum(w * w))
        lanes = nfft // self.hop if nfft % self.hop == 0 else 1
        self._psds = [
            spectral.PSD(n=nfft, fs=self.rate, window=window, beta=beta, full_scale=full_scale, mode=_AVERAGES[average])
            for _ in range(lanes)
        ]
        self._strided = nfft % self.hop != 0
        if self._strided:
            self._buf = np.empty(0, np.complex64)
        else:
            self._lanes = [_Lane(nfft, j * self.hop, p.accumulate) for j, p in enumerate(self._psds)]
        self.samples_seen = 0

    def _config(self) -> dict[str, Any]:
        return {
            "nfft": self.nfft,
            "hop": self.hop,
            "window": self.window,
            "average": self.average,
            "rate": self.rate,
            "full_scale": self.full_scale,
            "beta": self.beta,
        }

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        if self._strided:
            self._push_strided(x)
        else:
            for lane in self._lanes:
                lane.push(x)
        self.samples_seen += x.shape[0]

    def _push_strided(self, x: CF32) -> None:
        buf = np.concatenate([self._buf, x]) if self._buf.shape[0] else x
        if buf.shape[0] >= self.nfft:
            frames = (buf.shape[0] - self.nfft) // self.hop + 1
            view = np.lib.stride_tricks.sliding_window_view(buf, self.nfft)[:: self.hop][:frames]
            self._psds[0].accumulate(np.ascontiguousarray(view))
            buf = buf[frames * self.hop :]
        self._buf = buf.copy()

    @property
    def frames(self) -> int:
        return sum(p.count for p in self._psds)

    def partials(self) -> list[tuple[int, F64]]:
        """(frames, trace) of each estimator that folded a frame: its mean, maximum or minimum of
        the frames' power P (float64, before normalisation). The traces of accumulators over
        disjoint parts of a stream combine with :meth:`result` (``extra=``)."""
        return [
            (p.count, np.frombuffer(p.get_state(), np.float64, count=self.nfft, offset=40).copy())
            for p in self._psds
            if p.count
        ]

    def _combine(self, parts: list[tuple[int, F64]]) -> F64:
        if self.average == "mean":
            total = sum(c for c, _ in parts)
            acc = np.zeros(self.nfft)
            for c, m in parts:
                acc += c * m
            return acc / total
        pick = np.maximum if self.average == "max" else np.minimum
        trace = parts[0][1].copy()
        for _, m in parts[1:]:
            trace = pick(trace, m)
        return trace

    def result(self, extra: Sequence[tuple[int, F64]] = (), extra_samples: int = 0) -> Spectrum:
        """The spectrum so far. ``extra`` adds the :meth:`partials` of accumulators that saw
        ``extra_samples`` other samples of the same stream (disjoint runs of whole frames)."""
        parts = self.partials() + list(extra)
        nfft = self.nfft
        k = np.arange(nfft, dtype=np.float64)
        freqs = (k - nfft // 2) * (self.rate / nfft) + (0.0 if self.center is None else float(self.center))
        rbw = self.rate * self._s2 / self._s1**2
        if not parts:
            power, dbfs = np.zeros(nfft), np.full(nfft, -200.0)
        elif len(self._psds) == 1 and not extra:
            p32, db32 = self._psds[0].power_twosided(), self._psds[0].psd_db()  # the PSD's own levels
            assert p32 is not None and db32 is not None
            power, dbfs = p32.astype(np.float64), db32.astype(np.float64)
        else:
            # As the PSD forms its levels: the trace rounded to float32, then dB in float64, stored as float32.
            trace = self._combine(parts).astype(np.float32).astype(np.float64)
            power = trace / self._s1**2
            dbfs = (
                (10.0 * np.log10(np.maximum(trace / (self._s1 * self.full_scale) ** 2, 1e-20)))
                .astype(np.float32)
                .astype(np.float64)
            )
        frames = sum(c for c, _ in parts)
        used = (frames - 1) * self.hop + nfft if frames else 0
        seen = self.samples_seen + extra_samples
        return Spectrum(
            freqs=freqs,
            dbfs=dbfs,
            dbfs_per_hz=(dbfs - 10.0 * math.log10(rbw)).astype(np.float32).astype(np.float64),
            power=power,
            rbw=rbw,
            rate=self.rate,
            center=self.center,
            nfft=nfft,
            hop=self.hop,
            window=self.window,
            average=self.average,
            full_scale=self.full_scale,
            frames=frames,
            samples_used=used,
            samples_unused=seen - used,
            enbw_bins=nfft * self._s2 / self._s1**2,
            sum_w2=self._s2,
        )

    def get_state(self) -> bytes:
        blobs = [p.get_state() for p in self._psds]
        if self._strided:
            fields: dict[str, Any] = {"seen": self.samples_seen, "skip": []}
            blobs.append(_samples_blob(self._buf))
        else:
            fields = {"seen": self.samples_seen, "skip": [lane.skip for lane in self._lanes]}
            blobs += [_samples_blob(lane.carry) for lane in self._lanes]
        return _pack_state("spectrum", self._config(), fields, blobs)

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "spectrum", self._config())
        k = len(self._psds)
        expect = k + (1 if self._strided else k)
        if len(blobs) != expect:
            raise ValueError("state does not match this accumulator")
        for p, b in zip(self._psds, blobs[:k], strict=False):
            p.set_state(b)
        if self._strided:
            self._buf = _blob_samples(blobs[k])
        else:
            for lane, skip, b in zip(self._lanes, fields["skip"], blobs[k:], strict=False):
                lane.skip, lane.carry = int(skip), _blob_samples(b)
        self.samples_seen = int(fields["seen"])


def spectrum(
    source: Source,
    nfft: int = 4096,
    window: str = "hann",
    overlap: float = 0.5,
    average: str = "mean",
    rate: float | None = None,
    center: float | None = None,
    full_scale: float = 1.0,
    beta: float = 8.0,
    progress: bool = False,
    workers: int = 1,
) -> Spectrum:
    """Welch's averaged power spectrum of a source (see :class:`SpectrumAccumulator`).

    ``rate`` and ``center`` (Hz) default to the Recording's; without them the rate is 1.0 (the
    frequencies are then in cycles per sample) and the frequencies are relative to the centre.

    ``workers`` > 1 measures a Recording or an array in runs of whole frames on that many
    threads of this process (``workers`` <= 0: one per logical CPU); their traces are combined
    as :meth:`SpectrumAccumulator.result` does, so the levels agree with one pass to float32
    rounding, though not always bit for bit (max and min hold: exactly). An iterable of chunks
    is measured in one pass whatever ``workers`` says: its parts cannot be read apart. The
    threads read, convert and transform in parallel (each call handles a whole chunk without
    the interpreter lock); they share the lock only between those calls
    (:func:`kvaro.parallel.spectrum`: processes). ``kvaro psd --workers N`` runs this.
    """
    rate_, center_, total = _describe(source, rate, center)
    args: dict[str, Any] = dict(
        nfft=nfft,
        window=window,
        overlap=overlap,
        average=average,
        rate=rate_,
        center=center_,
        full_scale=full_scale,
        beta=beta,
    )
    threads = _threads(source, workers)
    if threads > 1 and total is not None:
        from . import _parts

        return _parts.in_threads(_parts.SpectrumJob(args, total), source, threads, progress, "spectrum")
    acc = SpectrumAccumulator(**args)
    _drive(acc, source, progress, total, "spectrum")
    return acc.result()


def _threads(source: Any, workers: int) -> int:
    """Threads to measure ``source`` on in parts: ``workers`` (<= 0: one per logical CPU, as
    ``nthreads`` <= 0 in :mod:`kvaro.spectral`) for a Recording or an array, 1 for an iterable
    of chunks, which is read once in order."""
    if not (isinstance(source, np.ndarray) or _is_recording(source)):
        return 1
    return int(workers) if workers > 0 else (os.cpu_count() or 1)


# -- detection --------------------------------------------------------------------------------


@dataclass
class Detection:
    """One burst: where the reference starts in the stream and how strongly it correlated."""

    sample: int  #: absolute index of the burst's first sample (where the reference starts)
    time: float  #: sample / rate, seconds
    stat: float  #: peak / noise
    peak: float  #: correlation magnitude at the peak
    noise: float  #: noise estimate of the frame the peak lies in

    def to_dict(self) -> dict[str, Any]:
        return {"sample": self.sample, "time_s": self.time, "stat": self.stat, "peak": self.peak, "noise": self.noise}


@dataclass
class DetectResult:
    """The detections in stream order and, for plotting, the largest statistic of each frame."""

    detections: list[Detection]
    threshold: float
    rate: float
    frame: int  #: correlation frame length
    hop: int  #: samples between frame starts; lags 0 .. hop-1 of each frame are kept
    frame_starts: NDArray[np.int64]  #: first sample of each frame
    frame_stat: NDArray[np.float32]  #: largest peak/noise over the kept lags of each frame
    samples_seen: int

    def to_dict(self) -> dict[str, Any]:
        return {
            "detections": [d.to_dict() for d in self.detections],
            "threshold": self.threshold,
            "rate_hz": self.rate,
            "frame": self.frame,
            "hop": self.hop,
            "samples_seen": self.samples_seen,
        }

    def plot(self, ax: Any = None) -> Any:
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
        ax.legend(loc="upper right")
        return ax


def _next_pow2(n: int) -> int:
    return 1 << max(0, (n - 1).bit_length())


class DetectAccumulator:
    """Finds every burst of ``reference`` in a stream, once, at its exact sample.

    The stream is correlated in frames of ``frame`` samples (default the power of two at least
    4 x the reference length, and at least 4096) starting every hop = frame - len + 1 samples, the reference
    zero-padded to the frame. The correlation of a frame at lags 0 .. hop-1 involves only
    samples inside the frame, and those lags of consecutive frames tile the stream: every burst
    start falls at a kept lag of exactly one frame, whole, whatever its offset. A kept lag whose
    peak/noise exceeds ``threshold`` is a candidate; candidates less than the reference length
    apart belong to one burst, reported once at its largest statistic (the first on ties).

    ``noise``, ``noise_lo`` and ``noise_hi`` choose the noise estimate of each frame as
    :class:`kvaro.spectral.CorrDetector` does ("mean", "median", "min", "max" over the lags
    noise_lo .. noise_hi of the frame's correlation; by default the whole frame).

    ``dwell`` > 1 integrates that many back-to-back repetitions of the reference, ``period``
    samples apart (default its length), coherently: it correlates with the repeated reference.

    After the last chunk, :meth:`result` also searches the trailing partial frame (zero-padded)
    for bursts that lie wholly inside the samples seen.
    """

    def __init__(
        self,
        reference: Any,
        threshold: float,
        dwell: int = 1,
        noise: str = "mean",
        rate: float = 1.0,
        frame: int | None = None,
        period: int | None = None,
        noise_lo: int = 0,
        noise_hi: int | None = None,
    ) -> None:
        ref = as_samples(reference, "reference")
        if ref.shape[0] == 0:
            raise ValueError("reference is empty")
        dwell = int(dwell)
        if dwell < 1:
            raise ValueError(f"dwell must be >= 1, got {dwell}")
        period = ref.shape[0] if period is None else int(period)
        if period < 1:
            raise ValueError(f"period must be >= 1, got {period}")
        length = (dwell - 1) * period + ref.shape[0]
        tiled = np.zeros(length, np.complex64)
        for d in range(dwell):
            tiled[d * period : d * period + ref.shape[0]] += ref
        frame = max(_next_pow2(4 * length), 4096) if frame is None else int(frame)
        if frame <= length:
            raise ValueError(f"frame must exceed the reference length {length}, got {frame}")
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        self.length, self.frame, self.hop = length, frame, frame - length + 1
        self.threshold, self.rate = float(threshold), float(rate)
        self._config_ = {
            "length": length,
            "frame": frame,
            "threshold": self.threshold,
            "noise": noise,
            "noise_lo": int(noise_lo),
            "noise_hi": -1 if noise_hi is None else int(noise_hi),
            "rate": self.rate,
            "ref": hashlib.sha256(tiled.tobytes()).hexdigest(),
        }
        padded = np.zeros(frame, np.complex64)
        padded[:length] = tiled
        kwargs: dict[str, Any] = {"noise_lo": int(noise_lo), "noise_mode": noise, "threshold": 0.0}
        if noise_hi is not None:
            kwargs["noise_hi"] = int(noise_hi)
        self._det = spectral.CorrDetector(padded, 1, **kwargs)
        self._buf = np.empty(0, np.complex64)
        self._back = 0  # samples of _buf before the next frame start
        self._start = 0  # absolute index of the next frame start
        self.samples_seen = 0
        self._pending: list[Any] | None = None  # [sample, stat, peak, noise, last candidate]
        self._found: list[Detection] = []
        self._starts: list[int] = []
        self._stats: list[float] = []

    def _frame(
        self, x: CF32, start: int, kept: int, pending: list[Any] | None, out: list[Detection]
    ) -> tuple[list[Any] | None, float]:
        """Correlate one whole frame; fold its candidates among lags < kept into the pending
        burst; return the new pending burst and the frame's largest statistic."""
        ((_, _, noise, _),) = self._det.push(x)
        c = self._det.last_corr
        assert c is not None
        return self._candidates(c[:kept], noise, start, pending, out)

    def _padded_noise(self, c: CF32) -> float:
        """The noise estimate of a stream shorter than one frame: the frame's chosen estimate
        over the lags of its noise range that the data fill (the zeros after the data would
        lower it and so raise every statistic)."""
        lo, hi = self._det.noise_lo, min(self._det.noise_hi, c.shape[0] - 1)
        mag = np.sqrt(c.real * c.real + c.imag * c.imag)[min(lo, hi) : hi + 1]
        mode = self._config_["noise"]
        if mode == "median":
            return float(np.sort(mag)[mag.shape[0] // 2])
        if mode == "min":
            return float(np.min(mag))
        if mode == "max":
            return float(np.max(mag))
        return float(np.mean(mag))

    def _candidates(
        self, c: CF32, noise: float, start: int, pending: list[Any] | None, out: list[Detection]
    ) -> tuple[list[Any] | None, float]:
        """Fold the lags of ``c`` (lag 0 at sample ``start``) that pass the threshold into the
        pending burst."""
        mag = np.sqrt(c.real * c.real + c.imag * c.imag)  # as the detector forms magnitudes
        stat = mag / np.float32(noise) if noise > 0 else np.zeros_like(mag)
        best = float(stat.max()) if stat.size else 0.0
        passing = [
            (start + lag, float(stat[lag]), float(mag[lag]), float(noise))
            for lag in np.flatnonzero(stat > self.threshold).tolist()
        ]
        return self._group(passing, pending, out), best

    def _group(
        self, candidates: Sequence[tuple[int, float, float, float]], pending: list[Any] | None, out: list[Detection]
    ) -> list[Any] | None:
        """Fold candidates (sample, stat, peak, noise), in stream order, into bursts: one less
        than the reference length after the previous candidate joins its burst."""
        for pos, s, peak, noise in candidates:
            if pending is not None and pos - pending[4] < self.length:
                if s > pending[1]:
                    pending[:4] = [pos, s, peak, noise]
                pending[4] = pos
            else:
                if pending is not None:
                    out.append(self._detection(pending))
                pending = [pos, s, peak, noise, pos]
        return pending

    def _detection(self, p: list[Any]) -> Detection:
        return Detection(sample=int(p[0]), time=p[0] / self.rate, stat=p[1], peak=p[2], noise=p[3])

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        buf = np.concatenate([self._buf, x]) if self._buf.shape[0] else x
        n, hop = self.frame, self.hop
        i = self._back
        while buf.shape[0] - i >= n:
            self._pending, best = self._frame(buf[i : i + n], self._start, hop, self._pending, self._found)
            self._starts.append(self._start)
            self._stats.append(best)
            self._start += hop
            i += hop
            if self._pending is not None and self._start - self._pending[4] >= self.length:
                self._found.append(self._detection(self._pending))  # no later candidate can join it
                self._pending = None
        keep = max(0, i - n)  # up to a frame of history before the next frame start, for the last frame
        self._buf, self._back = buf[keep:].copy(), i - keep

    def result(self) -> DetectResult:
        found = list(self._found)
        pending = None if self._pending is None else list(self._pending)
        starts, stats = list(self._starts), list(self._stats)
        tail = self._buf.shape[0] - self._back
        if tail >= self.length:
            # Bursts that start after the last whole frame's kept lags and end inside the data: the
            # frame that ends with the data (zero-padded only when the stream is shorter than it).
            frame = np.zeros(self.frame, np.complex64)
            have = min(self._buf.shape[0], self.frame)
            frame[:have] = self._buf[self._buf.shape[0] - have :]
            begin = self.samples_seen - have
            lo = self._start - begin
            ((_, _, noise, _),) = self._det.push(frame)
            c = self._det.last_corr
            assert c is not None
            if have < self.frame:
                noise = self._padded_noise(c[: have - self.length + 1])
            pending, best = self._candidates(c[lo : have - self.length + 1], noise, self._start, pending, found)
            starts.append(self._start)
            stats.append(best)
        if pending is not None:
            found.append(self._detection(pending))
        return DetectResult(
            detections=found,
            threshold=self.threshold,
            rate=self.rate,
            frame=self.frame,
            hop=self.hop,
            frame_starts=np.array(starts, np.int64),
            frame_stat=np.array(stats, np.float32),
            samples_seen=self.samples_seen,
        )

    def get_state(self) -> bytes:
        # Between frames the core detector holds nothing: each frame is pushed whole and dumped.
        fields = {
            "seen": self.samples_seen,
            "start": self._start,
            "back": self._back,
            "pending": self._pending,
            "found": [[d.sample, d.stat, d.peak, d.noise] for d in self._found],
        }
        blobs = [
            _samples_blob(self._buf),
            np.array(self._starts, np.int64).tobytes(),
            np.array(self._stats, np.float32).tobytes(),
        ]
        return _pack_state("detect", self._config_, fields, blobs)

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "detect", self._config_)
        if len(blobs) != 3:
            raise ValueError("state does not match this accumulator")
        self.samples_seen, self._start, self._back = int(fields["seen"]), int(fields["start"]), int(fields["back"])
        self._pending = fields["pending"]
        self._found = [self._detection(p + [p[0]]) for p in fields["found"]]
        self._buf = _blob_samples(blobs[0])
        self._starts = np.frombuffer(blobs[1], np.int64).tolist()
        self._stats = np.frombuffer(blobs[2], np.float32).tolist()


def detect(
    source: Source,
    reference: Any,
    threshold: float,
    dwell: int = 1,
    noise: str = "mean",
    rate: float | None = None,
    frame: int | None = None,
    period: int | None = None,
    noise_lo: int = 0,
    noise_hi: int | None = None,
    progress: bool = False,
) -> DetectResult:
    """Every burst of ``reference`` in a source whose peak/noise exceeds ``threshold``
    (see :class:`DetectAccumulator`).

    There is no ``workers`` here, unlike :func:`spectrum`: the search runs frame by frame, each
    frame a short native call between numpy steps, and threads handing the interpreter lock to
    each other that often run slower together than one alone. :func:`kvaro.parallel.detect`
    measures one recording in parts on processes, with the detections of one pass.
    """
    rate_, _, total = _describe(source, rate, None)
    acc = DetectAccumulator(reference, threshold, dwell, noise, rate_, frame, period, noise_lo, noise_hi)
    _drive(acc, source, progress, total, "detect")
    return acc.result()


# -- spectrogram ------------------------------------------------------------------------------


@dataclass
class Spectrogram:
    """Power spectra of successive stretches of a stream: row r averages the frames
    r*frames_per_row .. (r+1)*frames_per_row - 1 (the last row may hold fewer)."""

    times: F64  #: centre of each row's span, seconds from the first sample
    freqs: F64  #: absolute frequency of each bin, Hz
    db: NDArray[np.float32]  #: level, dBFS, shape (rows, nfft)
    frames: NDArray[np.int64]  #: frames averaged in each row
    frames_per_row: int
    nfft: int
    hop: int
    rate: float
    center: float | None
    samples_seen: int

    def to_dict(self) -> dict[str, Any]:
        return {
            "time_s": self.times.tolist(),
            "freq_hz": self.freqs.tolist(),
            "level_dbfs": self.db.tolist(),
            "frames": self.frames.tolist(),
            "frames_per_row": self.frames_per_row,
            "nfft": self.nfft,
            "hop": self.hop,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "samples_seen": self.samples_seen,
        }

    def plot(self, ax: Any = None) -> Any:
        ax = _matplotlib_axes(ax)
        scale, unit = _freq_unit(self.freqs)
        if self.db.shape[0]:
            half_bin = (self.freqs[1] - self.freqs[0]) / 2 if self.nfft > 1 else 0.5
            t_end = self.times[-1] + (self.times[-1] - self.times[0]) / max(1, self.db.shape[0] - 1)
            extent = ((self.freqs[0] - half_bin) / scale, (self.freqs[-1] + half_bin) / scale, t_end, self.times[0])
            image = ax.imshow(self.db, aspect="auto", extent=extent, interpolation="nearest", cmap="viridis")
            ax.figure.colorbar(image, ax=ax, label="level (dBFS)")
        ax.set_xlabel(f"frequency ({unit})")
        ax.set_ylabel("time (s)")
        ax.set_title(f"spectrogram: {self.db.shape[0]} rows of {self.frames_per_row} frames")
        return ax


class SpectrogramAccumulator:
    """Frames of ``nfft`` samples every ``hop`` samples, each windowed and transformed by a
    :class:`kvaro.spectral.PSD`; rows average ``frames_per_row`` consecutive frames. The row
    length starts at one frame and doubles (neighbouring rows merged) whenever there would be
    more than ``max_rows`` rows, so memory stays bounded and a long recording ends with between
    max_rows/2 and max_rows rows, each over the same number of frames."""

    def __init__(
        self,
        nfft: int = 1024,
        hop: int | None = None,
        window: str = "hann",
        max_rows: int = 512,
        rate: float = 1.0,
        center: float | None = None,
        full_scale: float = 1.0,
        beta: float = 8.0,
    ) -> None:
        nfft = int(nfft)
        if nfft < 2 or nfft & (nfft - 1):
            raise ValueError(f"nfft must be a power of two >= 2 (the transform length of the PSD), got {nfft}")
        hop = nfft // 2 if hop is None else int(hop)
        if hop < 1:
            raise ValueError(f"hop must be >= 1, got {hop}")
        if int(max_rows) < 1:
            raise ValueError(f"max_rows must be >= 1, got {max_rows}")
        if not rate > 0 or not full_scale > 0:
            raise ValueError("rate and full_scale must be > 0")
        _window(window, 2, beta)
        self.nfft, self.hop, self.window, self.max_rows = nfft, hop, window, int(max_rows)
        self.rate, self.center, self.full_scale, self.beta = float(rate), center, float(full_scale), float(beta)
        self._psd = spectral.PSD(n=nfft, fs=self.rate, window=window, beta=beta)
        self.frames_per_row = 1
        self._rows: list[F64] = []  # power sums (P / S1**2) of the finished rows
        self._sum = np.zeros(nfft)  # of the row being filled
        self._count = 0
        self._buf = np.empty(0, np.complex64)
        self._back = 0
        self.frames = 0
        self.samples_seen = 0

    def _config(self) -> dict[str, Any]:
        return {
            "nfft": self.nfft,
            "hop": self.hop,
            "window": self.window,
            "max_rows": self.max_rows,
            "rate": self.rate,
            "full_scale": self.full_scale,
            "beta": self.beta,
        }

    def _fold(self, frame: CF32) -> None:
        self._psd.reset()
        self._psd.accumulate(frame)
        p = self._psd.power_twosided()
        assert p is not None
        self._sum += p
        self._count += 1
        self.frames += 1
        if self._count == self.frames_per_row:
            self._rows.append(self._sum)
            self._sum, self._count = np.zeros(self.nfft), 0
            if len(self._rows) >= self.max_rows:  # the next frame would open one row too many
                merged = [self._rows[i] + self._rows[i + 1] for i in range(0, len(self._rows) - 1, 2)]
                if len(self._rows) % 2:
                    self._sum, self._count = self._rows[-1], self.frames_per_row
                self._rows = merged
                self.frames_per_row *= 2

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        buf = np.concatenate([self._buf, x]) if self._buf.shape[0] else x
        i = self._back
        while buf.shape[0] - i >= self.nfft:
            self._fold(buf[i : i + self.nfft])
            i += self.hop
        keep = min(i, buf.shape[0])
        self._buf, self._back = buf[keep:].copy(), i - keep

    def result(self) -> Spectrogram:
        rows = list(self._rows)
        counts = [self.frames_per_row] * len(rows)
        if self._count:
            rows.append(self._sum)
            counts.append(self._count)
        c = np.array(counts, np.int64)
        power = np.array(rows).reshape(len(rows), self.nfft) / np.maximum(c, 1)[:, None]
        db = (10.0 * np.log10(np.maximum(power / self.full_scale**2, 1e-20))).astype(np.float32)
        first = np.arange(len(rows), dtype=np.float64) * self.frames_per_row * self.hop
        last_end = first + (c - 1) * self.hop + self.nfft
        k = np.arange(self.nfft, dtype=np.float64)
        freqs = (k - self.nfft // 2) * (self.rate / self.nfft) + (0.0 if self.center is None else float(self.center))
        return Spectrogram(
            times=(first + last_end) / 2 / self.rate,
            freqs=freqs,
            db=db,
            frames=c,
            frames_per_row=self.frames_per_row,
            nfft=self.nfft,
            hop=self.hop,
            rate=self.rate,
            center=self.center,
            samples_seen=self.samples_seen,
        )

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "frames": self.frames,
            "per_row": self.frames_per_row,
            "count": self._count,
            "back": self._back,
            "rows": len(self._rows),
        }
        rows = np.array(self._rows, np.float64).tobytes()
        return _pack_state("spectrogram", self._config(), fields, [rows, self._sum.tobytes(), _samples_blob(self._buf)])

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "spectrogram", self._config())
        if len(blobs) != 3:
            raise ValueError("state does not match this accumulator")
        rows = np.frombuffer(blobs[0], np.float64).reshape(int(fields["rows"]), self.nfft)
        self._rows = [r.copy() for r in rows]
        self._sum = np.frombuffer(blobs[1], np.float64).copy()
        self._buf = _blob_samples(blobs[2])
        self.samples_seen, self.frames = int(fields["seen"]), int(fields["frames"])
        self.frames_per_row, self._count, self._back = int(fields["per_row"]), int(fields["count"]), int(fields["back"])


def spectrogram(
    source: Source,
    nfft: int = 1024,
    hop: int | None = None,
    window: str = "hann",
    max_rows: int = 512,
    rate: float | None = None,
    center: float | None = None,
    full_scale: float = 1.0,
    beta: float = 8.0,
    progress: bool = False,
) -> Spectrogram:
    """Spectrogram of a source (see :class:`SpectrogramAccumulator`); ``hop`` defaults to nfft/2.

    No ``workers``, for the reason :func:`detect` gives (one short native call per frame);
    :func:`kvaro.parallel.spectrogram` measures one recording in parts on processes.
    """
    rate_, center_, total = _describe(source, rate, center)
    acc = SpectrogramAccumulator(nfft, hop, window, max_rows, rate_, center_, full_scale, beta)
    _drive(acc, source, progress, total, "spectrogram")
    return acc.result()


# -- error rates ------------------------------------------------------------------------------

_MODULATIONS = {"bpsk": 2, "qpsk": 4, "8psk": 8}


def _order(modulation: str | int) -> tuple[str, int]:
    if isinstance(modulation, str):
        key = modulation.lower()
        if key in _MODULATIONS:
            return key, _MODULATIONS[key]
    elif modulation in (2, 4, 8):
        m = int(modulation)
        return {2: "bpsk", 4: "qpsk", 8: "8psk"}[m], m
    raise ValueError(f'modulation must be "bpsk", "qpsk" or "8psk" (or m = 2, 4, 8), got {modulation!r}')


@dataclass
class Rate:
    """An error rate with its confidence interval (see :class:`kvaro.ber.BerInterval`)."""

    p_hat: float
    lo: float
    hi: float
    errors: int
    count: int

    def to_dict(self) -> dict[str, Any]:
        return {
            "p_hat": jsonable(self.p_hat),
            "lo": jsonable(self.lo),
            "hi": jsonable(self.hi),
            "errors": self.errors,
            "count": self.count,
        }


@dataclass
class BerResult:
    """Symbol and bit error rates of a run, with the alignment that scored it.

    ``esn0_db`` is measured from the aligned symbols against the truth (data-aided: the complex
    gain onto the reference points, and the power of what is left). ``ser_theory`` and
    ``ber_theory`` are coherent m-PSK at that Es/N0; ``implementation_loss_db`` is the measured
    Es/N0 minus the Es/N0 at which theory gives the measured SER (None without errors).

    A result combined from several parts (:meth:`BerAccumulator.result` with ``extra=``) has
    the summed counts and the intervals of those sums; Es/N0, theory and loss are recomputed
    from the summed quantities; ``aligned`` holds when every part was aligned, and
    ``align_margin_db`` is the smallest margin of the parts. ``lag`` and ``phase`` are those of
    the accumulator whose result it is; ``alignments`` counts the distinct (lag, phase) pairs
    that scored the parts (1 when the parts took one alignment).
    """

    modulation: str
    m: int
    aligned: bool  #: the marker was detected; without it nothing is scored
    lag: int  #: rx symbol i carries truth symbol i + lag
    phase: float  #: carrier rotation removed before the decisions, radians
    align_margin_db: float
    symbols_seen: int
    symbols: int  #: symbols scored
    skipped: int  #: seen but not scored: the marker, truth out of range, or after the stop
    ser: Rate
    ber: Rate
    conf: float
    esn0_db: float | None
    ser_theory: float | None
    ber_theory: float | None
    implementation_loss_db: float | None
    enough: bool  #: target_errors symbol errors counted
    stopped: bool  #: scoring stopped once enough (stop=True)
    alignments: int = 1  #: distinct alignments among the parts combined

    def to_dict(self) -> dict[str, Any]:
        return {
            "modulation": self.modulation,
            "m": self.m,
            "aligned": self.aligned,
            "lag": self.lag,
            "phase_rad": self.phase,
            "align_margin_db": jsonable(self.align_margin_db),
            "alignments": self.alignments,
            "symbols_seen": self.symbols_seen,
            "symbols": self.symbols,
            "skipped": self.skipped,
            "ser": self.ser.to_dict(),
            "ber": self.ber.to_dict(),
            "conf": self.conf,
            "esn0_db": None if self.esn0_db is None else jsonable(self.esn0_db),
            "ser_theory": self.ser_theory,
            "ber_theory": self.ber_theory,
            "implementation_loss_db": self.implementation_loss_db,
            "enough": self.enough,
            "stopped": self.stopped,
        }

    def plot(self, ax: Any = None) -> Any:
        ax = plot_error_rates(ax, self.m, self.esn0_db, [("SER", self.ser), ("BER", self.ber)], self.conf)
        ax.set_title(f"{self.modulation.upper()}: {self.symbols} symbols scored")
        return ax


def plot_error_rates(
    ax: Any, m: int, esn0_db: float | None, rates: Sequence[tuple[str, Rate]], conf: float, where: str = "measured"
) -> Any:
    """Coherent m-PSK SER and BER theory over Es/N0, and measured rates with their interval bars
    at ``esn0_db`` (the Es/N0 the measurement was taken at; ``where`` says how it is known)."""
    from . import ber as _ber

    ax = _matplotlib_axes(ax)
    known = esn0_db is not None and math.isfinite(esn0_db)
    centre = float(esn0_db) if esn0_db is not None and known else 8.0
    grid = np.linspace(min(0.0, centre - 6.0), centre + 5.0, 200)
    colours = {"SER": "tab:blue", "BER": "tab:orange"}
    for name, theory in (("SER", _ber.ber_theory_ser), ("BER", _ber.ber_theory_ber)):
        ax.semilogy(
            grid,
            [theory(m, 10 ** (g / 10)) for g in grid],
            lw=1,
            color=colours[name],
            label=f"{name} theory, coherent {m}-PSK",
        )
    lows = []
    for name, rate in rates:
        if known and rate.count and rate.errors:
            p = min(rate.p_hat, 1.0)
            lo, hi = min(rate.lo, p), min(rate.hi, 1.0)
            lows.append(lo)
            ax.errorbar(
                [centre],
                [p],
                yerr=[[p - lo], [hi - p]],
                fmt="o",
                capsize=4,
                color=colours.get(name, "k"),
                label=f"{name} measured, {100 * conf:g}% interval",
            )
    ax.set_ylim(max(min(lows, default=1e-6) / 100, 1e-12), 1.0)
    ax.set_xlabel(f"Es/N0 (dB; measured point at the {where} Es/N0)")
    ax.set_ylabel("error rate")
    ax.legend(loc="lower left")
    ax.grid(True, which="both", alpha=0.3)
    return ax


class _Truth:
    """Truth symbols by absolute index: an array, or a PRBS read forwards."""

    def __init__(self, truth: str | Any, m: int) -> None:
        self.m = m
        self.array: NDArray[np.uint8] | None = None
        self.gen: Any | None = None
        if isinstance(truth, str):
            from . import prbs

            self.gen = prbs.Prbs(truth)
            self.name = truth
            self.length: int | None = None
            self._next = 0
        else:
            t = np.asarray(truth)
            if t.ndim != 1 or t.dtype.kind not in "iu" or t.size == 0:
                raise TypeError("truth must be a PRBS name or a non-empty 1-D integer array of symbol indices")
            if t.min() < 0 or t.max() >= m:
                raise ValueError(f"truth symbol indices must lie in 0 .. {m - 1}")
            self.array = t.astype(np.uint8)
            self.name = "array:" + hashlib.sha256(self.array.tobytes()).hexdigest()
            self.length = int(t.size)

    def get(self, lo: int, hi: int) -> NDArray[np.uint8]:
        """Symbols lo .. hi-1; a PRBS is read forwards only (lo at or after the last hi)."""
        if self.array is not None:
            return self.array[lo:hi]
        assert self.gen is not None
        if lo > self._next:
            self.gen.skip((lo - self._next) * _bits(self.m))
        elif lo < self._next:
            raise ValueError("internal: a PRBS truth is read forwards only")
        self._next = hi
        out: NDArray[np.uint8] = self.gen.symbols(self.m, hi - lo)
        return out

    def get_state(self) -> bytes:
        return b"" if self.gen is None else self._next.to_bytes(16, "little") + self.gen.get_state()

    def set_state(self, b: bytes) -> None:
        if self.gen is not None:
            self._next = int.from_bytes(b[:16], "little")
            self.gen.set_state(b[16:])


def _bits(m: int) -> int:
    return {2: 1, 4: 2, 8: 3}[m]


_STOPPED_RUN = (
    "a run with stop=True ends on its own error count and cannot be combined with other parts: build "
    "the parts with stop=False"
)
_GUARD = 256  # symbols in front of each scored window: a meter never aligned skips truth 0 .. 255


@dataclass(frozen=True)
class BerAlignment:
    """Where a stream sits against its truth: rx symbol i carries truth symbol i + lag, rotated
    by ``phase`` radians, as a marker detection found it (``ok``) with ``margin_db`` to spare.
    The :attr:`BerAccumulator.alignment` of the run over the part of a recording that holds the
    marker; the runs over later parts take it (``alignment=``) instead of a marker of their own."""

    ok: bool
    lag: int
    phase: float
    margin_db: float


@dataclass(frozen=True)
class BerPartial:
    """What one :class:`BerAccumulator` counted (:meth:`BerAccumulator.partials`), to combine with
    the run over another part of the same recording (:meth:`BerAccumulator.result`, ``extra=``).

    ``plan`` is what must agree for counts to add (modulation, truth, marker, target_errors,
    conf); the counts and ``sums`` (re and im of sum rx conj(ref), sum |rx|^2, symbols: what
    Es/N0 is formed from) add; ``alignment`` is the part's own."""

    plan: tuple[tuple[str, Any], ...]
    alignment: BerAlignment
    symbols_seen: int
    skipped: int
    errors: int
    symbols: int
    bit_errors: int
    bits: int
    sums: tuple[float, float, float, int]


class BerAccumulator:
    """Scores symbol-rate samples (one complex value per symbol) against a known truth.

    The truth is an array of symbol indices or a PRBS name ("PRBS-7" ... "PRBS-31", mapped to
    symbols with the meter's Gray code, see :mod:`kvaro.prbs`). The first t0 + n_marker +
    lag_span symbols are aligned with :meth:`kvaro.ber.BerMeter.align` on the marker
    truth[t0 : t0 + n_marker] (t0 defaults to lag_span, so the received stream may start up to
    lag_span symbols before or after the truth); the marker symbols are not scored. The
    stream is then scored in blocks of ``block`` symbols with the rotation found removed, by a
    :class:`kvaro.ber.BerMeter` fed the matching stretch of truth. With ``stop=True``
    scoring ends at the first block after which the meter has counted ``target_errors``
    symbol errors.

    Parts of one recording: the run over the part that holds the marker (from symbol 0) finds
    the :attr:`alignment`; a run over a later part is built with ``start`` (the recording index
    of its first symbol) and that ``alignment``, and scores its symbols exactly as one pass
    would. The first run's ``result(extra=[p for r in others for p in r.partials()])`` then has
    the counts and intervals of one pass over the whole (see :class:`BerResult`).
    """

    def __init__(
        self,
        truth: str | Any,
        modulation: str | int = "qpsk",
        target_errors: int = 200,
        conf: float = 0.99,
        n_marker: int = 256,
        t0: int | None = None,
        lag_span: int = 200,
        pfa: float = 1e-6,
        stop: bool = False,
        block: int = 4096,
        start: int = 0,
        alignment: BerAlignment | None = None,
    ) -> None:
        from . import ber as _ber

        self.modulation, self.m = _order(modulation)
        self._truth = _Truth(truth, self.m)
        self.n_marker, self.lag_span = int(n_marker), int(lag_span)
        self.t0 = self.lag_span if t0 is None else int(t0)
        if self.n_marker < 8 or self.lag_span < 1 or self.t0 < 0 or int(block) < 1:
            raise ValueError("n_marker must be >= 8, lag_span and block >= 1, t0 >= 0")
        if self._truth.length is not None and self.t0 + self.n_marker > self._truth.length:
            raise ValueError(
                f"the marker truth[{self.t0}:{self.t0 + self.n_marker}] does not fit in "
                f"{self._truth.length} truth symbols"
            )
        self.pfa, self.stop, self.block = float(pfa), bool(stop), int(block)
        self.target_errors, self.conf = int(target_errors), float(conf)
        self._meter = _ber.BerMeter(m=self.m, target_errors=self.target_errors, conf=self.conf)
        self._need = self.t0 + self.n_marker + self.lag_span
        self._stage = "align"  # then "score", "failed" or "stopped"
        self._align: dict[str, Any] = {"lag": 0, "phase": 0.0, "margin_db": -math.inf, "ok": False}
        self._buf = np.empty(0, np.complex64)
        self._pos = 0  # absolute index of _buf[0]
        self._sums = [0.0, 0.0, 0.0, 0]  # re, im of sum rx*conj(ref); sum |rx|^2; symbols
        self._skipped = 0
        self.samples_seen = 0
        self.start = int(start)
        if self.start < 0:
            raise ValueError(f"start must be >= 0, got {start}")
        if alignment is not None:
            if not isinstance(alignment, BerAlignment):
                raise TypeError("alignment must be a BerAlignment (the .alignment of another BerAccumulator)")
            self._align = {
                "lag": int(alignment.lag),
                "phase": float(alignment.phase),
                "margin_db": float(alignment.margin_db),
                "ok": bool(alignment.ok),
            }
            self._stage = "score" if alignment.ok else "failed"
        elif self.start:
            raise ValueError(
                f"a run that starts at symbol {self.start} does not see the marker at the start of the "
                "recording: pass alignment=, the .alignment of the run over the part that holds it"
            )
        self._pos = self.start

    def _config(self) -> dict[str, Any]:
        return {
            "m": self.m,
            "truth": self._truth.name,
            "n_marker": self.n_marker,
            "t0": self.t0,
            "lag_span": self.lag_span,
            "pfa": self.pfa,
            "stop": self.stop,
            "block": self.block,
            "target_errors": self.target_errors,
            "conf": self.conf,
        }

    @property
    def done(self) -> bool:
        """True once nothing more will be scored (alignment failed, or stopped when enough)."""
        return self._stage in ("failed", "stopped")

    @property
    def alignment(self) -> BerAlignment | None:
        """The alignment that scores this run: found on the marker, or passed in; None while the
        run has not seen enough symbols to detect the marker."""
        if self._stage == "align":
            return None
        a = self._align
        return BerAlignment(bool(a["ok"]), int(a["lag"]), float(a["phase"]), float(a["margin_db"]))

    def _plan(self) -> tuple[tuple[str, Any], ...]:
        return (
            ("m", self.m),
            ("truth", self._truth.name),
            ("n_marker", self.n_marker),
            ("t0", self.t0),
            ("target_errors", self.target_errors),
            ("conf", self.conf),
        )

    def _run_align(self) -> None:
        from . import ber as _ber

        head = self._buf[: self._need]
        aligner = _ber.BerMeter(m=self.m)
        aligner.set_truth(self._truth_head())
        ok = aligner.align(head, t0=self.t0, n_marker=self.n_marker, period=0, lag_span=self.lag_span, pfa=self.pfa)
        self._align = {
            "lag": int(aligner.lag),
            "phase": float(aligner.phase),
            "margin_db": float(aligner.align_margin_db),
            "ok": bool(ok),
        }
        self._stage = "score" if ok else "failed"

    def _truth_head(self) -> NDArray[np.uint8]:
        if self._truth.array is not None:
            return self._truth.array
        from . import prbs

        return prbs.symbols(self._truth.name, self.m, self.t0 + self.n_marker)

    def _ranges(self, i0: int, i1: int) -> list[tuple[int, int]]:
        """rx index ranges within [i0, i1) whose truth index lies in the truth and outside the marker."""
        lag = self._align["lag"]
        lo, hi = max(i0, -lag), i1 if self._truth.length is None else min(i1, self._truth.length - lag)
        if lo >= hi:
            return []
        m0, m1 = self.t0 - lag, self.t0 + self.n_marker - lag  # the marker, in rx indices
        return [(a, b) for a, b in ((lo, min(hi, m0)), (max(lo, m1), hi)) if a < b]

    def _score(self, meter: Any, truth: _Truth, rx: CF32, i0: int, sums: list[Any]) -> int:
        """Score rx (absolute indices from i0) with ``meter``; return the symbols scored."""
        lag, phase = self._align["lag"], self._align["phase"]
        theta0 = math.pi / 4 if self.m == 4 else 0.0
        conj_points = np.exp(-1j * (2 * np.pi / self.m * np.arange(self.m) + theta0))
        rot = np.complex64(complex(math.cos(phase), -math.sin(phase)))
        scored = 0
        for a, b in self._ranges(i0, i0 + rx.shape[0]):
            seg = rx[a - i0 : b - i0] * rot
            t = truth.get(a + lag, b + lag)
            ext_truth = np.zeros(_GUARD + t.shape[0], np.uint8)
            ext_truth[_GUARD:] = t
            ext_rx = np.zeros(_GUARD + seg.shape[0], np.complex64)
            ext_rx[_GUARD:] = seg
            meter.set_truth(ext_truth)
            scored += meter.score(ext_rx, _GUARD, _GUARD + seg.shape[0])
            wide = seg.astype(np.complex128)
            xr = np.sum(wide * conj_points[t])
            sums[0] += float(xr.real)
            sums[1] += float(xr.imag)
            sums[2] += float(np.sum(wide.real**2 + wide.imag**2))
            sums[3] += seg.shape[0]
        return scored

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        if self.done:
            self._skipped += x.shape[0]
            return
        self._buf = np.concatenate([self._buf, x]) if self._buf.shape[0] else x.copy()
        if self._stage == "align":
            if self._buf.shape[0] < self._need:
                return
            self._run_align()
            if self.done:
                self._skipped += self._buf.shape[0]
                self._buf = np.empty(0, np.complex64)
                return
        i = 0
        while self._buf.shape[0] - i >= self.block:
            i0 = self._pos + i
            scored = self._score(self._meter, self._truth, self._buf[i : i + self.block], i0, self._sums)
            self._skipped += self.block - scored
            i += self.block
            if self.stop and self._meter.enough:
                self._stage = "stopped"
                self._skipped += self._buf.shape[0] - i
                i = self._buf.shape[0]
                break
        self._buf, self._pos = self._buf[i:].copy(), self._pos + i

    def _tally(self) -> BerPartial:
        """The counts so far, the partial last block included."""
        from . import ber as _ber

        meter, sums, skipped = self._meter, list(self._sums), self._skipped
        tail = self._buf.shape[0]
        if self._stage == "score" and tail:
            # The partial last block, scored on copies so that the accumulation can go on.
            meter = _ber.BerMeter(m=self.m, target_errors=self.target_errors, conf=self.conf)
            meter.set_state(self._meter.get_state())
            truth = _Truth(self._truth.array if self._truth.array is not None else self._truth.name, self.m)
            truth.set_state(self._truth.get_state())
            skipped += tail - self._score(meter, truth, self._buf, self._pos, sums)
        elif self._stage == "align":
            skipped += tail  # too short to align
        a = self._align
        return BerPartial(
            self._plan(),
            BerAlignment(bool(a["ok"]), int(a["lag"]), float(a["phase"]), float(a["margin_db"])),
            self.samples_seen,
            skipped,
            int(meter.errors),
            int(meter.symbols),
            int(meter.bit_errors),
            int(meter.bits),
            (float(sums[0]), float(sums[1]), float(sums[2]), int(sums[3])),
        )

    def partials(self) -> list[BerPartial]:
        """What this run counted, for the :meth:`result` (``extra=``) of the run over another part
        of the recording. A run with ``stop=True`` has none to give: it ends on its own count,
        which no part of a recording can know for the whole (build the parts with stop=False)."""
        if self.stop:
            raise ValueError(_STOPPED_RUN)
        return [self._tally()]

    def _combine(self, parts: list[BerPartial]) -> BerPartial:
        """Counts and sums added, in part order."""
        plan = parts[0].plan
        for p in parts[1:]:
            if not isinstance(p, BerPartial):
                raise TypeError("extra must hold BerPartial records (from BerAccumulator.partials())")
            if p.plan != plan:
                diff = ", ".join(
                    f"{k} {v!r} here, {dict(p.plan).get(k)!r} there" for k, v in plan if dict(p.plan).get(k) != v
                )
                raise ValueError(f"cannot combine runs measured differently: {diff}")

        def total(name: str) -> int:
            return sum(int(getattr(p, name)) for p in parts)

        sums = [0.0, 0.0, 0.0, 0]
        for p in parts:
            for k in range(4):
                sums[k] += p.sums[k]
        return BerPartial(
            plan,
            parts[0].alignment,
            total("symbols_seen"),
            total("skipped"),
            total("errors"),
            total("symbols"),
            total("bit_errors"),
            total("bits"),
            (sums[0], sums[1], sums[2], int(sums[3])),
        )

    def result(self, extra: Sequence[BerPartial] = ()) -> BerResult:
        """The rates so far. ``extra`` adds the :meth:`partials` of runs over other parts of the
        same recording, measured alike (the same modulation, truth, marker, target_errors and
        conf; ValueError otherwise): counts add, rates and intervals come from the sums, never
        from averaged rates; Es/N0 comes from the summed sums (equal to one pass up to the
        rounding of float64 sums cut at other places)."""
        from . import ber as _ber

        own = self._tally()
        if extra and self.stop:
            raise ValueError(_STOPPED_RUN)
        parts = [own] + list(extra)
        t = self._combine(parts) if extra else own
        ser, bit = self._meter.interval(t.errors, t.symbols), self._meter.interval(t.bit_errors, t.bits)
        esn0_db = ser_th = ber_th = loss = None
        if t.sums[3]:
            n = t.sums[3]
            gain2 = (t.sums[0] / n) ** 2 + (t.sums[1] / n) ** 2
            noise = t.sums[2] / n - gain2
            if noise > 0 and gain2 > 0:
                esn0 = gain2 / noise
                esn0_db = 10 * math.log10(esn0)
                ser_th, ber_th = _ber.ber_theory_ser(self.m, esn0), _ber.ber_theory_ber(self.m, esn0)
                if t.errors:
                    loss = esn0_db - _ber.ber_esn0_db_for_ser(self.m, t.errors / t.symbols)
        return BerResult(
            modulation=self.modulation,
            m=self.m,
            aligned=all(p.alignment.ok for p in parts),
            lag=own.alignment.lag,
            phase=own.alignment.phase,
            align_margin_db=min(p.alignment.margin_db for p in parts),
            symbols_seen=t.symbols_seen,
            symbols=t.symbols,
            skipped=t.skipped,
            ser=Rate(ser.p_hat, ser.lo, ser.hi, ser.errors, ser.symbols),
            ber=Rate(bit.p_hat, bit.lo, bit.hi, bit.errors, bit.symbols),
            conf=self.conf,
            esn0_db=esn0_db,
            ser_theory=ser_th,
            ber_theory=ber_th,
            implementation_loss_db=loss,
            enough=t.errors >= self._meter.target_errors,
            stopped=self._stage == "stopped",
            alignments=len({(p.alignment.lag, p.alignment.phase) for p in parts}),
        )

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "stage": self._stage,
            "align": self._align,
            "pos": self._pos,
            "sums": self._sums,
            "skipped": self._skipped,
        }
        return _pack_state(
            "ber", self._config(), fields, [self._meter.get_state(), self._truth.get_state(), _samples_blob(self._buf)]
        )

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "ber", self._config())
        if len(blobs) != 3:
            raise ValueError("state does not match this accumulator")
        self._meter.set_state(blobs[0])
        self._truth.set_state(blobs[1])
        self._buf = _blob_samples(blobs[2])
        self.samples_seen, self._stage, self._pos = int(fields["seen"]), fields["stage"], int(fields["pos"])
        self._align, self._sums, self._skipped = fields["align"], fields["sums"], int(fields["skipped"])


def ber(
    source: Source,
    truth: str | Any,
    modulation: str | int = "qpsk",
    target_errors: int = 200,
    conf: float = 0.99,
    n_marker: int = 256,
    t0: int | None = None,
    lag_span: int = 200,
    pfa: float = 1e-6,
    stop: bool = False,
    progress: bool = False,
) -> BerResult:
    """Symbol and bit error rates of symbol-rate samples against ``truth`` (an array of symbol
    indices or a PRBS name), see :class:`BerAccumulator`."""
    _, _, total = _describe(source, None, None)
    acc = BerAccumulator(truth, modulation, target_errors, conf, n_marker, t0, lag_span, pfa, stop)
    _drive(acc, source, progress, total, "ber", stop=lambda: acc.done)
    return acc.result()


# -- gain control -----------------------------------------------------------------------------


@dataclass
class AgcResult:
    """The gain an AGC commanded over a run, read from its telemetry, and where its output went."""

    sample: NDArray[np.int64]  #: first sample after each reported loop update
    time: F64  #: sample / rate, seconds
    gain_db: NDArray[np.float32]  #: commanded gain after the update, dB
    level_db: NDArray[np.float32]  #: measured output level at the update, dB
    rate: float
    samples_in: int
    samples_out: int  #: samples written to the output so far
    final_gain_db: float
    out: str | None  #: the output recording's metadata file, if one was written

    def to_dict(self) -> dict[str, Any]:
        return {
            "sample": self.sample.tolist(),
            "time_s": self.time.tolist(),
            "gain_db": self.gain_db.tolist(),
            "level_db": self.level_db.tolist(),
            "rate_hz": self.rate,
            "samples_in": self.samples_in,
            "samples_out": self.samples_out,
            "final_gain_db": self.final_gain_db,
            "out": self.out,
        }

    def plot(self, ax: Any = None) -> Any:
        ax = _matplotlib_axes(ax)
        ax.plot(self.time, self.gain_db, lw=0.8, label="gain")
        ax.plot(self.time, self.level_db, lw=0.8, label="output level")
        ax.set_xlabel("time (s)")
        ax.set_ylabel("dB")
        ax.set_title("AGC")
        ax.legend(loc="best")
        ax.grid(True, alpha=0.3)
        return ax


class AgcAccumulator:
    """Runs a :class:`kvaro.agc.AGC` (block path, one loop update per ``decim`` samples) over a
    stream and records its gain and level from telemetry, every ``trace_decim``-th update.

    Samples are stepped in whole blocks of ``decim``; the remainder waits for the next chunk,
    so the output does not depend on the chunking. :meth:`finish` steps the last partial block.
    Output samples go to ``sink`` (a callable taking each complex64 block) when one is given.
    """

    _STEP = 1 << 15  # samples per AGC call, so that one telemetry ring read holds all its events

    def __init__(
        self,
        ref_db: float = 0.0,
        loop_bw: float = 0.0025,
        alpha: float = 0.05,
        decim: int = 8,
        clip_db: float = 120.0,
        trace_decim: int = 1,
        rate: float = 1.0,
        sink: Callable[[CF32], None] | None = None,
    ) -> None:
        from . import agc as _agc
        from .telemetry import Telemetry

        if int(decim) < 1 or int(trace_decim) < 1:
            raise ValueError("decim and trace_decim must be >= 1")
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        self._agc = _agc.AGC(ref_db=ref_db, loop_bw=loop_bw, alpha=alpha)
        self._agc.decim = int(decim)
        self._agc.clip_db = float(clip_db)
        self.decim, self.trace_decim, self.rate, self.sink = int(decim), int(trace_decim), float(rate), sink
        self._tlm = Telemetry(4096)
        self._agc.set_telemetry(self._tlm, "agc", 1)
        self._tlm.resize(self._tlm.block_bound(self._STEP // self.decim + 1))
        self._params = {
            "ref_db": ref_db,
            "loop_bw": loop_bw,
            "alpha": alpha,
            "decim": self.decim,
            "clip_db": clip_db,
            "trace_decim": self.trace_decim,
            "rate": self.rate,
        }
        self._carry = np.empty(0, np.complex64)
        self._updates = 0
        self._trace: list[list[NDArray[Any]]] = [[], [], []]  # blocks of sample, gain, level
        self.samples_seen = 0
        self.samples_out = 0
        self.finished = False

    def _step(self, x: CF32) -> None:
        for i in range(0, x.shape[0], self._STEP):
            block = x[i : i + self._STEP]
            y = self._agc.steps(block)
            if self._tlm.dropped:
                raise RuntimeError("telemetry ring overflowed")  # sized for one block: cannot happen
            series = self._tlm.read_split()
            gains, levels = series["agc.gain_db"].values, series["agc.level_db"].values
            starts = self.samples_out + np.minimum((np.arange(gains.shape[0]) + 1) * self.decim, block.shape[0])
            keep = (self._updates + np.arange(gains.shape[0]) + 1) % self.trace_decim == 0
            self._trace[0].append(starts[keep].astype(np.int64))
            self._trace[1].append(gains[keep].astype(np.float32))
            self._trace[2].append(levels[keep].astype(np.float32))
            self._updates += gains.shape[0]
            self.samples_out += block.shape[0]
            if self.sink is not None:
                self.sink(y)

    def push(self, chunk: Any) -> None:
        if self.finished:
            raise ValueError("finish() was called: no more samples")
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        buf = np.concatenate([self._carry, x]) if self._carry.shape[0] else x
        whole = buf.shape[0] - buf.shape[0] % self.decim
        if whole:
            self._step(np.ascontiguousarray(buf[:whole]))
        self._carry = buf[whole:].copy()

    def finish(self) -> None:
        """Step the last partial block (shorter than decim); no samples can follow."""
        if not self.finished and self._carry.shape[0]:
            self._step(self._carry)
            self._carry = np.empty(0, np.complex64)
        self.finished = True

    def _series(self) -> tuple[NDArray[np.int64], NDArray[np.float32], NDArray[np.float32]]:
        blocks = self._trace
        return (
            np.concatenate(blocks[0]) if blocks[0] else np.empty(0, np.int64),
            np.concatenate(blocks[1]) if blocks[1] else np.empty(0, np.float32),
            np.concatenate(blocks[2]) if blocks[2] else np.empty(0, np.float32),
        )

    def result(self, out: str | None = None) -> AgcResult:
        sample, gain, level = self._series()
        return AgcResult(
            sample=sample,
            time=sample / self.rate,
            gain_db=gain,
            level_db=level,
            rate=self.rate,
            samples_in=self.samples_seen,
            samples_out=self.samples_out,
            final_gain_db=float(self._agc.gain_db),
            out=out,
        )

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "out": self.samples_out,
            "updates": self._updates,
            "finished": self.finished,
        }
        trace = [a.tobytes() for a in self._series()]
        return _pack_state("agc", self._params, fields, [self._agc.get_state(), _samples_blob(self._carry)] + trace)

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "agc", self._params)
        if len(blobs) != 5:
            raise ValueError("state does not match this accumulator")
        self._agc.set_state(blobs[0])
        self._carry = _blob_samples(blobs[1])
        self._trace = [
            [np.frombuffer(blobs[2], np.int64).copy()],
            [np.frombuffer(blobs[3], np.float32).copy()],
            [np.frombuffer(blobs[4], np.float32).copy()],
        ]
        self.samples_seen, self.samples_out = int(fields["seen"]), int(fields["out"])
        self._updates, self.finished = int(fields["updates"]), bool(fields["finished"])


def agc(
    source: Source,
    out: str | None = None,
    ref_db: float = 0.0,
    loop_bw: float = 0.0025,
    alpha: float = 0.05,
    decim: int = 8,
    clip_db: float = 120.0,
    trace_decim: int = 1,
    rate: float | None = None,
    center: float | None = None,
    progress: bool = False,
) -> AgcResult:
    """Run an AGC over a source (see :class:`AgcAccumulator`); with ``out`` (a SigMF base name or
    file name), write its output as it comes as a cf32_le SigMF recording with the source's rate
    and centre (:func:`kvaro.io.write_sigmf`)."""
    rate_, center_, total = _describe(source, rate, center)
    ready: list[CF32] = []
    acc = AgcAccumulator(ref_db, loop_bw, alpha, decim, clip_db, trace_decim, rate_, ready.append)

    def output() -> Iterator[CF32]:
        bar = ProgressBar(progress, total, "agc")
        try:
            for chunk in _chunks(source):
                acc.push(chunk)
                bar.update(chunk.shape[0])
                yield from ready
                ready.clear()
            acc.finish()
            yield from ready
            ready.clear()
        finally:
            bar.close()

    meta = None
    if out is None:
        for _ in output():
            pass
    else:
        from . import io

        meta = io.write_sigmf(
            out, output(), rate_, center_, description=f"AGC output (ref {ref_db} dB, loop bandwidth {loop_bw})"
        )
    return acc.result(meta)
