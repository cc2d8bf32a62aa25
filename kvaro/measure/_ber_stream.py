"""The stream engine of :class:`kvaro.measure.BerAccumulator`: its stages (a marker to align on,
a PRBS to find, windows to score) and what it keeps while it goes through them."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _prbs_sync as sync
from ._ber_score import bit_errors, first_loss, prefix_to_error, score_into, slip_start
from ._source import CF32
from ._truth import _Truth


class BerStream:
    """The buffer and counts of a run, and the steps that move it on; the accumulator's
    ``__init__`` sets every attribute below."""

    m: int
    stop: bool
    block: int
    target_errors: int
    conf: float
    t0: int
    n_marker: int
    lag_span: int
    pfa: float
    start: int
    sync_span: int
    sync_note: str | None
    other_pattern: str | None
    _k: int
    _prbs: bool
    _patterns: list[str]
    _truth: _Truth | None
    _prbs_truth: sync.PrbsTruth | None
    _window: int
    _unit: int
    _need: int
    _meter: Any
    _scratch: Any
    _stage: str
    _align: dict[str, Any]
    _buf: CF32
    _pos: int
    _sums: list[Any]
    _skipped: int
    _counts: dict[str, int]
    _lost_at: tuple[str, int] | None
    _given: dict[str, Any] | None

    def _new_meter(self) -> Any:
        raise NotImplementedError

    def _set_align(
        self, ok: bool, lag: int | None, phase: float, margin_db: float, pattern: str | None, lag_bits: int | None
    ) -> None:
        self._align = {
            "lag": None if lag is None else int(lag),
            "phase": float(phase),
            "margin_db": float(margin_db),
            "ok": bool(ok),
            "pattern": pattern,
            "lag_bits": None if lag_bits is None else int(lag_bits),
        }
        if pattern is not None and lag_bits is not None:
            self._prbs_truth = sync.PrbsTruth(pattern, self.m, lag_bits)

    # -- finding the truth in the stream

    def _run_align(self) -> None:
        from .. import ber as _ber

        assert self._truth is not None and self._truth.array is not None
        aligner = _ber.BerMeter(m=self.m)
        aligner.set_truth(self._truth.array)
        ok = aligner.align(
            self._buf[: self._need], t0=self.t0, n_marker=self.n_marker, period=0, lag_span=self.lag_span, pfa=self.pfa
        )
        self._set_align(bool(ok), int(aligner.lag), float(aligner.phase), float(aligner.align_margin_db), None, None)
        self._stage = "score" if ok else "failed"
        self._counts["synced"] = 1

    def _drop(self, count: int, unsynced: bool) -> None:
        """Pass over the buffer's first symbols, unscored."""
        self._buf, self._pos = self._buf[count:], self._pos + count
        self._skipped += count
        if unsynced:
            self._counts["unsynced"] += count

    def _acquire(self, final: bool) -> bool:
        """One acquisition window; False when more symbols are needed."""
        if self._buf.shape[0] < self._window and not final:
            return False
        z = self._buf[: self._window]
        found = sync.acquire(z, self._pos, self.m, self._patterns)
        if found is None:
            first = not self._counts["synced"]
            if first and self._counts["tries"] == 0 and z.shape[0] == self._window:
                self.other_pattern = sync.other_pattern(z, self.m, self._patterns)  # for the message
            self._counts["tries"] += 1
            beyond = self._pos + self._window // 2 + self._window - self.start > self.sync_span  # the next window
            if final or (first and beyond):
                if first:
                    self._fail_sync()
                self._drop(self._buf.shape[0], True)
                return False
            self._drop(self._window // 2, True)
            return True
        lag = found.lag_bits // self._k if found.lag_bits % self._k == 0 else None
        self._set_align(True, lag, found.phase, found.margin_db, found.pattern, found.lag_bits)
        if self._lost_at is not None and self._lost_at != (found.pattern, found.lag_bits):
            self._counts["slips"] += 1
        self._lost_at = None
        self._counts["synced"] += 1
        self._drop(min(found.start - self._pos, self._buf.shape[0]), True)
        self._stage = "score"
        return True

    def _fail_sync(self) -> None:
        asked = self._patterns[0] if len(self._patterns) == 1 else "PRBS"
        holds = f"; the stream holds {self.other_pattern}" if self.other_pattern else ""
        self.sync_note = f"no {asked} found at any phase or carrier turn{holds}"
        self._stage = "failed"

    # -- scoring

    def _ranges(self, i0: int, i1: int, lag: int | None = None) -> list[tuple[int, int]]:
        """rx index ranges within [i0, i1) whose truth index lies in the truth and outside the marker
        (rx symbol i carrying truth symbol i + lag, by default the alignment's); all of them for a
        PRBS."""
        if self._truth is None:
            return [(i0, i1)]
        lag = self._align["lag"] if lag is None else lag
        lo = max(i0, -lag)
        hi = i1 if self._truth.length is None else min(i1, self._truth.length - lag)
        if lo >= hi:
            return []
        m0, m1 = self.t0 - lag, self.t0 + self.n_marker - lag  # the marker, in rx indices
        return [(a, b) for a, b in ((lo, min(hi, m0)), (max(lo, m1), hi)) if a < b]

    def _truth_of(self, a: int, b: int) -> NDArray[np.uint8]:
        if self._truth is None:
            assert self._prbs_truth is not None
            return self._prbs_truth.get(a, b)
        lag = self._align["lag"]
        return self._truth.get(a + lag, b + lag)

    def _take(self, count: int) -> tuple[CF32, NDArray[np.uint8], int]:
        """The scored symbols among the buffer's first ``count`` (rotation removed), their truth,
        and how many there are."""
        i0 = self._pos
        phase = self._align["phase"]
        rot = np.complex64(complex(math.cos(phase), -math.sin(phase)))
        pieces = self._ranges(i0, i0 + count)
        x = np.concatenate([self._buf[a - i0 : b - i0] for a, b in pieces] or [np.empty(0, np.complex64)]) * rot
        t = np.concatenate([self._truth_of(a, b) for a, b in pieces] or [np.empty(0, np.uint8)])
        return x, t, x.shape[0]

    def _score_unit(self, count: int) -> None:
        """Score the buffer's first ``count`` symbols, a loss window past them looked at first for
        a loss of sync (see the class)."""
        ahead = min(count + self._unit, self._buf.shape[0]) if self._prbs else count
        x, t, n = self._take(ahead)
        if self._prbs and n < ahead:
            raise RuntimeError("internal: a PRBS scores every symbol in sync")
        unit = self._scratch
        if self._prbs:
            # Windows of half a loss window, to one past the symbols scored: a loss in any of them
            # is found with the symbols before it, and scoring stops where the errors began.
            errors = bit_errors(x, t, self.m)
            end = first_loss(errors, self.m, max(1, self._unit // 2))
            if end is not None:
                rate = (int(self._meter.bit_errors) + 1) / (int(self._meter.bits) + 2)
                cut = slip_start(errors[:end], self.m, min(max(rate, 1e-4), 0.3))
                if cut < count:
                    self._counts["losses"] += 1
                    self._lost_at = (self._align["pattern"], self._align["lag_bits"])
                    count = cut
        used = min(count, n)
        x, t = x[:used], t[:used]
        unit.reset()
        sums: list[Any] = [0.0, 0.0, 0.0, 0]
        score_into(unit, x, t, sums)
        need = self.target_errors - int(self._meter.errors)
        if self.stop and int(unit.errors) >= need:
            used = prefix_to_error(unit, x, t, need)  # the symbol of the target-th error
            unit.reset()
            sums = [0.0, 0.0, 0.0, 0]
            score_into(unit, x[:used], t[:used], sums)
            self._stage = "stopped"
        self._meter.merge(unit)
        for j in range(4):
            self._sums[j] += sums[j]
        self._skipped += count - used
        self._buf, self._pos = self._buf[count:], self._pos + count
        if self._stage == "stopped":
            self._drop(self._buf.shape[0], False)
        elif self._lost_at is not None:
            self._stage = "sync"  # search again from the slip on

    def _advance(self, final: bool = False) -> None:
        """Go through the buffer as far as it goes; ``final``: the stream has ended."""
        while self._buf.shape[0]:
            if self._stage == "align":
                if self._buf.shape[0] < self._need and not final:
                    return
                if self._buf.shape[0] < self._need:
                    self._drop(self._buf.shape[0], False)  # too short to align
                    return
                self._run_align()
            elif self._stage == "sync":
                if not self._acquire(final):
                    return
            elif self._stage == "score":
                ahead = self.block + self._unit if self._prbs else self.block
                if self._buf.shape[0] < ahead and not final:
                    return
                self._score_unit(min(self.block, self._buf.shape[0]))
            else:  # failed or stopped
                self._drop(self._buf.shape[0], self._stage == "failed" and self._prbs)
                return

    def _copy(self) -> Any:
        """An accumulator in this one's state, to end without ending this one."""
        other = type(self).__new__(type(self))
        other.__dict__.update(self.__dict__)
        other._meter = self._new_meter()
        other._meter.set_state(self._meter.get_state())
        other._scratch = self._new_meter()
        other._sums, other._counts, other._align = list(self._sums), dict(self._counts), dict(self._align)
        if self._prbs_truth is not None:
            other._prbs_truth = sync.PrbsTruth(self._prbs_truth.pattern, self.m, self._prbs_truth.lag_bits)
            other._prbs_truth.set_state(self._prbs_truth.get_state())
        return other

    def _ended(self) -> Any:
        end = self._copy()
        end._advance(final=True)
        return end
