"""Error rates over the bursts a recording's annotations mark (``kvaro ber --bursts LABEL``), with
the burst receiver of `kvaro._receiver`, resumable through :func:`kvaro.measure._run.drive`."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, TextIO

import numpy as np

from kvaro.errors import KvaroError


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
        from kvaro.synth import MODULATIONS

        return MODULATIONS[self.mod]


def measure_bursts(run: Any, truth: np.ndarray, s: BerSettings, progress: bool, stderr: TextIO) -> Any:
    """Score every burst annotated ``s.bursts`` into one meter.

    Parameters
    ----------
    run : kvaro.measure._run.Run
        The run over the recording; its ``extra`` keeps ``seen`` (burst starts scored),
        ``errors`` (their symbol errors), ``phases``, ``evms`` and ``missed`` (annotations
        where no burst aligned).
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
    kvaro._receiver.BurstBerResult
        The rates over the bursts.

    Raises
    ------
    KvaroError
        No annotation has the label.
    """
    from kvaro import ber
    from kvaro._receiver import BurstBerResult, BurstReceiver, interval_dict
    from kvaro.measure._run import drive

    rec = run.recording
    marks = sorted(
        (a for a in rec.annotations if a.get("core:label") == s.bursts),
        key=lambda a: int(a.get("core:sample_start", 0)),
    )
    if not marks:
        raise KvaroError(
            f"{rec.path}: no annotation labelled {s.bursts!r}; run kvaro detect "
            "--annotate on it first, or name the label with --bursts"
        )
    rx = BurstReceiver(truth, s.m, s.sps, s.rolloff, s.marker, s.target_errors, s.conf)
    frames = ber.FrameMeter(target_errors=s.target_errors, conf=s.conf)
    run.accumulators = {"ber": rx.meter, "frames": frames}
    run.extra.update(seen=[], errors=[], phases=[], evms=[], missed=0)
    run.done = lambda: bool(rx.meter.enough)

    def step(i: int) -> int:
        a = marks[i]
        lo, hi = rx.window(int(a["core:sample_start"]), int(a.get("core:sample_count", 0)))
        lo, hi = max(lo, 0), min(hi, rec.num_samples)
        seen = run.extra["seen"]
        r = rx.score(rec.read(lo, hi - lo), lo, seen[-8:])  # annotations come in order
        if r.aligned and r.symbols:
            seen.append(r.start)
            run.extra["errors"].append(r.errors)
        if not r.aligned:
            run.extra["missed"] += 1
            frames.add(0, 0)
        elif r.symbols:
            frames.add(1, 1 if r.errors == 0 else 0)
            run.extra["phases"].append(r.phase_deg)
            run.extra["evms"].append(r.evm_db)
        return i + 1

    try:
        drive(run, lambda pos: iter(range(pos, len(marks))), step, len(marks), progress, stderr)
        ex = run.extra
        scored = len(ex["phases"])
        evm = float(np.mean(ex["evms"])) if scored else math.nan
        esn0, source = (s.esn0_db, "given") if s.esn0_db is not None else (-evm, "EVM")
        return BurstBerResult(
            m=s.m,
            ser=interval_dict(rx.meter.ser()),
            ber=interval_dict(rx.meter.ber()),
            fer=interval_dict(frames.fer()),
            bursts=scored,
            missed=int(ex["missed"]),
            symbols_per_burst=rx.meter.symbols / scored if scored else 0.0,
            phase_deg=float(np.mean(ex["phases"])) if scored else math.nan,
            evm_db=evm,
            esn0_db=esn0,
            esn0_source=source,
            enough=bool(rx.meter.enough),
            constellation=rx.constellation,
        )
    finally:
        rx.destroy()
        frames.destroy()


def report(path: str, r: Any) -> list[str]:
    """The lines ``kvaro ber --bursts`` prints.

    Parameters
    ----------
    path : str
        The recording.
    r : kvaro._receiver.BurstBerResult
        The rates.

    Returns
    -------
    list of str
        Bursts scored, the three rates with their intervals and theory, Es/N0, EVM and phase,
        the implementation loss.
    """
    d = r.to_dict()
    pct = f"{100 * d['ser']['conf']:g}%"

    def rate(name: str, unit: str) -> str:
        iv = d[name]
        theory = f"theory {iv['theory']:.3e}" if math.isfinite(iv["theory"]) else ""
        return (
            f"  {name.upper():4} {iv['p_hat']:.3e}  [{iv['lo']:.3e}, {iv['hi']:.3e}] {pct}  "
            f"{theory}  ({iv['errors']:,} errors / {iv['symbols']:,} {unit})"
        )

    loss = d["loss_db"]
    lines = [
        f"{path}: {d['bursts']} bursts scored, {d['missed']} annotations without a burst"
        f"{'' if d['enough'] else '; fewer errors than --target-errors'}",
        rate("ser", "symbols"),
        rate("ber", "bits"),
        rate("fer", "frames"),
        f"  Es/N0 {d['esn0_db']:.2f} dB ({d['esn0_source']}), EVM {d['evm_db']:.1f} dB, "
        f"carrier phase {d['phase_deg']:+.1f} deg",
    ]
    if math.isfinite(loss["db"]):
        lines.append(
            f"  loss {loss['db']:+.2f} dB  [{loss['lo']:+.2f}, {loss['hi']:+.2f}] "
            f"(Es/N0 theory needs for the measured SER, below the Es/N0 used)"
        )
    return lines
