"""The states of the error-rate accumulators, checked whole before a restore stores anything:
:meth:`kvaro.measure.BerAccumulator.set_state` and :meth:`kvaro.measure.bursts.BurstsAccumulator.set_state`."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import prbs
from ..modulation import bits_per_symbol
from ._burst_rx import CONSTELLATION
from ._state import StateCheck, unpack_state

if TYPE_CHECKING:
    from .ber import BerAccumulator
    from .bursts import BurstsAccumulator

#: The alignment of a run before its marker search or its first sync (the core's failure record).
NO_ALIGNMENT = {"lag": 0, "phase": 0.0, "margin_db": -math.inf, "ok": False, "pattern": None, "lag_bits": None}

_BER_FIELDS = ("seen", "stage", "align", "pos", "sums", "skipped", "counts", "lost_at", "note", "other")
_COUNTS = ("losses", "slips", "unsynced", "synced", "tries")


def restore_ber(acc: BerAccumulator, blob: bytes) -> None:
    """Restore ``acc`` from a state some run of it could have left, or refuse it unchanged
    (ValueError naming the field)."""
    fields, blobs = unpack_state(blob, "ber", acc._config())
    check = StateCheck("ber", fields, blobs, _BER_FIELDS, ("meter", "truth", "buf"))
    seen, skipped = check.whole("seen"), check.whole("skipped")
    stages = ("sync", "score", "failed", "stopped") if acc._prbs else ("align", "score", "failed", "stopped")
    stage = check.choice("stage", stages)
    counts = _counts(acc, check, stage)
    align = _alignment(acc, check, stage, counts)
    pos = check.whole("pos", lo=acc.start)
    s = check.items("sums", length=4)
    sums = [check.number(f"sums[{k}]", s[k]) for k in range(3)] + [check.whole("sums[3]", s[3])]
    meter = check.native("meter", acc._new_meter)
    if acc._truth is not None:
        try:
            after = acc._truth.position_of(check.blobs["truth"])
        except ValueError as exc:
            raise check.refuse("truth", str(exc)) from None
        check.require(after == 0, "truth", f"stands at symbol {after}; an array truth keeps no position")
    else:
        check.require(not check.blobs["truth"], "truth", "a PRBS truth keeps no state, this one holds bytes")
    scored, consumed = int(meter.symbols), pos - acc.start
    check.require(sums[3] == scored, "sums[3]", f"is {sums[3]}, the meter scored {scored} symbols")
    check.require(not sums[2] < 0, "sums[2]", "is negative, a sum of powers")
    check.require(0 <= consumed <= seen, "pos", f"is {pos}, past the {seen} samples from {acc.start}")
    if not acc._prbs and acc._given is None and stage != "align":
        check.require(seen >= acc._need, "seen", f"{seen} samples are too few to align ({acc._need})")
    if stage in ("align", "failed") or (stage == "sync" and not counts["synced"]):  # nothing scored
        check.require(meter.get_state() == acc._new_meter().get_state(), "meter", "counted with nothing scored")
        check.require(sums == [0.0, 0.0, 0.0, 0], "sums", "hold values with nothing scored")
    if stage == "align":
        check.require(pos == acc.start, "pos", f"is {pos}, nothing was scored from {acc.start}")
    if stage == "align":
        check.require(seen < acc._need, "seen", f"{seen} samples would have been aligned ({acc._need})")
        check.require(skipped == 0, "skipped", "is not 0 before the alignment")
    elif stage == "failed":
        check.require(skipped == seen, "skipped", f"is {skipped}, every one of the {seen} samples is")
    else:
        done = consumed if stage in ("sync", "score") else seen  # a stopped run skips what follows
        check.require(skipped + scored == done, "skipped", f"{skipped} plus {scored} scored is not {done}")
        if stage == "stopped":
            check.require(acc.stop and bool(meter.enough), "stage", "is stopped without enough errors")
        else:
            check.require(not (acc.stop and meter.enough), "meter", "has enough errors: the run had stopped")
        if stage == "score" and not acc._prbs:
            check.require(consumed % acc.block == 0, "pos", f"{consumed} samples are not whole blocks")
    if acc._prbs:
        # Out of sync every symbol skipped is; a stopped run skips what follows the stop too.
        ok = counts["unsynced"] <= skipped if stage == "stopped" else counts["unsynced"] == skipped
        check.require(ok, "counts.unsynced", f"is {counts['unsynced']}, the symbols skipped out of sync {skipped}")
    room = {"align": acc._need, "sync": acc._window, "score": acc.block + (acc._unit if acc._prbs else 0)}
    buf = check.samples("buf", seen - consumed if stage in room else 0)
    check.require(stage not in room or buf.shape[0] < room[stage], "buf", f"holds {buf.shape[0]} samples not taken")
    lost_at, note, other = _sync_notes(acc, check, stage, counts)
    acc._meter.set_state(check.blobs["meter"])
    acc._set_align(align["ok"], align["lag"], align["phase"], align["margin_db"], align["pattern"], align["lag_bits"])
    if acc._truth is not None:
        acc._truth.set_state(check.blobs["truth"])
    elif acc._prbs_truth is not None:
        acc._prbs_truth.set_state(b"")
    acc._buf, acc._pos, acc.samples_seen = buf, pos, seen
    acc._stage, acc._sums, acc._skipped, acc._counts = stage, sums, skipped, counts
    acc._lost_at, acc.sync_note, acc.other_pattern = lost_at, note, other


def _counts(acc: BerAccumulator, check: StateCheck, stage: str) -> dict[str, int]:
    c = check.fields["counts"]
    check.require(
        isinstance(c, dict) and set(c) == set(_COUNTS), "counts", f"must hold {', '.join(_COUNTS)}, got {c!r}"
    )
    counts = {k: check.whole(f"counts.{k}", c[k]) for k in _COUNTS}
    if not acc._prbs:
        synced = int(stage != "align")
        check.require(counts == dict.fromkeys(_COUNTS, 0) | {"synced": synced}, "counts", "count a sync of a marker")
        return counts
    check.require(counts["slips"] <= counts["losses"], "counts.slips", "are more than the losses of sync")
    check.require(counts["synced"] >= counts["losses"], "counts.synced", "are fewer than the losses of sync")
    if stage in ("score", "stopped"):
        check.require(counts["synced"] >= 1, "counts.synced", f"is 0 in stage {stage}")
    return counts


def _alignment(acc: BerAccumulator, check: StateCheck, stage: str, counts: dict[str, int]) -> dict[str, Any]:
    """The state's alignment: the one this run was built with, none yet, or one the marker
    search or the PRBS sync can find (a lag it searches, a phase from atan2, a margin on the side
    of ``ok``)."""
    a = check.fields["align"]
    check.require(
        isinstance(a, dict) and set(a) == set(NO_ALIGNMENT),
        "align",
        f"must hold {', '.join(NO_ALIGNMENT)}, got {a!r}",
    )
    if acc._given is not None and counts["synced"] == 1:
        check.require(a == acc._given, "align", f"is {a}, this run was given {acc._given}")
        return dict(a)
    if not counts["synced"]:
        check.require(a == NO_ALIGNMENT, "align", f"is {a} before the truth was found")
        return dict(a)
    align = {
        "phase": check.number("align.phase", a["phase"], nan=False),
        "margin_db": check.number("align.margin_db", a["margin_db"], nan=False),
        "ok": check.flag("align.ok", a["ok"]),
    }
    check.require(abs(align["phase"]) <= math.pi, "align.phase", f"{align['phase']} lies outside [-pi, pi]")
    check.require(align["ok"] == (stage != "failed"), "align.ok", f"is {align['ok']} in stage {stage}")
    check.require(
        align["margin_db"] >= 0 if align["ok"] else align["margin_db"] <= 0,
        "align.margin_db",
        f"{align['margin_db']} is on the wrong side of the threshold",
    )
    if not acc._prbs:
        span = min(acc.lag_span, 1023)
        check.require(a["pattern"] is None and a["lag_bits"] is None, "align", "holds a PRBS's sync, not a marker's")
        return align | {"lag": check.whole("align.lag", a["lag"], -span, span), "pattern": None, "lag_bits": None}
    check.require(a["pattern"] in acc._patterns, "align.pattern", f"is {a['pattern']!r}, not one looked for")
    half = prbs.period(a["pattern"]) // 2
    lag_bits = check.whole("align.lag_bits", a["lag_bits"], -half, half)
    k = bits_per_symbol(acc.m)
    lag = lag_bits // k if lag_bits % k == 0 else None
    check.require(a["lag"] == lag, "align.lag", f"is {a['lag']!r}; the PRBS truth at lag_bits {lag_bits} gives {lag}")
    return align | {"lag": lag, "pattern": a["pattern"], "lag_bits": lag_bits}


def _sync_notes(
    acc: BerAccumulator, check: StateCheck, stage: str, counts: dict[str, int]
) -> tuple[tuple[str, int] | None, str | None, str | None]:
    """The sync lost last (a run searching again has one), and what a failed search found."""
    lost, note, other = check.fields["lost_at"], check.fields["note"], check.fields["other"]
    searching = acc._prbs and stage == "sync" and counts["synced"] >= 1
    if searching:
        check.require(
            isinstance(lost, list) and len(lost) == 2 and lost[0] in acc._patterns,
            "lost_at",
            f"must name the sync lost, got {lost!r}",
        )
        lost_at: tuple[str, int] | None = (str(lost[0]), check.whole("lost_at[1]", lost[1], lo=None))
    else:
        check.require(lost is None, "lost_at", f"is {lost!r} with no sync lost")
        lost_at = None
    check.require(other is None or other in prbs.NAMES, "other", f"is {other!r}, not a PRBS")
    check.require(note is None or (isinstance(note, str) and stage == "failed"), "note", f"is {note!r} in {stage}")
    return lost_at, note, other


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
