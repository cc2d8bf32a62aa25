"""The result of :func:`kvaro.measure.spectrum`: levels per bin, and what a report reads of them."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import (
    Any,
)

import numpy as np

from .. import spectral
from .._json import jsonable
from ._plot import _freq_unit, _matplotlib_axes
from ._source import F64
from .bands import BandPower, ChannelPower, band_power, channel_power
from .peaks import prominent_peaks
from .tone import HARMONICS, ToneResult, tone

#: Peaks listed stand out by this much at least by default, dB: more than the ripple of an
#: averaged noise-like band, less than a carrier that matters.
MIN_PROMINENCE_DB = 6.0


@dataclass
class SpectrumSummary:
    """What a report of a :class:`Spectrum` says (:meth:`Spectrum.summary`).

    Attributes
    ----------
    noise_floor_dbfs : float
        Median level over all bins, dBFS per bin (per RBW).
    peaks : list of dict
        Highest first, each standing out by its prominence: ``freq_hz``, ``level_dbfs``,
        ``snr_per_bin_db`` over the floor (``snr_db``, the same), ``snr_db_hz`` over the noise
        density, ``prominence_db`` (see :meth:`kvaro.measure.peaks.Peak.to_dict`).
    occupied_bw_hz : float
        Width of the band holding the asked share of the power, Hz.
    occupied_band_hz : (float, float)
        Its low and high edge, Hz: the outer edges of its first and last bin, so that
        ``high - low`` is ``occupied_bw_hz``.
    obw_above_floor : bool
        The band is of the power above the noise floor (else of all of it).
    rbw_hz : float
        The resolution bandwidth the per-bin levels are in, Hz.
    bands : list of BandPower
        The bands asked for.
    channels : list of ChannelPower
        The channels asked for, with their adjacent channels.
    tone : ToneResult or None
        The tone, when asked for.
    dbm_offset_db : float or None
        dBm minus dBFS, when the user gave the levels' absolute reference; None: dBFS only.
    """

    noise_floor_dbfs: float
    peaks: list[dict[str, Any]]
    occupied_bw_hz: float
    occupied_band_hz: tuple[float, float]
    obw_above_floor: bool
    rbw_hz: float = math.nan
    bands: list[BandPower] = field(default_factory=list)
    channels: list[ChannelPower] = field(default_factory=list)
    tone: ToneResult | None = None
    dbm_offset_db: float | None = None

    def to_dict(self) -> dict[str, Any]:
        """The fields under their own names, JSON-ready (NaN as None).

        Returns
        -------
        dict
            ``noise_floor_dbfs``, ``noise_density_dbfs_per_hz``, ``peaks``, ``occupied_bw_hz``,
            ``occupied_band_hz``, ``obw_above_floor``, ``bands``, ``channels``, ``tone`` (null
            unless asked for), ``dbm_offset_db``; with an offset also ``noise_floor_dbm``.
        """
        off = self.dbm_offset_db
        d: dict[str, Any] = {
            "noise_floor_dbfs": jsonable(self.noise_floor_dbfs),
            "noise_density_dbfs_per_hz": jsonable(self.noise_floor_dbfs - 10.0 * math.log10(self.rbw_hz))
            if self.rbw_hz > 0
            else None,
            "peaks": jsonable(self.peaks),
            "occupied_bw_hz": jsonable(self.occupied_bw_hz),
            "occupied_band_hz": jsonable(self.occupied_band_hz),
            "obw_above_floor": self.obw_above_floor,
            "bands": [b.to_dict(off) for b in self.bands],
            "channels": [c.to_dict(off) for c in self.channels],
            "tone": None if self.tone is None else self.tone.to_dict(off),
            "dbm_offset_db": off,
        }
        if off is not None:
            d["noise_floor_dbm"] = jsonable(self.noise_floor_dbfs + off)
        return d

    def rows(self) -> tuple[list[dict[str, Any]], list[str]]:
        """The summary as one table: a row per peak, band, channel, adjacent channel (each side),
        tone and harmonic, its ``kind`` first; columns named as the JSON keys (``dbc`` holds an
        adjacent channel's or a harmonic's level relative to its reference).

        Returns
        -------
        rows : list of dict
        columns : list of str
        """
        from ._spectrum_rows import summary_rows

        return summary_rows(self)


@dataclass
class Spectrum:
    """An averaged power spectrum, DC-centred.

    ``power`` is the linear power per bin normalised so that a complex tone of amplitude A
    centred on a bin reads A**2 there (full scale not applied); for a mean it is the
    frame-weighted mean, so two spectra over disjoint parts of a stream merge as
    ``(p1 * f1 + p2 * f2) / (f1 + f2)`` with their ``frames``.

    The spectrum of a real recording is one-sided (``one_sided``): ``nfft // 2 + 1`` bins from
    0 Hz to rate/2, each bin's power that of the two mirrored bins added (the mean square of
    the signal, as ``scipy.signal.welch(..., return_onesided=True, scaling="spectrum")``), and
    dBFS referred to a full-scale real sine, which reads 0 dBFS.

    Attributes
    ----------
    freqs : ndarray of float64
        Absolute frequency of each bin, Hz (centre frequency added when known).
    dbfs : ndarray of float64
        Level per bin, dBFS.
    dbfs_per_hz : ndarray of float64
        Density per bin, dBFS/Hz (dbfs minus 10*log10(rbw)).
    power : ndarray of float64
        Linear power per bin (see above).
    rbw : float
        Resolution (equivalent noise) bandwidth, Hz.
    rate : float
        Sample rate, Hz.
    center : float or None
        Centre frequency, Hz, or None.
    nfft : int
        Frame (transform) length, samples.
    hop : int
        Samples between frame starts.
    window : str
        The window's name.
    average : str
        "mean", "max" or "min".
    full_scale : float
        The amplitude of a complex tone that reads 0 dBFS.
    frames : int
        Frames folded in.
    samples_used : int
        Samples inside at least one folded frame.
    samples_unused : int
        Trailing samples after the last whole frame (not measured).
    enbw_bins : float
        Equivalent noise bandwidth of the window, bins.
    sum_w2 : float
        Sum of the squared window, for band integration.
    beta : float
        The Kaiser window's shape parameter (unused by the other windows).
    one_sided : bool
        Bins over [0, rate/2] of a real signal (see above).
    """

    freqs: F64
    dbfs: F64
    dbfs_per_hz: F64
    power: F64
    rbw: float
    rate: float
    center: float | None
    nfft: int
    hop: int
    window: str
    average: str
    full_scale: float
    frames: int
    samples_used: int
    samples_unused: int
    enbw_bins: float
    sum_w2: float
    beta: float = 8.0
    one_sided: bool = False

    @property
    def noise_floor_db(self) -> float:
        """Median level over all bins, dBFS."""
        return float(spectral.noise_floor_db(self.dbfs.astype(np.float32)))

    def _offset(self) -> float:
        return 0.0 if self.center is None else self.center

    def _bin(self, f_hz: float) -> int:
        # Nearest bin, halves away from zero, as the PSD type maps band edges.
        x = (f_hz - self._offset()) * (self.nfft / self.rate) + (0 if self.one_sided else self.nfft // 2)
        return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))

    def _band(self, lo: float, hi: float) -> tuple[int, int] | None:
        lo, hi = min(lo, hi), max(lo, hi)
        kl, kh, n = self._bin(lo), self._bin(hi), len(self.dbfs)
        if kh < 0 or kl >= n:
            return None
        kl, kh = max(kl, 0), min(kh, n - 1)
        return (kl, kh) if kl <= kh else None

    def peaks(self, k: int = 5, min_db: float = -200.0) -> list[tuple[float, float]]:
        """The highest local maxima, each interpolated by a parabola through its three bins.

        Parameters
        ----------
        k : int
            Peaks at most.
        min_db : float
            Only peaks above this level, dBFS.

        Returns
        -------
        list of (float, float)
            (frequency Hz, level dBFS), highest first.
        """
        found = spectral.find_peaks_f32(self.dbfs.astype(np.float32), k, min_db)
        if self.one_sided:  # f counts bins from the middle one of the trace
            n = len(self.dbfs)
            return [((f * n + n // 2) * (self.rate / self.nfft), lvl) for f, lvl in found]
        return [(self._offset() + f * self.rate, lvl) for f, lvl in found]

    def _full_power(self) -> float:
        """The power that reads 0 dBFS: a complex tone's of full scale, or a real sine's."""
        return self.full_scale**2 / (2.0 if self.one_sided else 1.0)

    def snr(self, lo: float, hi: float) -> float:
        """The highest level in a band over the noise floor.

        Parameters
        ----------
        lo, hi : float
            The band's edges, Hz (absolute when the spectrum has a centre), edge bins included.

        Returns
        -------
        float
            dB; -inf for a band outside the spectrum or a spectrum without frames.
        """
        band = self._band(lo, hi)
        if band is None or self.frames == 0:
            return -math.inf
        return float(np.max(self.dbfs[band[0] : band[1] + 1])) - self.noise_floor_db

    def band_power(self, lo: float, hi: float) -> float:
        """The power integrated over a band: a white signal of variance s**2 integrates to s**2 over
        the whole spectrum.

        Parameters
        ----------
        lo, hi : float
            The band's edges, Hz, edge bins included.

        Returns
        -------
        float
            dBFS; -200 for a band outside the spectrum or a spectrum without frames.
        """
        band = self._band(lo, hi)
        if band is None or self.frames == 0:
            return -200.0
        # Integrated noise power P / (FS**2 * S2 * nfft), with power = P / S1**2 and
        # enbw = nfft * S2 / S1**2: power / (FS**2 * enbw).
        total = math.fsum(self.power[band[0] : band[1] + 1].tolist()) / (self._full_power() * self.enbw_bins)
        return 10.0 * math.log10(max(total, 1e-20))

    def occupied_bw(self, fraction: float = 0.99, above_floor: bool = False) -> float:
        """The width of the band holding ``fraction`` of the power, centred on the power's median
        (equal shares left out below and above).

        Parameters
        ----------
        fraction : float
            Share of the power, in (0, 1].
        above_floor : bool
            Of the power above the noise floor only: the signal's own bandwidth when noise fills
            the rest of the band.

        Returns
        -------
        float
            Hz.
        """
        span = self.rate * len(self.power) / self.nfft  # the rate over nfft bins, half of it one-sided
        return float(spectral.obw_from_power(self._obw_power(above_floor), span, fraction))

    def occupied_band(self, fraction: float = 0.99, above_floor: bool = False) -> tuple[float, float]:
        """The edges of the :meth:`occupied_bw` band: from the lower edge of the bin where the
        cumulative power reaches (1 - fraction) / 2 of the total to the upper edge of the bin
        where it reaches (1 + fraction) / 2, so that the band is :meth:`occupied_bw` wide.

        Parameters
        ----------
        fraction, above_floor
            As :meth:`occupied_bw`.

        Returns
        -------
        (float, float)
            Low and high edge, Hz.
        """
        p = self._obw_power(above_floor)
        cum = np.cumsum(p)  # in index order, as the occupied bandwidth sums
        total = float(cum[-1])
        lo, hi = (
            min(int(np.searchsorted(cum, q * total)), len(p) - 1) for q in ((1 - fraction) / 2, (1 + fraction) / 2)
        )
        half = 0.5 * self.rate / self.nfft
        return float(self.freqs[lo]) - half, float(self.freqs[hi]) + half

    def _obw_power(self, above_floor: bool) -> F64:
        if not above_floor or self.frames == 0:
            return self.power
        floor = self._full_power() * 10 ** (self.noise_floor_db / 10)
        return np.maximum(self.power - floor, 0.0)

    def summary(
        self,
        peaks: int = 5,
        min_snr_db: float = 10.0,
        obw: float = 0.99,
        above_floor: bool = True,
        min_prominence_db: float = MIN_PROMINENCE_DB,
        bands: Sequence[tuple[float, float]] = (),
        channels: Sequence[tuple[float, float]] = (),
        adjacent: Sequence[float] = (),
        tone_hz: float | None = None,
        measure_tone: bool = False,
        harmonics: int = HARMONICS,
        dbm_offset_db: float | None = None,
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
        min_prominence_db : float
            List only peaks that stand out this far (:mod:`kvaro.measure.peaks`), dB.
        bands : sequence of (float, float)
            Bands to give the power and SNR of (:func:`kvaro.measure.bands.band_power`), Hz on
            this spectrum's axis.
        channels : sequence of (float, float)
            Channels as (centre, bandwidth), Hz, to give the power of, with the channels at
            each of ``adjacent`` (Hz, centre to centre) either side
            (:func:`kvaro.measure.bands.channel_power`).
        adjacent : sequence of float
            See ``channels``.
        tone_hz : float, optional
            Near where the tone is (default: the highest bin outside DC).
        measure_tone : bool
            Measure the tone (:func:`kvaro.measure.tone.tone`); also when ``tone_hz`` is given.
        harmonics : int
            Harmonics the tone's THD and SINAD count.
        dbm_offset_db : float, optional
            dBm minus dBFS: every level is also given in dBm (``_dbm`` keys).

        Returns
        -------
        SpectrumSummary
            With no frame folded in: no peaks, and NaN (null in JSON) for the floor and the band;
            bands, channels and the tone then raise.

        Raises
        ------
        ValueError
            For bands, channels or a tone that cannot be measured (outside the spectrum, a hold
            for the tone, no frames), saying why.
        """
        if self.one_sided and (bands or channels or measure_tone or tone_hz is not None):
            raise ValueError(
                "bands, channels and the tone are measured on complex spectra, not a real signal's one side"
            )
        if self.frames == 0:
            if bands or channels or measure_tone or tone_hz is not None:
                raise ValueError("a spectrum without frames has no band, channel or tone to measure")
            return SpectrumSummary(
                math.nan, [], math.nan, (math.nan, math.nan), above_floor, self.rbw, dbm_offset_db=dbm_offset_db
            )
        floor = self.noise_floor_db
        found = prominent_peaks(self.dbfs, self.freqs, floor, self.rbw, peaks, floor + min_snr_db, min_prominence_db)
        lo, hi = self.occupied_band(obw, above_floor)
        return SpectrumSummary(
            floor,
            [p.to_dict(dbm_offset_db) for p in found],
            self.occupied_bw(obw, above_floor),
            (lo, hi),
            above_floor,
            self.rbw,
            [band_power(self, a, b) for a, b in bands],
            [channel_power(self, c, bw, adjacent) for c, bw in channels],
            tone(self, tone_hz, harmonics, self.beta) if measure_tone or tone_hz is not None else None,
            dbm_offset_db,
        )

    def to_dict(
        self, peaks: int = 5, min_snr_db: float = 10.0, obw: float = 0.99, above_floor: bool = True, **more: Any
    ) -> dict[str, Any]:
        """The spectrum and its :meth:`summary` (with these arguments) as JSON-ready values,
        the keys ``kvaro psd --json`` writes in its result.

        Parameters
        ----------
        peaks, min_snr_db, obw, above_floor
            As :meth:`summary`.
        **more
            The other arguments of :meth:`summary` (bands, channels, the tone, the dBm offset).

        Returns
        -------
        dict
            Units in the key names; levels per bin in ``level_dbfs``, frequencies in ``freq_hz``.
        """
        return self.arrays() | self.summary(peaks, min_snr_db, obw, above_floor, **more).to_dict()

    def arrays(self) -> dict[str, Any]:
        """The levels per bin and how they were measured, JSON-ready: the part of
        :meth:`to_dict` that does not depend on the report's options.

        Returns
        -------
        dict
            ``freq_hz``, ``level_dbfs``, ``density_dbfs_per_hz``, ``rbw_hz``, ``rate_hz``,
            ``center_hz``, ``nfft``, ``hop``, ``window``, ``average``, ``full_scale``, ``frames``,
            ``samples_used``, ``samples_unused``.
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
            "one_sided": self.one_sided,
        }

    def plot(
        self, ax: Any = None, peaks: int = 5, min_snr_db: float = 10.0, obw: float = 0.99, above_floor: bool = False
    ) -> Any:
        """Draw the levels with the noise floor, the peaks and the occupied band.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            Where to draw; default a new figure's.
        peaks : int
            Peaks to mark at most, ``min_snr_db`` (dB) or more above the floor.
        min_snr_db : float
            See ``peaks``.
        obw : float
            Share of the power of the band shaded.
        above_floor : bool
            The band of the power above the floor (else of all of it).

        Returns
        -------
        matplotlib Axes

        Raises
        ------
        ImportError
            Without matplotlib (``pip install "kvaro[plot]"``).
        """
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
