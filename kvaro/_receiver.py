"""A burst receiver for error-rate measurement: matched filter, symbol timing, alignment, scoring.

Used by ``kvaro ber --bursts LABEL`` (one burst per annotation with that label, such as the
detections ``kvaro detect --annotate`` writes) and by the demo. Every burst carries the same
known symbols (`truth`); a marker inside them gives each burst its exact alignment and carrier
phase, and every other symbol of the burst is scored.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np

from kvaro import ber
from kvaro._demo_signal import rrc_taps

FILTER_SPAN = 8  # symbols on each side of the root-raised-cosine pulse's centre


@dataclass
class BurstResult:
    start: int  # first sample of the burst waveform, from the alignment; -1 when not aligned
    aligned: bool
    errors: int  # symbol errors in the burst
    symbols: int  # symbols scored in the burst
    phase_deg: float
    evm_db: float


class BurstReceiver:
    """Scores bursts one at a time into one BerMeter.

    `marker` = (t0, n): truth[t0:t0 + n] is searched for in each burst; those symbols are not
    scored. `lag_span` bounds the search in symbols around the window's start.
    """

    def __init__(self, truth: np.ndarray, m: int, sps: int, rolloff: float,
                 marker: Tuple[int, int], target_errors: int, conf: float) -> None:
        self.truth = np.ascontiguousarray(truth, np.uint8)
        self.m, self.sps = m, sps
        self.marker = marker
        self.taps = rrc_taps(sps, rolloff, FILTER_SPAN).astype(np.float32)
        self.delay = FILTER_SPAN * sps  # samples from a pulse's start to its centre
        self.meter = ber.BerMeter(m=m, target_errors=target_errors, conf=conf)
        self.meter.set_truth(self.truth)

    @property
    def burst_len(self) -> int:
        """Samples of one burst waveform."""
        return self.truth.size * self.sps + self.taps.size - 1

    def window(self, start: int, count: int) -> Tuple[int, int]:
        """Samples to read for a burst that an annotation places at [start, start + count).

        The annotation may mark the burst itself or just a part of it (a detection of its
        preamble), so the window reaches one burst length back and forward.
        """
        lead = min(self.burst_len, self.sps * 150)  # within the meter's lag search
        return start - lead, start + max(count, 0) + self.burst_len + lead

    def score(self, samples: np.ndarray, first: int, seen: List[int]) -> BurstResult:
        """Align and score the burst in `samples`, whose first sample has the index `first`.

        A burst whose start lies within a symbol of one in `seen` was scored already (two
        annotations on one burst) and is not scored again (symbols 0); a scored one is added.
        """
        rx, offset = self._symbols(samples)
        t0, n = self.marker
        if not self.meter.align(rx, t0=t0, n_marker=n, lag_span=max(200, rx.size)):
            return BurstResult(-1, False, 0, 0, math.nan, math.nan)
        lag = self.meter.lag
        # rx[k] is matched-filter output sample first + offset + k * sps; truth symbol j peaks
        # there two filter delays after the burst start plus j symbols, and rx[k] carries
        # truth[k + lag].
        start = first + offset - 2 * self.delay - lag * self.sps
        phase = math.degrees(self.meter.phase)
        if any(abs(start - s) < self.sps for s in seen):
            return BurstResult(start, True, 0, 0, phase, math.nan)
        seen.append(start)
        lo, hi = max(0, -lag), min(rx.size, self.truth.size - lag)  # rx indices inside the truth
        errors, symbols = self.meter.errors, self.meter.symbols
        self.meter.score(rx, lo=lo, hi=hi)
        evm = ber.ber_evm_db(rx, lo=lo, hi=hi, m=self.m) if hi > lo else math.nan
        return BurstResult(start, True, self.meter.errors - errors, self.meter.symbols - symbols,
                           phase, evm)

    def _symbols(self, samples: np.ndarray) -> Tuple[np.ndarray, int]:
        """Matched-filter output at the symbol instants, and the index of the first one.

        The sampling phase is the one with the most output energy: at the right instant the
        raised-cosine pulses peak and the eye is open.
        """
        z = np.convolve(samples, self.taps)
        energy = [float(np.mean(np.abs(z[p::self.sps]) ** 2)) for p in range(self.sps)]
        phase = int(np.argmax(energy))
        return np.ascontiguousarray(z[phase::self.sps], np.complex64), phase

    def destroy(self) -> None:
        self.meter.destroy()


def parse_marker(text: Optional[str], truth_len: int) -> Tuple[int, int]:
    """'T0:N' -> (t0, n); None: the first 256 symbols (or half the truth when it is shorter)."""
    if text is None:
        return 0, min(256, truth_len // 2)
    t0, n = (int(v) for v in text.split(":"))
    if t0 < 0 or n < 1 or t0 + n > truth_len:
        raise ValueError(f"--marker {text}: the marker must lie inside the {truth_len} truth "
                         "symbols")
    return t0, n
