"""Error rates over the bursts a recording's annotations mark (``kvaro ber --bursts LABEL``), with
the burst receiver of :mod:`kvaro.measure.bursts`, resumable through :func:`kvaro.measure._run.drive`."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, TextIO

import numpy as np


@dataclass
class BerSettings:
    """What ``kvaro ber`` measures with (its checkpoint holds them)."""

    mod: str = "qpsk"
    truth: str | None = None  #: the truth's file, absolute; None for a PRBS
    truth_crc: int = 0
    prbs: int | None = None
    conf: float = 0.99
    target_errors: int = 200
    esn0_db: float | None = None
    bursts: str | None = None  #: the annotations' label, or None for a symbol-rate recording
    sps: int = 4
    rolloff: float = 0.35
    marker: tuple[int, int] = (0, 0)  #: (t0, n); (0, 0): the measurement's own default

    @property
    def m(self) -> int:
        """The modulation's order."""
        from kvaro.modulation import MODULATIONS

        return MODULATIONS[self.mod]


def measure_bursts(run: Any, truth: np.ndarray, s: BerSettings, progress: bool, stderr: TextIO) -> Any:
    """Score every burst annotated ``s.bursts`` into one accumulator, one burst per step.

    Parameters
    ----------
    run : kvaro.measure._run.Run
        The run over the recording; its checkpoint holds the accumulator's state.
    truth : ndarray of uint8
        The symbols every burst carries.
    s : BerSettings
        The settings.
    progress : bool
        Show a progress bar.
    stderr : file
        Where it goes.

    Returns
    -------
    kvaro.measure.bursts.BurstsResult
        The rates over the bursts.

    Raises
    ------
    RecordingError
        No annotation has the label.
    """
    from kvaro.measure._run import drive
    from kvaro.measure.bursts import BurstsAccumulator, annotated

    rec = run.recording
    marks = annotated(rec, s.bursts or "")
    acc = BurstsAccumulator(truth, s.mod, s.sps, s.rolloff, s.marker, s.target_errors, s.conf, s.esn0_db)
    run.accumulators = {"bursts": acc}
    run.done = lambda: acc.done

    def step(i: int) -> int:
        acc.push_annotation(rec, *marks[i])
        return i + 1

    drive(run, lambda pos: iter(range(pos, len(marks))), step, len(marks), progress, stderr)
    return acc.result()


def report(path: str, r: Any) -> list[str]:
    """The lines ``kvaro ber --bursts`` prints.

    Parameters
    ----------
    path : str
        The recording.
    r : kvaro.measure.bursts.BurstsResult
        The rates.

    Returns
    -------
    list of str
        Bursts scored, the three rates with their intervals and theory, Es/N0, EVM and phase,
        the implementation loss.
    """
    d = r.to_dict()
    pct = f"{100 * r.ser.conf:g}%"

    def rate(name: str, unit: str) -> str:
        iv = d[name]
        theory = f"theory {iv['theory']:.3e}" if iv["theory"] is not None else ""
        return (
            f"  {name.upper():4} {iv['p_hat']:.3e}  [{iv['lo']:.3e}, {iv['hi']:.3e}] {pct}  "
            f"{theory}  ({iv['errors']:,} errors / {iv['count']:,} {unit})"
        )

    loss = r.loss_db()
    lines = [
        f"{path}: {r.bursts} bursts scored, {r.missed} annotations without a burst"
        f"{'' if r.enough else '; fewer errors than --target-errors'}",
        rate("ser", "symbols"),
        rate("ber", "bits"),
        rate("fer", "frames"),
        f"  Es/N0 {r.esn0_db:.2f} dB ({r.esn0_source}), EVM {r.evm_db:.1f} dB, "
        f"carrier phase {math.degrees(r.phase):+.1f} deg",
    ]
    if math.isfinite(loss["db"]):
        lines.append(
            f"  loss {loss['db']:+.2f} dB  [{loss['lo']:+.2f}, {loss['hi']:+.2f}] "
            f"(Es/N0 theory needs for the measured SER, below the Es/N0 used)"
        )
    return lines
