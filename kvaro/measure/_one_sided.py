"""The spectrum of a real signal: one side of its (symmetric) two-sided spectrum.

A real recording is read as complex samples whose Q is zero, so their spectrum mirrors
itself about 0 Hz. Its spectrum is reported over [0, rate/2]: the power of each bin from the
two mirrored bins added (the DC and Nyquist bins have no mirror), so the power is the mean
square of the real signal (scipy.signal.welch's one-sided ``scaling="spectrum"``), and levels
in dBFS refer to a full-scale real sine, which reads 0 dBFS (AES17): 3.01 dB above the
complex convention, where a complex tone of full scale reads 0 dBFS.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from ._spectrum_result import Spectrum


def one_sided(sp: Spectrum) -> Spectrum:
    """The one-sided spectrum of a real signal from its two-sided ``sp`` (DC-centred).

    Parameters
    ----------
    sp : Spectrum
        Two-sided, of samples whose imaginary part is 0.

    Returns
    -------
    Spectrum
        ``nfft // 2 + 1`` bins from 0 Hz to rate/2, no centre frequency added, ``one_sided``
        True; a one-sided ``sp`` is returned as it is.
    """
    if sp.one_sided:
        return sp
    half = sp.nfft // 2
    p = sp.power
    power = np.empty(half + 1)
    power[0] = p[half]  # DC
    power[1:half] = p[half + 1 :] + p[half - 1 : 0 : -1]
    power[half] = p[0]  # Nyquist: the two-sided spectrum's first bin, -rate/2
    if sp.frames:
        level = 10.0 * np.log10(np.maximum(power * (2.0 / sp.full_scale**2), 1e-20))
        dbfs = level.astype(np.float32).astype(np.float64)
    else:
        dbfs = np.full(half + 1, -200.0)
    density = (dbfs - 10.0 * np.log10(sp.rbw)).astype(np.float32).astype(np.float64)
    freqs = np.arange(half + 1, dtype=np.float64) * (sp.rate / sp.nfft)
    return dataclasses.replace(
        sp, freqs=freqs, dbfs=dbfs, dbfs_per_hz=density, power=power, center=None, one_sided=True
    )


def as_measured(sp: Spectrum, source: Any) -> Spectrum:
    """``sp`` as the spectrum of ``source`` is reported: one-sided for a real recording
    (``source.is_real``), else as it is.

    Parameters
    ----------
    sp : Spectrum
        The two-sided spectrum measured of ``source``.
    source : object
        What was measured.

    Returns
    -------
    Spectrum
    """
    return one_sided(sp) if getattr(source, "is_real", False) is True else sp
