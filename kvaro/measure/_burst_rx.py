"""The burst receiver behind :mod:`kvaro.measure.bursts`: matched filter, symbol timing,
marker alignment and scoring of one burst window into a meter."""

from __future__ import annotations

import bisect
import math
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._source import CF32

_LAG_SPAN = 200  # symbols the marker search reaches at least, around the window's start
_LEAD_SYMBOLS = 150  # a window reaches this far before an annotation, within the lag search
CONSTELLATION = 4096  # derotated symbols a burst run keeps for its constellation panel, the latest


@dataclass(frozen=True)
class Burst:
    """What one burst window gave (:meth:`kvaro.measure.bursts.BurstsAccumulator.push`).

    Attributes
    ----------
    start : int
        First sample of the burst waveform, from the alignment; -1 when not aligned.
    aligned : bool
        The marker was found.
    errors : int
        Symbol errors in the burst.
    symbols : int
        Symbols scored: 0 when not aligned, or when the burst was scored already.
    phase : float
        Carrier phase the alignment found, radians (NaN when not aligned).
    evm_db : float
        EVM of the scored symbols (NaN when none were scored).
    """

    start: int
    aligned: bool
    errors: int
    symbols: int
    phase: float
    evm_db: float


class _Receiver:
    """Matched filter and symbol timing for bursts of a known truth, scored into ``meter``.

    Each window is filtered with the root-raised-cosine pulse and sampled at the sampling phase
    with the most output energy (at the right instant the pulses peak and the eye is open);
    the marker ``truth[t0 : t0 + n]`` is searched for over the whole window, which gives the
    burst's symbol alignment and carrier phase; every other symbol of the truth the window
    holds is scored.
    """

    def __init__(self, truth: NDArray[np.uint8], m: int, sps: int, rolloff: float, marker: tuple[int, int]) -> None:
        from ..synth import RRC_SPAN, rrc_taps

        self.truth, self.m, self.sps, self.marker = truth, m, sps, marker
        self.taps = rrc_taps(sps, rolloff, RRC_SPAN).astype(np.float32)
        self.delay = RRC_SPAN * sps  # samples from a pulse's start to its centre

    @property
    def burst_len(self) -> int:
        return int(self.truth.size * self.sps + self.taps.size - 1)

    def window(self, start: int, count: int) -> tuple[int, int]:
        lead = min(self.burst_len, self.sps * _LEAD_SYMBOLS)
        if count >= self.burst_len:  # the burst itself: reach no neighbour
            return start - lead, start + count + lead
        return start - lead, start + max(count, 0) + self.burst_len + lead

    def score(self, meter: Any, samples: CF32, first: int, scored: list[int]) -> tuple[Burst, CF32]:
        """Align and score one window; a burst within a symbol of one in ``scored`` (sorted) is
        not scored again. Also returns the scored symbols, derotated."""
        none = np.zeros(0, np.complex64)
        rx, offset = self._symbols(samples)
        t0, n = self.marker
        if rx.size == 0 or not meter.align(rx, t0=t0, n_marker=n, lag_span=max(_LAG_SPAN, rx.size)):
            return Burst(-1, False, 0, 0, math.nan, math.nan), none
        lag = int(meter.lag)
        # rx[k] is matched-filter output sample first + offset + k * sps; truth symbol j peaks
        # there two filter delays after the burst start plus j symbols, and rx[k] carries
        # truth[k + lag].
        start = first + offset - 2 * self.delay - lag * self.sps
        phase = float(meter.phase)
        i = bisect.bisect_left(scored, start - self.sps + 1)
        if i < len(scored) and scored[i] < start + self.sps:
            return Burst(start, True, 0, 0, phase, math.nan), none
        lo, hi = max(0, -lag), min(rx.size, self.truth.size - lag)  # rx indices inside the truth
        errors, symbols = meter.errors, meter.symbols
        meter.score(rx, lo=lo, hi=hi)
        from .. import ber as _ber

        evm = _ber.ber_evm_db(rx, lo=lo, hi=hi, m=self.m) if hi > lo else math.nan
        z = rx[lo:hi] * np.complex64(np.exp(-1j * phase))
        burst = Burst(start, True, int(meter.errors - errors), int(meter.symbols - symbols), phase, float(evm))
        return burst, z

    def _symbols(self, samples: CF32) -> tuple[CF32, int]:
        """Matched-filter output at the symbol instants, and the index of the first one."""
        if samples.size == 0:
            return np.zeros(0, np.complex64), 0
        z = np.convolve(samples, self.taps)
        whole = z[: z.size // self.sps * self.sps].reshape(-1, self.sps)
        if whole.size == 0:
            return np.zeros(0, np.complex64), 0
        phase = int(np.argmax(np.sum(whole.real**2 + whole.imag**2, axis=0)))
        return np.ascontiguousarray(z[phase :: self.sps], np.complex64), phase
