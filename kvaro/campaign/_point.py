"""One point of a BER campaign: measured under the stop rules, and what its row says."""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from dataclasses import dataclass, field, fields
from typing import Any

import numpy as np

from .._json import jsonable
from ..measure._ber_result import BerResult, Rate
from ._stop import StopRules

__all__ = ["Point", "measure_point"]

#: Gives the samples of symbols [start, start + count) of a point, fewer (or none) at its end.
Samples = Callable[[int, int], "np.ndarray | None"]


def _rate(d: dict[str, Any] | None) -> Rate | None:
    if d is None:
        return None
    nan = math.nan
    return Rate(
        nan if d["p_hat"] is None else d["p_hat"],
        nan if d["lo"] is None else d["lo"],
        nan if d["hi"] is None else d["hi"],
        d["conf"],
        d["errors"],
        d["count"],
        d["estimator"],
    )


@dataclass
class Point:
    """A measured point of a campaign: the variable's value and the error rates there.

    Attributes
    ----------
    variable : str
        The swept variable's name, with its unit (``"esn0_db"``, ``"att_db"``).
    value : float
        Its value at this point.
    modulation : str
        ``"bpsk"``, ``"qpsk"`` or ``"8psk"``.
    symbols, bits : int
        Symbols and bits scored.
    ser, ber : Rate or None
        The symbol and bit error rates with their intervals and estimator (None when skipped).
    fer : Rate or None
        The frame error rate where the point has frames (bursts), else None.
    esn0_db : float or None
        Es/N0 measured from the signal (data-aided).
    evm_pct : float or None
        RMS error vector magnitude from that Es/N0 (100 / sqrt(Es/N0)), percent.
    ser_theory, ber_theory : float or None
        Coherent M-PSK theory at the measured Es/N0.
    implementation_loss_db : float or None
        Measured Es/N0 minus the Es/N0 theory needs for the measured SER.
    stop : str
        Why the point stopped: a key of :data:`kvaro.campaign.REASONS`.
    seconds : float
        Time spent measuring it.
    pattern : str or None
        The PRBS the point was scored against.
    claim : dict or None
        The one-sided verdict on a claimed BER (:class:`kvaro.measure._claim.Claim` as a dict).
    recording : dict or None
        The recording's identity (path, size, SigMF hash) for a campaign over recordings.
    """

    variable: str
    value: float
    modulation: str
    symbols: int = 0
    bits: int = 0
    ser: Rate | None = None
    ber: Rate | None = None
    fer: Rate | None = None
    esn0_db: float | None = None
    evm_pct: float | None = None
    ser_theory: float | None = None
    ber_theory: float | None = None
    implementation_loss_db: float | None = None
    stop: str = "floor"
    seconds: float = 0.0
    pattern: str | None = None
    claim: dict[str, Any] | None = None
    recording: dict[str, Any] | None = field(default=None)

    @classmethod
    def of(cls, variable: str, value: float, result: BerResult, stop: str, seconds: float) -> Point:
        """The point a BER result makes.

        Parameters
        ----------
        variable : str
            The swept variable's name.
        value : float
            Its value.
        result : BerResult
            The point's measurement.
        stop : str
            Why it stopped.
        seconds : float
            How long it took.

        Returns
        -------
        Point
        """
        esn0 = result.esn0_db
        evm = None if esn0 is None else 100.0 / math.sqrt(10 ** (esn0 / 10))
        return cls(
            variable,
            float(value),
            result.modulation,
            result.symbols,
            result.ber.count,
            result.ser,
            result.ber,
            None,
            esn0,
            evm,
            result.ser_theory,
            result.ber_theory,
            result.implementation_loss_db,
            "not_aligned" if not result.aligned else stop,
            seconds,
            result.pattern,
        )

    @property
    def measured(self) -> bool:
        """The point was measured (not skipped, truth found)."""
        return self.ser is not None and self.symbols > 0

    def to_dict(self) -> dict[str, Any]:
        """The point as JSON-ready values; the rates as :meth:`Rate.to_dict`.

        Returns
        -------
        dict
        """
        d: dict[str, Any] = {}
        for f in fields(self):
            v = getattr(self, f.name)
            d[f.name] = v.to_dict() if isinstance(v, Rate) else jsonable(v)
        return d

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Point:
        """The point :meth:`to_dict` wrote (a checkpoint's or a result file's).

        Parameters
        ----------
        d : dict
            From :meth:`to_dict`.

        Returns
        -------
        Point
        """
        kw: dict[str, Any] = {f.name: d.get(f.name) for f in fields(cls) if f.name in d}
        for name in ("ser", "ber", "fer"):
            kw[name] = _rate(d.get(name))
        return cls(**kw)

    def row(self) -> dict[str, Any]:
        """The point as one CSV row: units in the column names, a rate's interval in three columns.

        Returns
        -------
        dict
        """
        row: dict[str, Any] = {self.variable: self.value, "modulation": self.modulation}
        row.update(symbols=self.symbols, bits=self.bits)
        for name in ("ser", "ber", "fer"):
            rate: Rate | None = getattr(self, name)
            row[f"{name}_errors"] = None if rate is None else rate.errors
            row[name] = None if rate is None else min(rate.p_hat, 1.0)
            row[f"{name}_lo"] = None if rate is None else min(rate.lo, 1.0)
            row[f"{name}_hi"] = None if rate is None else min(rate.hi, 1.0)
            row[f"{name}_estimator"] = None if rate is None else rate.estimator
        row["frames"] = None if self.fer is None else self.fer.count
        row["conf"] = None if self.ser is None else self.ser.conf
        row.update(
            measured_esn0_db=self.esn0_db,
            evm_pct=self.evm_pct,
            ser_theory=self.ser_theory,
            ber_theory=self.ber_theory,
            implementation_loss_db=self.implementation_loss_db,
            stop=self.stop,
            elapsed_s=self.seconds,
            pattern=self.pattern,
            claim_shown=None if self.claim is None else self.claim.get("shown"),
            claim_upper=None if self.claim is None else self.claim.get("upper"),
            claim_symbols_needed=None if self.claim is None else self.claim.get("more_symbols"),
        )
        rec = self.recording or {}
        row.update(path=rec.get("path"), size_bytes=rec.get("size"), sha512=rec.get("sha512"))
        return row


def _run(
    samples: Samples,
    make: Callable[[bool], Any],
    stop: bool,
    limit: int | None,
    rules: StopRules,
    t0: float,
    chunk: int,
) -> tuple[Any, str]:
    """Feed one accumulator until the first rule holds; (accumulator, reason)."""
    acc = make(stop)
    n = 0
    while True:
        if limit is not None and n >= limit:
            return acc, "max_symbols"
        if rules.max_seconds is not None and time.perf_counter() - t0 >= rules.max_seconds:
            return acc, "max_seconds"
        want = chunk if limit is None else min(chunk, limit - n)
        x = samples(n, want)
        if x is None or x.shape[0] == 0:
            return acc, "end_of_data"
        acc.push(x)
        n += x.shape[0]
        if acc.done:
            return acc, "target_errors" if acc.stop else "end_of_data"
        if x.shape[0] < want:
            return acc, "end_of_data"


def measure_point(
    samples: Samples,
    truth: str | Any,
    modulation: str,
    rules: StopRules,
    conf: float = 0.99,
    chunk: int = 1 << 16,
) -> tuple[BerResult, str, float]:
    """Score one point's symbols against its truth under the stop rules.

    Parameters
    ----------
    samples : callable
        ``samples(start, count)``: the symbol-rate samples of symbols [start, start + count),
        fewer or None at the end of the data; called again from 0 when a point is measured over
        (the same samples each time).
    truth : str or array of int
        As :class:`kvaro.measure.BerAccumulator`.
    modulation : str
        The modulation.
    rules : StopRules
        When to stop.
    conf : float
        Two-sided confidence of the intervals.
    chunk : int
        Symbols asked for at a time.

    Returns
    -------
    (BerResult, str, float)
        The result, why it stopped (a key of :data:`REASONS`) and the seconds it took.
    """
    from ..measure.ber import BerAccumulator

    def make(stop: bool) -> Any:
        return BerAccumulator(truth, modulation, target_errors=rules.target_errors, conf=conf, stop=stop)

    t0 = time.perf_counter()
    if rules.min_symbols:
        acc, why = _run(samples, make, False, rules.min_symbols, rules, t0, chunk)
        res = acc.result()
        if why != "max_symbols" or res.ser.errors >= rules.target_errors or not res.aligned:
            reason = "min_symbols" if why == "max_symbols" else why
            return res, reason, time.perf_counter() - t0
    # The target lies past min_symbols (or there is none): stop exactly at its error.
    acc, why = _run(samples, make, True, rules.max_symbols, rules, t0, chunk)
    return acc.result(), why, time.perf_counter() - t0
