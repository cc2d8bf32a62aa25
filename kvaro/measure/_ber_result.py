"""The records of an error-rate measurement: :class:`Rate`, the one interval type of every
result, and :class:`BerResult`, what :class:`kvaro.measure.BerAccumulator` gives (both public
in :mod:`kvaro.measure.ber`)."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from .._json import jsonable
from ._claim import Claim, claim
from ._plot import plot_error_rates
from ._source import PLOT_DOC, doc

#: The rate of a run that ended on the data: errors over count, unbiased for a fixed count.
R_OVER_N = "r/N"
#: The rate of a run stopped at its r-th error (N ends at it): unbiased under that stopping rule.
UNBIASED_STOPPED = "(r-1)/(N-1)"
#: The BER of a run stopped at its r-th symbol error: that SER times the bit errors b per symbol
#: error over the k bits of a symbol, unbiased too.
UNBIASED_STOPPED_BITS = "(r-1)/(N-1)*b/(k*r)"


@dataclass
class Rate:
    """An error rate with its exact confidence interval (see :class:`kvaro.ber.BerInterval`):
    the one interval type of every result, written one way (:meth:`to_dict`).

    Attributes
    ----------
    p_hat : float
        The point estimate (NaN with no count), as :attr:`estimator` says.
    lo, hi : float
        The interval.
    conf : float
        Its two-sided confidence.
    errors : int
        Errors counted.
    count : int
        What the rate is over: symbols for a SER, bits for a BER, frames for a FER.
    estimator : str
        How ``p_hat`` is formed: :data:`R_OVER_N` (``"r/N"``, errors over count: a run that
        ended on the data), :data:`UNBIASED_STOPPED` (``"(r-1)/(N-1)"``: a run stopped at its
        r-th error) or :data:`UNBIASED_STOPPED_BITS` (the BER of such a run).
    """

    p_hat: float
    lo: float
    hi: float
    conf: float
    errors: int
    count: int
    estimator: str = R_OVER_N

    @classmethod
    def of(cls, interval: Any, estimator: str = R_OVER_N, p_hat: float | None = None) -> Rate:
        """The rate of a :class:`kvaro.ber.BerInterval`, with errors over count as its estimate
        unless another is given.

        Parameters
        ----------
        interval : kvaro.ber.BerInterval
            From a meter's ``ser()``, ``ber()``, ``fer()`` or ``interval()``.
        estimator : str, optional
            The name of ``p_hat``'s estimator.
        p_hat : float, optional
            The estimate, when it is not errors over count.

        Returns
        -------
        Rate
        """
        errors, count = int(interval.errors), int(interval.symbols)
        if p_hat is None:
            p_hat = errors / count if count else math.nan
        return cls(float(p_hat), float(interval.lo), float(interval.hi), float(interval.conf), errors, count, estimator)

    def to_dict(self) -> dict[str, Any]:
        """The rate as JSON-ready values: ``p_hat``, ``lo``, ``hi``, ``conf``, ``errors``, ``count``,
        ``estimator``.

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
            "estimator": self.estimator,
        }


def rates(meter: Any, r: int, n: int, b: int, nb: int, k: int, stopped: bool) -> tuple[Rate, Rate]:
    """The SER and BER of a run, each with the estimator right for how it ended.

    Parameters
    ----------
    meter : kvaro.ber.BerMeter
        Gives the intervals (its confidence).
    r, n : int
        Symbol errors and symbols scored.
    b, nb : int
        Bit errors and bits scored.
    k : int
        Bits per symbol.
    stopped : bool
        The run stopped at its r-th symbol error (the symbol count ends there).

    Returns
    -------
    (Rate, Rate)
        r/N and b/(N k) for a run that ended on the data; for one stopped at its target,
        (r-1)/(N-1) and (r-1)/(N-1) * b/(k r) (r/N with a single error, where the unbiased
        estimate of a stop at the first error would be 0).
    """
    ser, ber = meter.interval(r, n), meter.interval(b, nb)
    if stopped and r >= 2 and n >= 2:
        u = (r - 1) / (n - 1)
        bits = UNBIASED_STOPPED if k == 1 else UNBIASED_STOPPED_BITS
        return Rate.of(ser, UNBIASED_STOPPED, u), Rate.of(ber, bits, u * b / (k * r))
    return Rate.of(ser), Rate.of(ber)


@dataclass
class BerResult:
    """Symbol and bit error rates of a run, with the alignment that scored it.

    ``esn0_db`` is measured from the aligned symbols against the truth (data-aided: the complex
    gain onto the reference points, and the power of what is left). ``ser_theory`` and
    ``ber_theory`` are the exact error rates of coherent M-PSK at that Es/N0
    (:mod:`kvaro.measure._theory`); ``implementation_loss_db`` is the measured Es/N0 minus the
    Es/N0 at which that theory gives the measured SER (None without errors).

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
    lag : int or None
        Rx symbol i carries truth symbol i + lag (of the accumulator whose result it is; for a
        PRBS, the latest sync, None when ``lag_bits`` is not a whole number of symbols).
    phase : float
        Carrier rotation removed before the decisions, radians.
    align_margin_db : float
        How far the marker's detection cleared its threshold (the smallest of the parts).
    symbols_seen : int
        Symbols read.
    symbols : int
        Symbols scored.
    skipped : int
        Seen but not scored: the marker, truth out of range, out of sync, or after the stop.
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
    pattern : str or None
        The PRBS found (``"PRBS-15"``, ``"PRBS-15r"``); None for an array truth.
    lag_bits : int or None
        For a PRBS: rx bit j (bit b of symbol i is j = i log2(M) + b) carries bit j + lag_bits
        of the pattern from its all-ones register (the latest sync).
    sync_losses : int
        Windows in which sync was lost (and searched for again).
    slips : int
        Losses after which the PRBS was found at another place in the pattern.
    unsynced : int
        Symbols not scored while out of sync (before the first sync, after a loss), in
        ``skipped``.
    sync_note : str or None
        Why no PRBS was found, when none was (another pattern the stream holds, say).
    other_pattern : str or None
        The pattern the stream holds, when the one asked for was not found there.
    """

    modulation: str
    m: int
    aligned: bool
    lag: int | None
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
    pattern: str | None = None
    lag_bits: int | None = None
    sync_losses: int = 0
    slips: int = 0
    unsynced: int = 0
    sync_note: str | None = None
    other_pattern: str | None = None

    def claim(self, limit: float, conf: float = 0.95) -> Claim:
        """Whether the BER shows a claim ``BER <= limit`` at one-sided confidence ``conf``.

        Parameters
        ----------
        limit : float
            The BER claimed, in (0, 1).
        conf : float, optional
            One-sided confidence, in (0, 1).

        Returns
        -------
        Claim
            See :func:`kvaro.measure._claim.claim`.
        """
        from ..modulation import bits_per_symbol

        return claim(self.ber.errors, self.ber.count, limit, conf, bits_per_symbol(self.m))

    def to_dict(self) -> dict[str, Any]:
        """The result as JSON-ready values (non-finite numbers as None).

        Returns
        -------
        dict
            Every field (``phase`` as ``phase_rad``); ``ser`` and ``ber`` as :meth:`Rate.to_dict`
            with their ``theory`` (the same as ``ser_theory`` and ``ber_theory``) and
            ``estimator``.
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
            "pattern": self.pattern,
            "lag_bits": self.lag_bits,
            "sync_losses": self.sync_losses,
            "slips": self.slips,
            "unsynced": self.unsynced,
            "sync_note": self.sync_note,
            "other_pattern": self.other_pattern,
        }

    @doc(plot=PLOT_DOC)
    def plot(self, ax: Any = None) -> Any:
        """Measured SER and BER with their interval bars on the theory curves over Es/N0.

        {plot}
        """
        ax = plot_error_rates(ax, self.m, self.esn0_db, [("SER", self.ser), ("BER", self.ber)], self.conf)
        ax.set_title(f"{self.modulation.upper()}: {self.symbols} symbols scored")
        return ax
