"""A burst receiver for error-rate measurement: matched filter, symbol timing, alignment, scoring.

Used by ``kvaro ber --bursts LABEL`` (one burst per annotation with that label, such as the
detections ``kvaro detect --annotate`` writes) and by the demo. Every burst carries the same
known symbols (`truth`); a marker inside them gives each burst its exact alignment and carrier
phase, and every other symbol of the burst is scored.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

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

    def __init__(
        self,
        truth: np.ndarray,
        m: int,
        sps: int,
        rolloff: float,
        marker: tuple[int, int],
        target_errors: int,
        conf: float,
    ) -> None:
        self.truth = np.ascontiguousarray(truth, np.uint8)
        self.m, self.sps = m, sps
        self.marker = marker
        self.taps = rrc_taps(sps, rolloff, FILTER_SPAN).astype(np.float32)
        self.delay = FILTER_SPAN * sps  # samples from a pulse's start to its centre
        self.meter = ber.BerMeter(m=m, target_errors=target_errors, conf=conf)
        self.meter.set_truth(self.truth)
        self.constellation = np.zeros(0, np.complex64)  # the last scored symbols, derotated

    @property
    def burst_len(self) -> int:
        """Samples of one burst waveform."""
        return self.truth.size * self.sps + self.taps.size - 1

    def window(self, start: int, count: int) -> tuple[int, int]:
        """Samples to read for a burst that an annotation places at [start, start + count).

        The annotation may mark the burst itself or just a part of it (a detection of its
        preamble), so the window reaches one burst length back and forward.
        """
        lead = min(self.burst_len, self.sps * 150)  # within the meter's lag search
        return start - lead, start + max(count, 0) + self.burst_len + lead

    def score(self, samples: np.ndarray, first: int, seen: Sequence[int]) -> BurstResult:
        """Align and score the burst in `samples`, whose first sample has the index `first`.

        A burst whose start lies within a symbol of one in `seen` was scored already (two
        annotations on one burst) and is not scored again (symbols 0).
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
        lo, hi = max(0, -lag), min(rx.size, self.truth.size - lag)  # rx indices inside the truth
        errors, symbols = self.meter.errors, self.meter.symbols
        self.meter.score(rx, lo=lo, hi=hi)
        evm = ber.ber_evm_db(rx, lo=lo, hi=hi, m=self.m) if hi > lo else math.nan
        z = rx[lo:hi] * np.complex64(np.exp(-1j * self.meter.phase))
        rms = float(np.sqrt(np.mean(np.abs(z) ** 2))) if z.size else 1.0
        self.constellation = np.concatenate([self.constellation, z / max(rms, 1e-30)])[-4096:]
        return BurstResult(start, True, self.meter.errors - errors, self.meter.symbols - symbols, phase, evm)

    def _symbols(self, samples: np.ndarray) -> tuple[np.ndarray, int]:
        """Matched-filter output at the symbol instants, and the index of the first one.

        The sampling phase is the one with the most output energy: at the right instant the
        raised-cosine pulses peak and the eye is open.
        """
        z = np.convolve(samples, self.taps)
        whole = z[: z.size // self.sps * self.sps].reshape(-1, self.sps)
        phase = int(np.argmax(np.sum(whole.real**2 + whole.imag**2, axis=0)))
        return np.ascontiguousarray(z[phase :: self.sps], np.complex64), phase

    def destroy(self) -> None:
        self.meter.destroy()


def parse_marker(text: str | None, truth_len: int) -> tuple[int, int]:
    """'T0:N' -> (t0, n); None: the first 256 symbols (or half the truth when it is shorter)."""
    if text is None:
        return 0, min(256, truth_len // 2)
    t0, n = (int(v) for v in text.split(":"))
    if t0 < 0 or n < 1 or t0 + n > truth_len:
        raise ValueError(f"--marker {text}: the marker must lie inside the {truth_len} truth symbols")
    return t0, n


def interval_dict(iv: ber.BerInterval) -> dict[str, Any]:
    """A BerInterval as JSON-ready numbers; no rate is shown above 1."""
    return {
        "p_hat": min(float(iv.p_hat), 1.0),
        "lo": min(float(iv.lo), 1.0),
        "hi": min(float(iv.hi), 1.0),
        "conf": float(iv.conf),
        "errors": int(iv.errors),
        "symbols": int(iv.symbols),
    }


@dataclass
class BurstBerResult:
    """Error rates over bursts, with link theory at the Es/N0 given (or estimated from EVM)."""

    m: int
    ser: dict[str, Any]
    ber: dict[str, Any]
    fer: dict[str, Any]  # a frame: one burst's scored symbols, in error when any of them is
    bursts: int  # bursts scored
    missed: int  # annotations where no burst aligned
    symbols_per_burst: float
    phase_deg: float  # mean carrier phase the alignment found
    evm_db: float  # mean EVM of the scored symbols
    esn0_db: float  # the Es/N0 the theory is taken at
    esn0_source: str  # "given" or "EVM"
    enough: bool
    constellation: np.ndarray = field(repr=False)  # derotated symbols of the last bursts

    @property
    def theory(self) -> dict[str, float]:
        es = 10 ** (self.esn0_db / 10)
        ser_t = ber.ber_theory_ser(self.m, es) if math.isfinite(es) else math.nan
        fer_t = 1.0 - (1.0 - ser_t) ** self.symbols_per_burst if self.bursts else math.nan
        return {"ser": ser_t, "ber": ber.ber_theory_ber(self.m, es) if math.isfinite(es) else math.nan, "fer": fer_t}

    def loss_db(self) -> dict[str, float]:
        """Es/N0 theory needs for the measured SER (and its interval), below the Es/N0 used."""

        def loss(p: float) -> float:
            ok = 0 < p < 1 and math.isfinite(self.esn0_db)
            return self.esn0_db - ber.ber_esn0_db_for_ser(self.m, p) if ok else math.nan

        return {"db": loss(self.ser["p_hat"]), "lo": loss(self.ser["lo"]), "hi": loss(self.ser["hi"])}

    def to_dict(self) -> dict[str, Any]:
        t = self.theory
        return {
            "modulation_order": self.m,
            "ser": self.ser | {"theory": t["ser"]},
            "ber": self.ber | {"theory": t["ber"]},
            "fer": self.fer | {"theory": t["fer"]},
            "bursts": self.bursts,
            "missed": self.missed,
            "symbols_per_burst": self.symbols_per_burst,
            "phase_deg": self.phase_deg,
            "evm_db": self.evm_db,
            "esn0_db": self.esn0_db,
            "esn0_source": self.esn0_source,
            "loss_db": self.loss_db(),
            "enough": self.enough,
        }

    def plot(self, ax: Any = None) -> Any:
        """Measured SER and BER with their interval bars on the theory curves over Es/N0."""
        from kvaro.measure import Rate, plot_error_rates

        rates = [
            (name.upper(), Rate(iv["p_hat"], iv["lo"], iv["hi"], iv["errors"], iv["symbols"]))
            for name, iv in (("ser", self.ser), ("ber", self.ber))
        ]
        ax = plot_error_rates(ax, self.m, self.esn0_db, rates, self.ser["conf"], where=self.esn0_source)
        ax.set_title(f"{self.bursts} bursts, {self.ser['symbols']:,} symbols scored")
        return ax

    def plot_constellation(self, ax: Any = None) -> Any:
        """The last bursts' matched-filter symbols, turned by the carrier phase found."""
        return constellation(ax, self.constellation, self.m, self.evm_db)


def constellation(ax: Any, z: np.ndarray, m: int, evm_db: float) -> Any:
    """Received symbols (carrier phase removed, unit power) over the ideal M-PSK points."""
    ax = axes(ax)
    ax.plot(z.real, z.imag, ".", ms=2, alpha=0.5)
    from kvaro.synth import psk_points

    ideal = psk_points(m)
    ax.plot(ideal.real, ideal.imag, "r+", ms=12, mew=2, label="ideal points")
    ax.set_aspect("equal")
    ax.set_xlabel("in phase")
    ax.set_ylabel("quadrature")
    evm = f", EVM {evm_db:.1f} dB" if math.isfinite(evm_db) else ""
    ax.set_title(f"constellation ({z.size} symbols){evm}")
    ax.grid(True, alpha=0.3)
    return ax


def axes(ax: Any) -> Any:
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError('figures need matplotlib: pip install "kvaro[plot]"') from None
    return plt.subplots()[1]
