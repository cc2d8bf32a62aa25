"""The records of an error-rate measurement: :class:`Rate`, the one interval type of every
result, and :class:`BerResult`, what :class:`kvaro.measure.BerAccumulator` gives (both public
in :mod:`kvaro.measure.ber`)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from .._json import jsonable
from ._plot import plot_error_rates
from ._source import PLOT_DOC, doc


@dataclass
class Rate:
    """An error rate with its exact confidence interval (see :class:`kvaro.ber.BerInterval`):
    the one interval type of every result, written one way (:meth:`to_dict`).

    Attributes
    ----------
    p_hat : float
        The point estimate (NaN with no count).
    lo, hi : float
        The interval.
    conf : float
        Its two-sided confidence.
    errors : int
        Errors counted.
    count : int
        What the rate is over: symbols for a SER, bits for a BER, frames for a FER.
    """

    p_hat: float
    lo: float
    hi: float
    conf: float
    errors: int
    count: int

    @classmethod
    def of(cls, interval: Any) -> Rate:
        """The rate of a :class:`kvaro.ber.BerInterval`.

        Parameters
        ----------
        interval : kvaro.ber.BerInterval
            From a meter's ``ser()``, ``ber()``, ``fer()`` or ``interval()``.

        Returns
        -------
        Rate
        """
        return cls(
            float(interval.p_hat),
            float(interval.lo),
            float(interval.hi),
            float(interval.conf),
            int(interval.errors),
            int(interval.symbols),
        )

    def to_dict(self) -> dict[str, Any]:
        """The rate as JSON-ready values: ``p_hat``, ``lo``, ``hi``, ``conf``, ``errors``, ``count``.

        No rate and no end of the interval is written above 1 (an upper limit past 1 says
        nothing more); a rate that is not known (NaN, no count) is None.

        Returns
        -------
        dict
        """
        return {
            "p_hat": jsonable(min(self.p_hat, 1.0)),
            "lo": jsonable(min(self.lo, 1.0)),
            "hi": jsonable(min(self.hi, 1.0)),
            "conf": jsonable(self.conf),
            "errors": int(self.errors),
            "count": int(self.count),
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
    from the summed quantities.

    Attributes
    ----------
    modulation : str
        ``"bpsk"``, ``"qpsk"`` or ``"8psk"``.
    m : int
        Its order.
    aligned : bool
        The marker was detected (by every part combined); without it nothing is scored.
    lag : int
        Rx symbol i carries truth symbol i + lag (of the accumulator whose result it is).
    phase : float
        Carrier rotation removed before the decisions, radians.
    align_margin_db : float
        How far the marker's detection cleared its threshold (the smallest of the parts).
    symbols_seen : int
        Symbols read.
    symbols : int
        Symbols scored.
    skipped : int
        Seen but not scored: the marker, truth out of range, or after the stop.
    ser, ber : Rate
        Symbol and bit error rates.
    conf : float
        Confidence of their intervals.
    esn0_db : float or None
        Es/N0 measured from the aligned symbols; None with nothing scored.
    ser_theory, ber_theory : float or None
        Coherent M-PSK theory at ``esn0_db``.
    implementation_loss_db : float or None
        Measured Es/N0 minus the Es/N0 theory needs for the measured SER (None without errors).
    enough : bool
        ``target_errors`` symbol errors counted.
    stopped : bool
        Scoring stopped once enough (``stop=True``).
    alignments : int
        Distinct (lag, phase) pairs that scored the parts (1 when they took one alignment).
    """

    modulation: str
    m: int
    aligned: bool
    lag: int
    phase: float
    align_margin_db: float
    symbols_seen: int
    symbols: int
    skipped: int
    ser: Rate
    ber: Rate
    conf: float
    esn0_db: float | None
    ser_theory: float | None
    ber_theory: float | None
    implementation_loss_db: float | None
    enough: bool
    stopped: bool
    alignments: int = 1

    def to_dict(self) -> dict[str, Any]:
        """The result as JSON-ready values (non-finite numbers as None).

        Returns
        -------
        dict
            Every field (``phase`` as ``phase_rad``); ``ser`` and ``ber`` as :meth:`Rate.to_dict`
            with their ``theory`` (the same as ``ser_theory`` and ``ber_theory``).
        """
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
            "ser": self.ser.to_dict() | {"theory": jsonable(self.ser_theory)},
            "ber": self.ber.to_dict() | {"theory": jsonable(self.ber_theory)},
            "conf": self.conf,
            "esn0_db": jsonable(self.esn0_db),
            "ser_theory": jsonable(self.ser_theory),
            "ber_theory": jsonable(self.ber_theory),
            "implementation_loss_db": jsonable(self.implementation_loss_db),
            "enough": self.enough,
            "stopped": self.stopped,
        }

    @doc(plot=PLOT_DOC)
    def plot(self, ax: Any = None) -> Any:
        """Measured SER and BER with their interval bars on the theory curves over Es/N0.

        {plot}
        """
        ax = plot_error_rates(ax, self.m, self.esn0_db, [("SER", self.ser), ("BER", self.ber)], self.conf)
        ax.set_title(f"{self.modulation.upper()}: {self.symbols} symbols scored")
        return ax
