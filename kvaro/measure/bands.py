"""Power in bands of a spectrum: band power and its SNR, channel power and the adjacent
channels' power (ACP/ACLR).

Band power integrates the power per bin over the band. Bin k stands for the frequencies within
half a bin of its centre; a bin the band covers only in part counts with the share of its width
inside the band, so a band's power does not jump by a bin as its edges move, and two bands that
meet at an edge add up to the band they make together. The bin at -rate/2 also stands for
+rate/2 (the spectrum wraps there), so a band may reach either end.

The noise floor is the median level per bin (:attr:`kvaro.measure.Spectrum.noise_floor_db`); in a
band of B Hz it integrates to the floor plus 10 log10(B / RBW). A band's SNR is its power over
that noise in the same bandwidth: (S + N) / N, so a band of noise alone reads about 0 dB.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from .._json import jsonable

if TYPE_CHECKING:
    from ._spectrum_result import Spectrum

__all__ = [
    "AdjacentChannels",
    "AmbiguousFrequencies",
    "BandPower",
    "ChannelPower",
    "FREQUENCY_RULES",
    "band_power",
    "channel_power",
    "check_band",
    "place",
]


class AmbiguousFrequencies(ValueError):
    """Frequencies that read both as offsets from the centre and as absolute frequencies."""


#: How the frequencies a user gives are read: ``auto`` (see :func:`place`), as offsets from the
#: centre frequency, or as absolute frequencies.
FREQUENCY_RULES = ("auto", "offset", "absolute")


def _mhz(f: float) -> str:
    return f"{f / 1e6:.6g} MHz"


def place(values: Sequence[float], rate: float, center: float | None, rule: str = "auto") -> list[float]:
    """Frequencies given by a user, as the spectrum's axis has them (absolute when the centre
    frequency is known, else offsets from it).

    With ``rule="auto"`` the values are offsets from the centre when they all lie within
    +-rate/2, and absolute frequencies when they all lie within centre +- rate/2; values that
    fit both readings (a centre frequency below the rate) are refused rather than guessed, and
    so are values that fit neither.

    Parameters
    ----------
    values : sequence of float
        Frequencies, Hz.
    rate : float
        Sample rate, Hz.
    center : float or None
        Centre frequency, Hz; None when unknown (then only offsets can be given).
    rule : {"auto", "offset", "absolute"}
        How to read the values.

    Returns
    -------
    list of float
        The values on the spectrum's axis, Hz.

    Raises
    ------
    AmbiguousFrequencies
        Values that fit both readings under ``auto``.
    ValueError
        Values that fit no reading, absolute values without a centre frequency, or another
        rule; the message says what to pass.
    """
    if rule not in FREQUENCY_RULES:
        raise ValueError(f"the frequency rule must be one of {', '.join(FREQUENCY_RULES)}, got {rule!r}")
    half = rate / 2
    shown = ", ".join(f"{v:g}" for v in values)
    as_offsets = all(-half <= v <= half for v in values)
    as_absolute = center is not None and all(center - half <= v <= center + half for v in values)
    if rule == "auto" and as_offsets and as_absolute and center != 0.0:
        raise AmbiguousFrequencies(
            f"{shown} Hz fit both as offsets from the centre and as absolute frequencies (centre "
            f"{_mhz(float(center or 0.0))}, rate {_mhz(rate)})"
        )
    if rule == "absolute" or (rule == "auto" and as_absolute and not as_offsets):
        if center is None:
            raise ValueError(f"{shown} Hz: absolute frequencies need the recording's centre frequency")
        if not as_absolute:
            raise ValueError(f"{shown} Hz lie outside the recording's {_mhz(center - half)} to {_mhz(center + half)}")
        return [float(v) for v in values]
    if not as_offsets:
        span = f"+-{rate / 2:g} Hz from the centre"
        if center is not None:
            span += f" or {_mhz(center - half)} to {_mhz(center + half)}"
        raise ValueError(f"{shown} Hz lie outside the recording's {span}")
    return [float(v) + (0.0 if center is None else float(center)) for v in values]


def _weights(sp: Spectrum, lo: float, hi: float) -> NDArray[np.float64]:
    """The share of each bin's width inside [lo, hi] (absolute Hz on the spectrum's axis)."""
    df = sp.rate / sp.nfft
    centers = sp.freqs
    inside = np.minimum(hi, centers + df / 2) - np.maximum(lo, centers - df / 2)
    w: NDArray[np.float64] = np.clip(inside / df, 0.0, 1.0)
    if sp.one_sided:  # 0 to rate/2: no bin stands for two ends
        return w
    # Bin 0 (-rate/2) also stands for +rate/2, half a bin past the last bin's upper edge.
    wrap = centers[0] + sp.rate
    w[0] += min(max((min(hi, wrap + df / 2) - max(lo, wrap - df / 2)) / df, 0.0), 1.0 - w[0])
    return w


def check_band(rate: float, center: float, lo: float, hi: float, what: str = "band", one_sided: bool = False) -> None:
    """Refuse a band that a spectrum of this rate and centre does not hold.

    Parameters
    ----------
    rate : float
        Sample rate, Hz.
    center : float
        The frequency of the spectrum's middle bin, Hz (0 when the centre is unknown).
    lo, hi : float
        The band's edges on the spectrum's axis, Hz.
    what : str
        Names the band in the message.
    one_sided : bool
        The spectrum of a real recording, 0 to rate/2 (``center`` is then not used).

    Raises
    ------
    ValueError
        Edges that are not finite or out of order, or that reach beyond centre +- rate/2.
    """
    half = rate / 2
    if not (math.isfinite(lo) and math.isfinite(hi) and lo < hi):
        raise ValueError(f"{what} {lo:g} to {hi:g} Hz: the low edge must lie below the high edge")
    slack = 1e-9 * half  # the edges as the user wrote them, after adding the centre
    low, high = (0.0, half) if one_sided else (center - half, center + half)
    if lo < low - slack or hi > high + slack:
        real = " (a real recording's, one-sided)" if one_sided else ""
        raise ValueError(
            f"{what} {_mhz(lo)} to {_mhz(hi)} reaches outside the spectrum's {_mhz(low)} to {_mhz(high)}{real}"
        )


def _check_band(sp: Spectrum, lo: float, hi: float, what: str) -> None:
    check_band(sp.rate, 0.0 if sp.one_sided else float(sp.freqs[sp.nfft // 2]), lo, hi, what, sp.one_sided)


def integrated_power(sp: Spectrum, lo: float, hi: float) -> float:
    """The linear power in [lo, hi] Hz, relative to full scale (a full-scale complex tone is 1).

    Parameters
    ----------
    sp : Spectrum
        The spectrum (at least one frame).
    lo, hi : float
        The band's edges on the spectrum's axis, Hz.

    Returns
    -------
    float
        The power, summed in index order; of a real recording's one-sided spectrum relative to a
        full-scale real sine, as its levels are.
    """
    w = _weights(sp, lo, hi)
    k = np.flatnonzero(w)
    per_bin = sp.power[k] * w[k] / (sp._full_power() * sp.enbw_bins)
    return math.fsum(per_bin.tolist())


def power_db(p: float) -> float:
    """A linear power in dB; -inf for none (null in JSON), not a made-up floor."""
    return 10.0 * math.log10(p) if p > 0 else -math.inf


def _with_dbm(d: dict[str, Any], dbm_offset_db: float | None, keys: Sequence[str]) -> dict[str, Any]:
    """``d`` with a ``_dbm`` twin of each ``_dbfs`` key named, when there is an offset."""
    if dbm_offset_db is not None:
        for k in keys:
            v = d[k]
            d[k[: -len("_dbfs")] + "_dbm"] = None if v is None else v + dbm_offset_db
    out: dict[str, Any] = jsonable(d)
    return out


@dataclass
class BandPower:
    """The power in one band and its SNR.

    Attributes
    ----------
    low_hz, high_hz : float
        The band's edges, Hz (absolute when the centre frequency is known).
    power_dbfs : float
        Power integrated over the band, partial edge bins by their share, dBFS.
    noise_dbfs : float
        The noise floor integrated over the band's bandwidth, dBFS.
    snr_db : float
        ``power_dbfs - noise_dbfs``: (S + N) / N in the band's own bandwidth.
    """

    low_hz: float
    high_hz: float
    power_dbfs: float
    noise_dbfs: float
    snr_db: float

    @property
    def bw_hz(self) -> float:
        """The band's width, Hz."""
        return self.high_hz - self.low_hz

    def to_dict(self, dbm_offset_db: float | None = None) -> dict[str, Any]:
        """JSON-ready: the fields and ``bw_hz``; with an offset also ``power_dbm``, ``noise_dbm``.

        Parameters
        ----------
        dbm_offset_db : float, optional
            dBm minus dBFS.

        Returns
        -------
        dict
        """
        d = {
            "low_hz": self.low_hz,
            "high_hz": self.high_hz,
            "bw_hz": self.bw_hz,
            "power_dbfs": self.power_dbfs,
            "noise_dbfs": self.noise_dbfs,
            "snr_db": self.snr_db,
        }
        return _with_dbm(d, dbm_offset_db, ("power_dbfs", "noise_dbfs"))


def band_power(sp: Spectrum, lo: float, hi: float) -> BandPower:
    """The power in the band [lo, hi] and its SNR over the noise floor in the same bandwidth.

    Parameters
    ----------
    sp : Spectrum
        The spectrum, at least one frame.
    lo, hi : float
        The band's edges on the spectrum's axis, Hz (:func:`place` reads a user's).

    Returns
    -------
    BandPower

    Raises
    ------
    ValueError
        Edges out of order or outside the spectrum, or a spectrum without frames.
    """
    if sp.frames == 0:
        raise ValueError("a spectrum without frames has no band power")
    _check_band(sp, lo, hi, "band")
    power = power_db(integrated_power(sp, lo, hi))
    noise = sp.noise_floor_db + 10.0 * math.log10((hi - lo) / sp.rbw)
    return BandPower(float(lo), float(hi), power, noise, power - noise)


@dataclass
class AdjacentChannels:
    """The two channels of the main channel's bandwidth at +-``offset_hz`` from it.

    Attributes
    ----------
    offset_hz : float
        Centre to centre, Hz.
    lower_dbfs, upper_dbfs : float
        Their power, dBFS.
    lower_dbc, upper_dbc : float
        Their power relative to the main channel's (ACP / ACLR), dBc.
    """

    offset_hz: float
    lower_dbfs: float
    upper_dbfs: float
    lower_dbc: float
    upper_dbc: float

    def to_dict(self, dbm_offset_db: float | None = None) -> dict[str, Any]:
        """JSON-ready: the fields as ``lower_power_dbfs``, ``upper_power_dbfs``, ``lower_dbc``,
        ``upper_dbc``, ``offset_hz`` (and the ``_dbm`` powers with an offset).

        Parameters
        ----------
        dbm_offset_db : float, optional
            dBm minus dBFS.

        Returns
        -------
        dict
        """
        d = {
            "offset_hz": self.offset_hz,
            "lower_power_dbfs": self.lower_dbfs,
            "upper_power_dbfs": self.upper_dbfs,
            "lower_dbc": self.lower_dbc,
            "upper_dbc": self.upper_dbc,
        }
        return _with_dbm(d, dbm_offset_db, ("lower_power_dbfs", "upper_power_dbfs"))


@dataclass
class ChannelPower:
    """A channel's power and its adjacent channels' (the same bandwidth, the reference for the
    dBc values).

    Attributes
    ----------
    center_hz, bw_hz : float
        The channel, Hz.
    power_dbfs : float
        Its power, dBFS.
    adjacent : list of AdjacentChannels
        One pair per offset asked for.
    """

    center_hz: float
    bw_hz: float
    power_dbfs: float
    adjacent: list[AdjacentChannels] = field(default_factory=list)

    def to_dict(self, dbm_offset_db: float | None = None) -> dict[str, Any]:
        """JSON-ready: ``center_hz``, ``bw_hz``, ``reference_bw_hz`` (the bandwidth every power
        here is integrated over), ``power_dbfs`` (``power_dbm``), ``adjacent``.

        Parameters
        ----------
        dbm_offset_db : float, optional
            dBm minus dBFS.

        Returns
        -------
        dict
        """
        d: dict[str, Any] = {
            "center_hz": self.center_hz,
            "bw_hz": self.bw_hz,
            "reference_bw_hz": self.bw_hz,
            "power_dbfs": self.power_dbfs,
        }
        d = _with_dbm(d, dbm_offset_db, ("power_dbfs",))
        d["adjacent"] = [a.to_dict(dbm_offset_db) for a in self.adjacent]
        return d


def channel_power(sp: Spectrum, center: float, bw: float, offsets: Sequence[float] = ()) -> ChannelPower:
    """A channel's power and, for each offset, the power of the channels of the same bandwidth
    at ``center`` -+ offset relative to it (ACP, or ACLR when the channels are a standard's).

    Parameters
    ----------
    sp : Spectrum
        The spectrum, at least one frame.
    center : float
        The channel's centre on the spectrum's axis, Hz.
    bw : float
        Its bandwidth, Hz (> 0); the adjacent channels' too.
    offsets : sequence of float
        Centre-to-centre offsets of the adjacent channels, Hz (> 0).

    Returns
    -------
    ChannelPower

    Raises
    ------
    ValueError
        A bandwidth or offset <= 0, a channel outside the spectrum, or no frames.
    """
    if sp.frames == 0:
        raise ValueError("a spectrum without frames has no channel power")
    if not bw > 0:
        raise ValueError(f"a channel's bandwidth must be > 0 Hz, got {bw:g}")
    bad = [o for o in offsets if not o > 0]
    if bad:
        raise ValueError(f"adjacent-channel offsets must be > 0 Hz (both sides are measured), got {bad[0]:g}")
    _check_band(sp, center - bw / 2, center + bw / 2, "channel")
    main = integrated_power(sp, center - bw / 2, center + bw / 2)
    pairs = []
    for o in offsets:
        sides = []
        for c in (center - o, center + o):
            _check_band(sp, c - bw / 2, c + bw / 2, f"adjacent channel at {o:g} Hz,")
            sides.append(integrated_power(sp, c - bw / 2, c + bw / 2))
        lo_db, hi_db = power_db(sides[0]), power_db(sides[1])
        ref = power_db(main)
        pairs.append(AdjacentChannels(float(o), lo_db, hi_db, lo_db - ref, hi_db - ref))
    return ChannelPower(float(center), float(bw), power_db(main), pairs)
