"""A tone's quality from an averaged spectrum, in the manner of IEEE 1241: level, SFDR, THD,
SINAD and SNR.

Every power is integrated over the bins of a window's main lobe (and one bin more each side, for
a tone between bins), so levels do not depend on where the tone falls on the bins (the flat-top
window also makes the peak bin itself accurate). Frequencies are baseband offsets from the centre
frequency: harmonic k of a tone at offset f lies at k * f, folded back into -rate/2 .. rate/2 when
it lies beyond, as sampling aliases it. A harmonic that folds onto the tone, onto DC or onto a
lower harmonic cannot be told apart from it: it is listed with ``masked_by`` naming what hides it
and left out of THD.

The DC bins (the receiver's LO leakage or offset) are left out of noise and distortion, as IEEE
1241 leaves DC out. The noise is every other bin, spurs included; the bins taken by the tone, DC
and the harmonics are filled with the mean of the noise bins, so the noise is the total over the
whole band. SNR is the tone over that noise, SINAD over noise and harmonics, THD the harmonics
over the tone; SFDR is the tone over the largest other component (DC aside), each integrated the
same way.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from .._json import jsonable
from ._frames import flattop_window, window_of
from .bands import power_db

if TYPE_CHECKING:
    from ._spectrum_result import Spectrum

__all__ = ["Harmonic", "ToneResult", "lobe_bins", "tone"]

#: Half-width of each window's main lobe, bins (Kaiser's grows with its beta).
_MAIN_LOBE = {"hann": 2.0, "blackman-harris": 4.0, "flattop": 5.0}

#: The harmonics THD sums by default: orders 2 to 6.
HARMONICS = 5

#: A reading this close to the window's leakage limit is off by 0.4 dB or more, dB.
LEAKAGE_MARGIN_DB = 10.0


def lobe_bins(window: str, beta: float = 8.0) -> int:
    """Bins each side of a component's peak bin that its power is integrated over: the window's
    main-lobe half-width, rounded up, plus one for a component between bins.

    Parameters
    ----------
    window : str
        The window's name.
    beta : float
        Kaiser's shape parameter.

    Returns
    -------
    int
    """
    lobe = math.sqrt(1.0 + (beta / math.pi) ** 2) if window == "kaiser" else _MAIN_LOBE[window]
    return int(math.ceil(lobe)) + 1


@dataclass
class Harmonic:
    """One harmonic of the tone.

    Attributes
    ----------
    order : int
        2 for the second harmonic, ...
    freq_hz : float
        Where it lies after folding, Hz on the spectrum's axis.
    level_dbc : float
        Its power relative to the tone, dBc; NaN when masked.
    masked_by : str or None
        ``"tone"``, ``"dc"`` or ``"harmonic K"`` when it folds onto that, else None.
    """

    order: int
    freq_hz: float
    level_dbc: float
    masked_by: str | None = None


@dataclass
class ToneResult:
    """What :func:`tone` measures.

    Attributes
    ----------
    freq_hz : float
        The tone's frequency (parabola through its three highest bins), Hz.
    level_dbfs : float
        Its power, dBFS (a complex tone of amplitude full scale reads 0 dBFS).
    sfdr_dbc : float
        Tone over the largest other component, dB.
    spur_freq_hz : float
        Where that component lies, Hz.
    thd_dbc : float
        Harmonics (``harmonic_count`` of them, orders 2 on; masked ones left out) over the tone, dBc.
    sinad_db : float
        Tone over noise and harmonics, dB.
    snr_db : float
        Tone over noise (spurs included, harmonics not), over the whole band of ``rate`` Hz, dB.
    noise_dbfs : float
        That noise, dBFS.
    harmonic_count : int
        Harmonics asked for.
    lobe_bins : int
        Bins each side of a peak integrated as its power.
    leakage_dbc : float
        The share of the tone that the window spreads beyond those bins, dBc: SNR, SINAD and
        SFDR cannot read above minus this (see :attr:`window_limited`).
    harmonics : list of Harmonic
    """

    freq_hz: float
    level_dbfs: float
    sfdr_dbc: float
    spur_freq_hz: float
    thd_dbc: float
    sinad_db: float
    snr_db: float
    noise_dbfs: float
    harmonic_count: int
    lobe_bins: int
    leakage_dbc: float
    harmonics: list[Harmonic] = field(default_factory=list)

    @property
    def window_limited(self) -> bool:
        """SNR or SFDR within :data:`LEAKAGE_MARGIN_DB` of what the window's leakage allows: they measure the window,
        not the signal (a window of lower side lobes, such as blackman-harris or flattop, helps)."""
        return max(self.snr_db, self.sfdr_dbc) > -self.leakage_dbc - LEAKAGE_MARGIN_DB

    def to_dict(self, dbm_offset_db: float | None = None) -> dict[str, Any]:
        """JSON-ready: the fields (``harmonics`` as dicts); with an offset also ``level_dbm``
        and ``noise_dbm``.

        Parameters
        ----------
        dbm_offset_db : float, optional
            dBm minus dBFS.

        Returns
        -------
        dict
        """
        d: dict[str, Any] = {
            "freq_hz": self.freq_hz,
            "level_dbfs": self.level_dbfs,
            "sfdr_dbc": self.sfdr_dbc,
            "spur_freq_hz": self.spur_freq_hz,
            "thd_dbc": self.thd_dbc,
            "sinad_db": self.sinad_db,
            "snr_db": self.snr_db,
            "noise_dbfs": self.noise_dbfs,
            "harmonic_count": self.harmonic_count,
            "lobe_bins": self.lobe_bins,
            "leakage_dbc": self.leakage_dbc,
            "window_limited": self.window_limited,
            "harmonics": [
                {"order": h.order, "freq_hz": h.freq_hz, "level_dbc": h.level_dbc, "masked_by": h.masked_by}
                for h in self.harmonics
            ],
        }
        if dbm_offset_db is not None:
            d["level_dbm"] = self.level_dbfs + dbm_offset_db
            d["noise_dbm"] = self.noise_dbfs + dbm_offset_db
        out: dict[str, Any] = jsonable(d)
        return out


def _sum(p: np.ndarray, mask: np.ndarray) -> float:
    """The powers where ``mask`` holds, summed in index order."""
    return math.fsum(p[mask].tolist())


def tone(sp: Spectrum, freq: float | None = None, harmonics: int = HARMONICS, beta: float = 8.0) -> ToneResult:
    """Measure the tone of a spectrum (see the module's note).

    Parameters
    ----------
    sp : Spectrum
        A mean spectrum (not a hold), at least one frame.
    freq : float, optional
        Near where the tone lies, Hz on the spectrum's axis: the highest bin within a main lobe
        of it is taken. Default: the highest bin outside DC.
    harmonics : int
        Harmonics in THD and SINAD, orders 2 to ``harmonics`` + 1 (>= 0).
    beta : float
        Kaiser's shape parameter, when the spectrum's window is Kaiser.

    Returns
    -------
    ToneResult

    Raises
    ------
    ValueError
        A hold spectrum, no frames, ``harmonics`` < 0, or ``freq`` outside the spectrum.
    """
    if sp.average != "mean":
        raise ValueError(f"tone measurements need a mean spectrum; a {sp.average} hold is not a power average")
    if sp.frames == 0:
        raise ValueError("a spectrum without frames has no tone")
    if sp.one_sided:
        raise ValueError(
            "tone measurements take a complex recording's spectrum; a real recording's one-sided "
            "spectrum folds harmonics differently and is not measured here"
        )
    if harmonics < 0:
        raise ValueError(f"harmonics must be >= 0, got {harmonics}")
    n, df = sp.nfft, sp.rate / sp.nfft
    h = lobe_bins(sp.window, beta)
    if 2 * (2 * h + 1) > n:
        raise ValueError(f"nfft {n} is too short to hold a tone apart from DC with the {sp.window} window")
    p = sp.power / (sp.full_scale**2 * sp.enbw_bins)  # each bin's share of the power, full scale 1
    db = sp.dbfs
    dc = n // 2
    offset = float(sp.freqs[dc])
    k = np.arange(n)

    def near(centre: int, bins: int = h) -> NDArray[np.bool_]:
        d = np.abs(k - centre) % n
        within: NDArray[np.bool_] = np.minimum(d, n - d) <= bins
        return within

    if freq is None:
        candidates = np.flatnonzero(~near(dc))
    else:
        if not abs(freq - offset) <= sp.rate / 2:
            raise ValueError(f"the tone's frequency {freq:g} Hz lies outside the spectrum")
        candidates = np.flatnonzero(near(int(round((freq - offset) / df)) + dc))
    k1 = int(candidates[int(np.argmax(db[candidates]))])
    tone_mask = near(k1)
    p1 = _sum(p, tone_mask)
    a, b, c = float(db[(k1 - 1) % n]), float(db[k1]), float(db[(k1 + 1) % n])
    den = a - 2.0 * b + c
    delta = 0.5 * (a - c) / den if den < 0 else 0.0
    f1 = (k1 - dc + delta) * df  # offset from the centre

    dc_mask = near(dc) & ~tone_mask
    taken = tone_mask | dc_mask
    centres = {"tone": k1, "dc": dc}
    found: list[Harmonic] = []
    distortion, measured = 0.0, 0
    for order in range(2, harmonics + 2):
        fk = (order * f1 + sp.rate / 2) % sp.rate - sp.rate / 2
        kk = (int(round(fk / df)) + dc) % n
        hides = next((name for name, kc in centres.items() if near(kc, 2 * h)[kk]), None)
        if hides is not None:
            found.append(Harmonic(order, fk + offset, math.nan, hides))
            continue
        mask = near(kk)
        ph = _sum(p, mask)
        distortion += ph
        measured += 1
        taken |= mask
        centres[f"harmonic {order}"] = kk
        found.append(Harmonic(order, fk + offset, power_db(ph) - power_db(p1)))
    free = ~taken
    noise_sum = _sum(p, free)
    noise = noise_sum * n / max(int(np.count_nonzero(free)), 1)  # the taken bins at the mean noise level
    # The largest component but the tone and DC: its peak bin, integrated over its lobe.
    others = np.flatnonzero(~(tone_mask | dc_mask))
    ks = int(others[int(np.argmax(db[others]))])
    spur = _sum(p, near(ks) & ~(tone_mask | dc_mask))
    return ToneResult(
        freq_hz=f1 + offset,
        level_dbfs=power_db(p1),
        sfdr_dbc=power_db(p1) - power_db(spur),
        spur_freq_hz=float(sp.freqs[ks]),
        thd_dbc=power_db(distortion) - power_db(p1) if measured else math.nan,
        sinad_db=power_db(p1) - power_db(noise + distortion),
        snr_db=power_db(p1) - power_db(noise),
        noise_dbfs=power_db(noise),
        harmonic_count=harmonics,
        lobe_bins=h,
        leakage_dbc=_leakage_db(sp.window, n, beta, delta, h),
        harmonics=found,
    )


def _leakage_db(window: str, n: int, beta: float, delta: float, h: int) -> float:
    """The share of a tone's power that the window spreads beyond the tone's bins (a tone
    ``delta`` bins off its peak bin), dBc."""
    w = (flattop_window(n) if window == "flattop" else window_of(window, n, beta)).astype(np.float64)
    shifted = np.abs(np.fft.fft(w * np.exp(2j * np.pi * delta * np.arange(n) / n))) ** 2
    d = np.minimum(np.arange(n), n - np.arange(n))
    inside = math.fsum(shifted[d <= h].tolist())
    outside = math.fsum(shifted[d > h].tolist())
    return power_db(outside / inside)
