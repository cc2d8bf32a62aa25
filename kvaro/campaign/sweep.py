"""Simulated sweeps: the waterfall of a receiver chain, synthesised and measured point by point."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ..modulation import order
from ._point import Point, measure_point
from ._runner import run_points
from ._stop import StopRules
from .waterfall import Waterfall

__all__ = ["MakeSignal", "Receive", "sweep"]

#: ``make_signal(value, truth, rng)``: the samples that carry the symbol indices ``truth`` at the
#: variable's ``value`` (any rate, any impairments), noise drawn from ``rng``.
MakeSignal = Callable[[float, np.ndarray, np.random.Generator], np.ndarray]
#: ``receive(samples, value)``: one decision-point sample per symbol of the chunk it is given.
Receive = Callable[[np.ndarray, float], np.ndarray]


def _link(modulation: str, noise_dbfs: float, phase_deg: float) -> MakeSignal:
    """The symbol-rate link of ``kvaro synth --symbols``, with the value as Es/N0 in dB."""
    from ..synth import psk_in_noise

    _, m = order(modulation)

    def make(value: float, truth: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        return psk_in_noise(m, truth, value, noise_dbfs, phase_deg, rng)

    return make


def sweep(
    values: Sequence[float],
    *,
    modulation: str = "qpsk",
    variable: str = "esn0_db",
    rules: StopRules | None = None,
    conf: float = 0.99,
    prbs: str = "PRBS-15",
    noise_dbfs: float = -20.0,
    phase_deg: float = 0.0,
    seed: int = 1,
    make_signal: MakeSignal | None = None,
    receive: Receive | None = None,
    claim: float | None = None,
    claim_conf: float = 0.95,
    at_ber: float | None = None,
    workers: int = 1,
    checkpoint: str | None = None,
    chunk: int = 1 << 16,
    progress: Callable[[int, Point], None] | None = None,
) -> Waterfall:
    """Synthesise and measure each point of a sweep: the error rates of a receiver chain.

    Every point sends the PRBS ``prbs`` as M-PSK symbols; by default over the symbol-rate link
    of ``kvaro synth --symbols`` (:func:`kvaro.synth.psk_in_noise`) with the value as Es/N0 in
    dB, scored as ``kvaro ber --prbs`` scores (:class:`kvaro.measure.BerAccumulator`, which
    finds the PRBS at any phase and rotation). The samples of chunk j of point i come from a
    generator seeded with ``(seed, i, j)``: every run gives the same table, on any number of
    workers and after a resume.

    Parameters
    ----------
    values : sequence of float
        The variable's values, measured in this order (put the error rates falling, so that
        ``rules.floor`` can skip the rest).
    modulation : str
        ``"bpsk"``, ``"qpsk"`` or ``"8psk"``.
    variable : str
        The variable's name with its unit, for the table (``"esn0_db"``, ``"att_db"``).
    rules : StopRules, optional
        When each point stops (default :class:`StopRules`: 200 errors or 10^6 symbols).
    conf : float
        Two-sided confidence of the intervals.
    prbs : str
        The pattern sent (a name of :data:`kvaro.prbs.NAMES`).
    noise_dbfs, phase_deg : float
        Noise power and carrier rotation of the default link.
    seed : int
        Seeds the noise.
    make_signal : callable, optional
        ``make_signal(value, truth, rng)``: the samples carrying the symbol indices ``truth`` at
        ``value`` (replaces the default link).
    receive : callable, optional
        ``receive(samples, value)``: the receiver model, one decision sample per symbol sent
        (default: the samples as they are). It is called per chunk of symbols, in order.
    claim : float, optional
        A BER each point's verdict is given for (shown / not shown at ``claim_conf``).
    claim_conf : float
        One-sided confidence of the verdicts.
    at_ber : float, optional
        The reference BER at which the waterfall reads the implementation loss.
    workers : int
        Points measured at once, on worker processes (forked on Linux; threads elsewhere).
    checkpoint : str, optional
        Keeps each point as it is done; a run with the same settings resumes from it.
    chunk : int
        Symbols made and scored at a time.
    progress : callable, optional
        Called with (index, point) as each point is done.

    Returns
    -------
    Waterfall

    Raises
    ------
    ValueError
        For an unknown modulation or PRBS, or rules out of range.
    CheckpointError
        For a checkpoint of another sweep.
    """
    from .. import prbs as kprbs

    name, m = order(modulation)
    pattern = kprbs.canonical(prbs)
    rules = rules or StopRules()
    make = make_signal or _link(name, noise_dbfs, phase_deg)
    values = [float(v) for v in values]
    settings: dict[str, Any] = {
        "kind": "sweep",
        "values": values,
        "modulation": name,
        "variable": variable,
        "rules": rules.to_dict(),
        "conf": conf,
        "prbs": pattern,
        "noise_dbfs": noise_dbfs,
        "phase_deg": phase_deg,
        "seed": seed,
        "chunk": chunk,
        "signal": "default" if make_signal is None else getattr(make_signal, "__qualname__", "user"),
        "receiver": "none" if receive is None else getattr(receive, "__qualname__", "user"),
    }

    def measure(i: int) -> Point:
        value = values[i]

        def samples(start: int, count: int) -> np.ndarray:
            truth = kprbs.symbols(pattern, m, count, start)
            rng = np.random.default_rng([seed, i, start // chunk])
            x = make(value, truth, rng)
            return x if receive is None else receive(x, value)

        result, why, seconds = measure_point(samples, pattern, name, rules, conf, chunk)
        point = Point.of(variable, value, result, why, seconds)
        if claim is not None and point.measured:
            point.claim = result.claim(claim, claim_conf).to_dict()
        return point

    points = run_points(values, measure, variable, name, rules, settings, workers, checkpoint, progress)
    return Waterfall(points, name, variable, conf, rules, at_ber=at_ber, claim=claim, claim_conf=claim_conf)
