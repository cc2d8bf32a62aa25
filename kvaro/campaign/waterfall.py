"""The waterfall: error rates against the swept variable, with theory, the implementation loss
at a reference rate, and a verdict per point."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._json import jsonable
from ..measure import _theory as theory
from ..measure._source import PLOT_DOC, doc
from ..modulation import order
from ._point import Point
from ._stop import REASONS, StopRules

__all__ = ["Loss", "Waterfall"]


@dataclass(frozen=True)
class Loss:
    """The Es/N0 a chain needs for a reference BER, against what theory needs.

    The measured Es/N0 needed is read off the two points whose BER brackets ``at_ber``, by
    linear interpolation of log10(BER) over their measured Es/N0; its range comes from doing
    the same with the lower and the upper ends of their intervals.

    Attributes
    ----------
    at_ber : float
        The reference BER.
    esn0_db : float or None
        Measured Es/N0 needed (None when no two points bracket the reference).
    esn0_lo_db, esn0_hi_db : float or None
        Its range from the points' intervals (None where an end is not bracketed).
    theory_esn0_db : float
        What coherent M-PSK theory needs.
    loss_db : float or None
        ``esn0_db - theory_esn0_db``; ``loss_lo_db`` / ``loss_hi_db`` its range.
    between : (float, float) or None
        The variable's values of the bracketing points.
    note : str or None
        Why there is no reading, when there is none.
    """

    at_ber: float
    esn0_db: float | None
    esn0_lo_db: float | None
    esn0_hi_db: float | None
    theory_esn0_db: float
    loss_db: float | None
    loss_lo_db: float | None
    loss_hi_db: float | None
    between: tuple[float, float] | None
    note: str | None = None

    def to_dict(self) -> dict[str, Any]:
        """JSON-ready values.

        Returns
        -------
        dict
        """
        d: dict[str, Any] = jsonable(
            {
                "at_ber": self.at_ber,
                "esn0_db": self.esn0_db,
                "esn0_lo_db": self.esn0_lo_db,
                "esn0_hi_db": self.esn0_hi_db,
                "theory_esn0_db": self.theory_esn0_db,
                "implementation_loss_db": self.loss_db,
                "implementation_loss_lo_db": self.loss_lo_db,
                "implementation_loss_hi_db": self.loss_hi_db,
                "between": None if self.between is None else list(self.between),
                "note": self.note,
            }
        )
        return d


def _crossing(xs: Sequence[float], ys: Sequence[float], level: float) -> tuple[float, int] | None:
    """Where the falling polyline (xs, log10 ys) first reaches log10(level): (x, index of the
    point before), or None."""
    target = math.log10(level)
    for i in range(len(xs) - 1):
        a, b = ys[i], ys[i + 1]
        if not (a > 0 and b > 0):
            continue
        la, lb = math.log10(a), math.log10(b)
        if la >= target >= lb and la != lb:
            return xs[i] + (xs[i + 1] - xs[i]) * (la - target) / (la - lb), i
    return None


def loss_at(points: Sequence[Point], m: int, at_ber: float) -> Loss:
    """The implementation loss at ``at_ber`` from measured points (see :class:`Loss`).

    Parameters
    ----------
    points : sequence of Point
        In the order of the sweep.
    m : int
        The modulation order.
    at_ber : float
        The reference BER, in (0, 0.5).

    Returns
    -------
    Loss
    """
    ideal = theory.esn0_db_for_ber(m, at_ber)
    usable = [p for p in points if p.measured and p.ber is not None and p.esn0_db is not None and p.ber.errors > 0]
    usable.sort(key=lambda p: p.esn0_db or 0.0)
    xs = [float(p.esn0_db or 0.0) for p in usable]

    def read(kind: str) -> tuple[float, int] | None:
        ys = [getattr(p.ber, kind) for p in usable]
        return _crossing(xs, ys, at_ber)

    mid, lo_end, hi_end = read("p_hat"), read("lo"), read("hi")
    if mid is None:
        return Loss(at_ber, None, None, None, ideal, None, None, None, None, "no two measured points bracket this BER")
    x, i = mid
    # The lower interval ends cross first (smaller Es/N0), the upper ones last.
    lo = None if lo_end is None else lo_end[0]
    hi = None if hi_end is None else hi_end[0]
    between = (usable[i].value, usable[i + 1].value)
    return Loss(
        at_ber,
        x,
        lo,
        hi,
        ideal,
        x - ideal,
        None if lo is None else lo - ideal,
        None if hi is None else hi - ideal,
        between,
    )


@dataclass
class Waterfall:
    """The points of a BER campaign or sweep, in order.

    Attributes
    ----------
    points : list of Point
        One per value of the variable.
    modulation : str
        The modulation.
    variable : str
        The swept variable's name, with its unit.
    conf : float
        Two-sided confidence of every interval.
    rules : StopRules
        The stop rules each point ran under.
    at_ber : float or None
        The reference BER of :attr:`loss`.
    claim : float or None
        The BER each point's verdict is about; ``claim_conf`` its one-sided confidence.
    """

    points: list[Point]
    modulation: str
    variable: str
    conf: float
    rules: StopRules = field(default_factory=StopRules)
    at_ber: float | None = None
    claim: float | None = None
    claim_conf: float = 0.95

    @property
    def m(self) -> int:
        """The modulation order."""
        return order(self.modulation)[1]

    @property
    def loss(self) -> Loss | None:
        """The implementation loss at :attr:`at_ber` (None without a reference BER)."""
        return None if self.at_ber is None else loss_at(self.points, self.m, self.at_ber)

    def rows(self) -> list[dict[str, Any]]:
        """One CSV row per point (:meth:`Point.row`).

        Returns
        -------
        list of dict
        """
        return [p.row() for p in self.points]

    def to_dict(self) -> dict[str, Any]:
        """JSON-ready values: the settings, every point, the loss and what each stop means.

        Returns
        -------
        dict
        """
        loss = self.loss
        return {
            "modulation": self.modulation,
            "variable": self.variable,
            "conf": self.conf,
            "rules": self.rules.to_dict(),
            "at_ber": self.at_ber,
            "claim": None if self.claim is None else {"ber": self.claim, "conf": self.claim_conf},
            "points": [p.to_dict() for p in self.points],
            "loss": None if loss is None else loss.to_dict(),
            "stop_reasons": {p.stop: REASONS[p.stop] for p in self.points},
        }

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Waterfall:
        """The waterfall :meth:`to_dict` wrote.

        Parameters
        ----------
        d : dict
            From :meth:`to_dict` (a command's ``result``).

        Returns
        -------
        Waterfall
        """
        claim = d.get("claim") or {}
        return cls(
            [Point.from_dict(p) for p in d["points"]],
            d["modulation"],
            d["variable"],
            d["conf"],
            StopRules(**d["rules"]),
            d.get("at_ber"),
            claim.get("ber"),
            claim.get("conf", 0.95),
        )

    def summary(self) -> list[str]:
        """The report's lines: a table of the points, then the loss.

        Returns
        -------
        list of str
        """
        conf = f"{100 * self.conf:g} %"
        lines = [f"{self.modulation.upper()} over {self.variable}: {len(self.points)} points, {conf} intervals"]
        head = f"  {self.variable:>10}  {'symbols':>10}  {'errors':>7}  {'BER':>10}  {'BER ' + conf + ' interval':>24}"
        lines.append(head + f"  {'Es/N0 dB':>8}  {'theory':>10}  stop")
        for p in self.points:
            if not p.measured or p.ber is None:
                lines.append(f"  {p.value:>10.4g}  {'':>10}  {'':>7}  {'':>10}  {'':>24}  {'':>8}  {'':>10}  {p.stop}")
                continue
            interval = f"[{p.ber.lo:.3e}, {min(p.ber.hi, 1.0):.3e}]"
            es = "" if p.esn0_db is None else f"{p.esn0_db:.2f}"
            th = "" if p.ber_theory is None else f"{p.ber_theory:.3e}"
            verdict = ""
            if p.claim is not None:
                verdict = (
                    "  claim shown" if p.claim["shown"] else f"  claim not shown ({p.claim['more_symbols']:,} more)"
                )
            lines.append(
                f"  {p.value:>10.4g}  {p.symbols:>10,}  {p.ber.errors:>7,}  {p.ber.p_hat:>10.3e}  {interval:>24}"
                f"  {es:>8}  {th:>10}  {p.stop} ({p.ber.estimator}){verdict}"
            )
        loss = self.loss
        if loss is not None:
            if loss.loss_db is None:
                lines.append(f"implementation loss at BER {loss.at_ber:g}: not read ({loss.note})")
            else:
                rng = ""
                if loss.loss_lo_db is not None and loss.loss_hi_db is not None:
                    rng = f" (range {loss.loss_lo_db:+.2f} ... {loss.loss_hi_db:+.2f} dB from the intervals)"
                lines.append(
                    f"implementation loss at BER {loss.at_ber:g}: {loss.loss_db:+.2f} dB{rng}: Es/N0 "
                    f"{loss.esn0_db:.2f} dB needed, theory {loss.theory_esn0_db:.2f} dB"
                )
        return lines

    @doc(plot=PLOT_DOC)
    def plot(self, ax: Any = None) -> Any:
        """SER, BER (and FER) against the variable with their interval bars, the exact theory,
        the floor, the claim and the reference BER with the loss read there.

        {plot}
        """
        from ..measure._plot import _matplotlib_axes

        ax = _matplotlib_axes(ax)
        shown = [p for p in self.points if p.measured]
        colours = {"ser": "tab:blue", "ber": "tab:orange", "fer": "tab:green"}
        lows: list[float] = []
        for name in ("ser", "ber", "fer"):
            pts = [(p.value, getattr(p, name)) for p in shown if getattr(p, name) is not None]
            pts = [(x, r) for x, r in pts if r.count and r.errors]
            if not pts:
                continue
            xs = np.array([x for x, _ in pts])
            ys = np.array([min(r.p_hat, 1.0) for _, r in pts])
            lo = np.array([min(r.lo, y) for (_, r), y in zip(pts, ys, strict=True)])
            hi = np.array([min(r.hi, 1.0) for _, r in pts])
            lows += list(lo[lo > 0])
            est = " or ".join(dict.fromkeys(r.estimator for _, r in pts))
            ax.errorbar(
                xs,
                ys,
                yerr=[ys - lo, hi - ys],
                fmt="o",
                capsize=3,
                color=colours[name],
                label=f"{name.upper()} measured ({est}), {100 * self.conf:g} % interval",
            )
        # Points with no errors: their upper limit, as a downward marker.
        zero = [(p.value, p.ber.hi) for p in shown if p.ber is not None and p.ber.errors == 0]
        if zero:
            ax.plot(
                [x for x, _ in zero], [h for _, h in zero], "v", color=colours["ber"], label="BER upper limit, 0 errors"
            )
            lows += [h for _, h in zero]
        self._theory(ax, shown, colours)
        for level, text, style in (
            (self.rules.floor, "floor", ":"),
            (self.claim, "claim", "--"),
            (self.at_ber, "reference BER", "-."),
        ):
            if level is not None:
                ax.axhline(level, color="0.3", ls=style, lw=1, label=f"{text} {level:g}")
                lows.append(level)
        loss = self.loss
        if loss is not None and loss.esn0_db is not None and loss.loss_db is not None:
            x = self._value_at(loss)
            if x is not None:
                ax.plot([x], [loss.at_ber], "D", color="k", ms=5, label=f"implementation loss {loss.loss_db:+.2f} dB")
        ax.set_yscale("log")
        ax.set_ylim(max(min(lows, default=1e-6) / 10, 1e-15), 1.0)
        ax.set_xlabel(self._axis_label())
        ax.set_ylabel("error rate")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small")
        return ax

    def _value_at(self, loss: Loss) -> float | None:
        """Where on the variable's axis the chain reaches the reference BER (its bracketing points'
        values interpolated as their measured Es/N0 are)."""
        if loss.between is None or loss.esn0_db is None:
            return None
        a, b = (next(p for p in self.points if p.value == v) for v in loss.between)
        if a.esn0_db is None or b.esn0_db is None or a.esn0_db == b.esn0_db:
            return None
        return a.value + (b.value - a.value) * (loss.esn0_db - a.esn0_db) / (b.esn0_db - a.esn0_db)

    def _axis_label(self) -> str:
        name, _, unit = self.variable.rpartition("_")
        if not name:
            return self.variable
        pretty = {"esn0": "Es/N0", "ebn0": "Eb/N0", "att": "attenuation"}.get(name, name)
        return f"{pretty} ({unit.replace('db', 'dB').replace('dbm', 'dBm')})"

    def _theory(self, ax: Any, shown: list[Point], colours: dict[str, str]) -> None:
        """Exact coherent M-PSK theory: a curve over Es/N0 when that is the variable, else the
        theory at each point's measured Es/N0."""
        m = self.m
        if self.variable in ("esn0_db", "ebn0_db") and shown:
            k = math.log2(m)
            xs = [p.value for p in self.points]
            grid = np.linspace(min(xs) - 0.5, max(xs) + 0.5, 200)
            es = grid if self.variable == "esn0_db" else grid + 10 * math.log10(k)
            for name, curve in (("ser", theory.ser), ("ber", theory.ber)):
                ys = [curve(m, 10 ** (g / 10)) for g in es]
                ax.plot(grid, ys, color=colours[name], lw=1, label=f"{name.upper()} theory, coherent {m}-PSK (exact)")
            return
        for name, attr in (("ser", "ser_theory"), ("ber", "ber_theory")):
            pts = [(p.value, getattr(p, attr)) for p in shown if getattr(p, attr)]
            if pts:
                ax.plot(
                    [x for x, _ in pts],
                    [y for _, y in pts],
                    "x--",
                    color=colours[name],
                    lw=0.8,
                    label=f"{name.upper()} theory at the measured Es/N0",
                )
