"""The states of the error-rate accumulators, checked whole before a restore stores anything:
:meth:`kvaro.measure.BerAccumulator.set_state` and :meth:`kvaro.measure.bursts.BurstsAccumulator.set_state`."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

from ._burst_rx import CONSTELLATION
from ._state import StateCheck, unpack_state

if TYPE_CHECKING:
    from .ber import BerAccumulator
    from .bursts import BurstsAccumulator

#: The alignment of a run before its marker search (the core's failure record).
NO_ALIGNMENT = {"lag": 0, "phase": 0.0, "margin_db": -math.inf, "ok": False}


def restore_ber(acc: BerAccumulator, blob: bytes) -> None:
    """Restore ``acc`` from a state some run of it could have left, or refuse it unchanged
    (ValueError naming the field)."""
    fields, blobs = unpack_state(blob, "ber", acc._config())
    check = StateCheck(
        "ber", fields, blobs, ("seen", "stage", "align", "pos", "sums", "skipped"), ("meter", "truth", "buf")
    )
    seen, skipped = check.whole("seen"), check.whole("skipped")
    stage = check.choice("stage", ("align", "score", "failed", "stopped"))
    align = _alignment(acc, check, stage)
    pos = check.whole("pos", lo=acc.start)
    s = check.items("sums", length=4)
    sums = [check.number(f"sums[{k}]", s[k]) for k in range(3)] + [check.whole("sums[3]", s[3])]
    meter = check.native("meter", acc._new_meter)
    try:
        after = acc._truth.position_of(check.blobs["truth"])
    except ValueError as exc:
        raise check.refuse("truth", str(exc)) from None
    scored, consumed = int(meter.symbols), pos - acc.start
    check.require(sums[3] == scored, "sums[3]", f"is {sums[3]}, the meter scored {scored} symbols")
    check.require(not sums[2] < 0, "sums[2]", "is negative, a sum of powers")
    check.require(0 <= consumed <= seen, "pos", f"is {pos}, past the {seen} samples from {acc.start}")
    if acc._given is None and stage != "align":
        check.require(seen >= acc._need, "seen", f"{seen} samples are too few to align ({acc._need})")
    if stage in ("align", "failed"):  # nothing scored: the counts as built
        check.require(pos == acc.start, "pos", f"is {pos}, nothing was scored from {acc.start}")
        check.require(meter.get_state() == acc._new_meter().get_state(), "meter", "counted with nothing scored")
        check.require(sums == [0.0, 0.0, 0.0, 0], "sums", "hold values with nothing scored")
        check.require(after == 0, "truth", "was read with nothing scored")
    if stage == "align":
        check.require(seen < acc._need, "seen", f"{seen} samples would have been aligned ({acc._need})")
        check.require(skipped == 0, "skipped", "is not 0 before the alignment")
    elif stage == "failed":
        check.require(skipped == seen, "skipped", f"is {skipped}, every one of the {seen} samples is")
    else:
        done = consumed if stage == "score" else seen  # a stopped run skips what follows
        check.require(skipped + scored == done, "skipped", f"{skipped} plus {scored} scored is not {done}")
        ranges = acc._ranges(acc.start, pos, align["lag"])
        read = ranges[-1][1] + align["lag"] if ranges else 0
        if stage == "score":
            check.require(consumed % acc.block == 0, "pos", f"{consumed} samples are not whole blocks")
            check.require(not (acc.stop and meter.enough), "meter", "has enough errors: the run had stopped")
        else:
            check.require(acc.stop and bool(meter.enough), "stage", "is stopped without enough errors")
        if acc._truth.gen is not None:
            ok = after == read if stage == "score" else after <= read
            check.require(ok, "truth", f"stands at symbol {after}, the symbols scored end at {read}")
    buf = check.samples("buf", seen - consumed if stage in ("align", "score") else 0)
    check.require(stage != "score" or buf.shape[0] < acc.block, "buf", "holds a whole block not scored")
    acc._meter.set_state(check.blobs["meter"])
    acc._truth.set_state(check.blobs["truth"])
    acc._buf, acc._pos, acc.samples_seen = buf, pos, seen
    acc._stage, acc._align, acc._sums, acc._skipped = stage, align, sums, skipped


def _alignment(acc: BerAccumulator, check: StateCheck, stage: str) -> dict[str, Any]:
    """The state's alignment: the one this run was built with, none yet, or one the marker
    search can find (a lag it searches, a phase from atan2, a margin on the side of ``ok``)."""
    a = check.fields["align"]
    check.require(
        isinstance(a, dict) and set(a) == {"lag", "phase", "margin_db", "ok"},
        "align",
        f"must hold lag, phase, margin_db and ok, got {a!r}",
    )
    span = min(acc.lag_span, 1023)
    align = {
        "lag": check.whole("align.lag", a["lag"], -span, span),
        "phase": check.number("align.phase", a["phase"], nan=False),
        "margin_db": check.number("align.margin_db", a["margin_db"], nan=False),
        "ok": check.flag("align.ok", a["ok"]),
    }
    check.require(abs(align["phase"]) <= math.pi, "align.phase", f"{align['phase']} lies outside [-pi, pi]")
    check.require(align["ok"] == (stage in ("score", "stopped")), "align.ok", f"is {align['ok']} in stage {stage}")
    check.require(
        align["margin_db"] >= 0 if align["ok"] else align["margin_db"] <= 0,
        "align.margin_db",
        f"{align['margin_db']} is on the wrong side of the threshold",
    )
    if acc._given is not None:
        check.require(align == acc._given, "align", f"is {align}, this run was given {acc._given}")
    elif stage == "align":
        check.require(align == NO_ALIGNMENT, "align", f"is {align} before the marker was searched")
    return align


def restore_bursts(acc: BurstsAccumulator, blob: bytes) -> None:
    """Restore ``acc`` from a state some run of it could have left, or refuse it unchanged
    (ValueError naming the field)."""
    from .. import ber as _ber

    fields, blobs = unpack_state(blob, "bursts", acc._config())
    check = StateCheck(
        "bursts",
        fields,
        blobs,
        ("starts", "errors", "phases", "evms", "missed"),
        ("meter", "frames", "constellation"),
    )
    n = len(check.items("starts"))
    starts = [check.whole(f"starts[{i}]", v, lo=None) for i, v in enumerate(check.fields["starts"])]
    errors = [check.whole(f"errors[{i}]", v) for i, v in enumerate(check.items("errors", length=n))]
    phases = [check.number(f"phases[{i}]", v, nan=False) for i, v in enumerate(check.items("phases", length=n))]
    evms = [
        math.nan if v is None else check.number(f"evms[{i}]", v) for i, v in enumerate(check.items("evms", length=n))
    ]
    missed = check.whole("missed")
    check.require(all(abs(p) <= math.pi for p in phases), "phases", "hold a phase outside [-pi, pi]")
    ordered = sorted(starts)
    check.require(not np.any(np.diff(ordered) < acc.sps), "starts", "two bursts lie within a symbol")
    meter = check.native("meter", lambda: _ber.BerMeter(m=acc.m))
    frames = check.native("frames", _ber.FrameMeter)
    check.require(int(meter.errors) == sum(errors), "meter", f"counted {meter.errors} errors, the bursts {sum(errors)}")
    check.require(int(meter.symbols) >= n, "meter", f"scored {meter.symbols} symbols in {n} bursts")
    clean = sum(1 for e in errors if e == 0)
    counts = (int(frames.frames), int(frames.sync_detected), int(frames.crc_passed))
    check.require(
        counts == (n + missed, n, clean),
        "frames",
        f"counted (frames, aligned, clean) {counts}, the bursts {(n + missed, n, clean)}",
    )
    constellation = check.array("constellation", np.complex64)
    # Each burst adds its scored symbols and those of the marker it holds, the latest kept.
    lo, hi = (min(CONSTELLATION, int(meter.symbols) + k * n * acc.marker[1]) for k in (0, 1))
    check.require(
        lo <= constellation.shape[0] <= hi,
        "constellation",
        f"holds {constellation.shape[0]} symbols, the bursts scored leave {lo} to {hi}",
    )
    acc._meter.set_state(check.blobs["meter"])
    acc._frames.set_state(check.blobs["frames"])
    acc._constellation = constellation
    acc._starts, acc._sorted, acc._errors = starts, ordered, errors
    acc._phases, acc._evms, acc._missed = phases, evms, missed
