"""The averaged power spectrum of a source (Welch): :func:`spectrum`."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import (
    Any,
)

import numpy as np

from .. import spectral
from .._json import jsonable
from ._frames import Framer, hop_of, window_of
from ._plot import _freq_unit, _matplotlib_axes
from ._run import feed
from ._source import F64, Source, as_samples, describe, is_recording
from ._state import _blob_samples, _pack_state, _samples_blob, _unpack_state

_AVERAGES = {"mean": "mean", "max": "maxhold", "min": "minhold"}  # to the PSD's modes
#: Other names of the holds (the command's before they were max and min), accepted everywhere.
AVERAGE_ALIASES = {"maxhold": "max", "minhold": "min"}


@dataclass
class SpectrumSummary:
    """What a report of a :class:`Spectrum` says (:meth:`Spectrum.summary`)."""

    noise_floor_dbfs: float  #: median level over all bins, dBFS
    peaks: list[dict[str, float]]  #: highest first: ``freq_hz``, ``level_dbfs``, ``snr_db`` over the floor
    occupied_bw_hz: float  #: width of the band holding the asked share of the power, Hz
    occupied_band_hz: tuple[float, float]  #: its low and high edge, Hz
    obw_above_floor: bool  #: the band is of the power above the noise floor (else of all of it)

    def to_dict(self) -> dict[str, Any]:
        """The fields under their own names, JSON-ready (NaN as None).

        Returns
        -------
        dict
            ``noise_floor_dbfs``, ``peaks``, ``occupied_bw_hz``, ``occupied_band_hz``, ``obw_above_floor``.
        """
        return {
            "noise_floor_dbfs": jsonable(self.noise_floor_dbfs),
            "peaks": jsonable(self.peaks),
            "occupied_bw_hz": jsonable(self.occupied_bw_hz),
            "occupied_band_hz": jsonable(self.occupied_band_hz),
            "obw_above_floor": self.obw_above_floor,
        }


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

    def summary(
        self, peaks: int = 5, min_snr_db: float = 10.0, obw: float = 0.99, above_floor: bool = True
    ) -> SpectrumSummary:
        """The numbers a report of this spectrum gives, as ``kvaro psd`` prints them.

        Parameters
        ----------
        peaks : int
            Peaks to list at most, highest first.
        min_snr_db : float
            List only peaks this far above the noise floor, dB.
        obw : float
            Share of the power in the occupied band, in (0, 1].
        above_floor : bool
            Occupied band of the power above the noise floor (the signal's own bandwidth when
            noise fills the rest); False: of all the power, noise included.

        Returns
        -------
        SpectrumSummary
            With no frame folded in: no peaks, and NaN (null in JSON) for the floor and the band.
        """
        if self.frames == 0:
            return SpectrumSummary(math.nan, [], math.nan, (math.nan, math.nan), above_floor)
        floor = self.noise_floor_db
        found = [
            {"freq_hz": f, "level_dbfs": level, "snr_db": level - floor}
            for f, level in self.peaks(peaks, floor + min_snr_db)
        ]
        return SpectrumSummary(
            floor, found, self.occupied_bw(obw, above_floor), self.occupied_band(obw, above_floor), above_floor
        )

    def to_dict(
        self, peaks: int = 5, min_snr_db: float = 10.0, obw: float = 0.99, above_floor: bool = True
    ) -> dict[str, Any]:
        """The spectrum and its :meth:`summary` (with these arguments) as JSON-ready values,
        the keys ``kvaro psd --json`` writes in its result.

        Parameters
        ----------
        peaks, min_snr_db, obw, above_floor
            As :meth:`summary`.

        Returns
        -------
        dict
            Units in the key names; levels per bin in ``level_dbfs``, frequencies in ``freq_hz``.
        """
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
        } | self.summary(peaks, min_snr_db, obw, above_floor).to_dict()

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
        average = AVERAGE_ALIASES.get(average, average)
        if average not in _AVERAGES:
            raise ValueError(f'average must be one of "mean", "max", "min" ("maxhold", "minhold"), got {average!r}')
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        if not full_scale > 0:
            raise ValueError(f"full_scale must be > 0, got {full_scale}")
        self.nfft, self.window, self.average = nfft, window, average
        self.rate, self.center, self.full_scale, self.beta = float(rate), center, float(full_scale), float(beta)
        self.overlap, self.hop = float(overlap), hop_of(nfft, overlap)
        w = window_of(window, nfft, beta).astype(np.float64)
        self._s1, self._s2 = float(np.sum(w)), float(np.sum(w * w))
        lanes = nfft // self.hop if nfft % self.hop == 0 else 1
        self._psds = [
            spectral.PSD(n=nfft, fs=self.rate, window=window, beta=beta, full_scale=full_scale, mode=_AVERAGES[average])
            for _ in range(lanes)
        ]
        self._strided = nfft % self.hop != 0
        # Strided: every frame, overlapping, into one estimator; else lane j frames back to back from j*hop.
        self._framers = (
            [Framer(nfft, self.hop)] if self._strided else [Framer(nfft, offset=j * self.hop) for j in range(lanes)]
        )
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
        for framer, psd in zip(self._framers, self._psds, strict=True):
            for frames in framer.push(x):
                psd.accumulate(np.ascontiguousarray(frames))
        self.samples_seen += x.shape[0]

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
        blobs = [p.get_state() for p in self._psds] + [_samples_blob(f.carry) for f in self._framers]
        fields = {"seen": self.samples_seen, "skip": [] if self._strided else [f.back for f in self._framers]}
        return _pack_state("spectrum", self._config(), fields, blobs)

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "spectrum", self._config())
        k = len(self._psds)
        if len(blobs) != k + len(self._framers):
            raise ValueError("state does not match this accumulator")
        for p, b in zip(self._psds, blobs[:k], strict=False):
            p.set_state(b)
        skips = [0] if self._strided else fields["skip"]
        for framer, skip, b in zip(self._framers, skips, blobs[k:], strict=False):
            framer.restore(skip, _blob_samples(b))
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
    rate_, center_, total = describe(source, rate, center)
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
    feed(acc, source, progress, total, "spectrum")
    return acc.result()


def _threads(source: Any, workers: int) -> int:
    """Threads to measure ``source`` on in parts: ``workers`` (<= 0: one per logical CPU, as
    ``nthreads`` <= 0 in :mod:`kvaro.spectral`) for a Recording or an array, 1 for an iterable
    of chunks, which is read once in order."""
    if not (isinstance(source, np.ndarray) or is_recording(source)):
        return 1
    return int(workers) if workers > 0 else (os.cpu_count() or 1)
