"""Symbol and bit error rates against a known sequence: :func:`ber`, its accumulator and result."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import (
    Any,
)

import numpy as np
from numpy.typing import NDArray

from ..modulation import order, psk_points
from ._ber_parts import _STOPPED_RUN, combine
from ._ber_parts import BerAlignment as BerAlignment
from ._ber_parts import BerPartial as BerPartial
from ._ber_result import BerResult as BerResult
from ._ber_result import Rate as Rate
from ._plot import plot_error_rates as plot_error_rates
from ._rate_states import NO_ALIGNMENT, restore_ber
from ._run import feed
from ._source import CF32, PROGRESS_DOC, SOURCE_DOC, Source, as_samples, describe, doc
from ._state import accumulator_docs, pack_state, samples_blob
from ._truth import _Truth

__all__ = ["BerAccumulator", "BerAlignment", "BerPartial", "BerResult", "Rate", "ber", "plot_error_rates"]


_GUARD = 256  # symbols in front of each scored window: a meter never aligned skips truth 0 .. 255


@accumulator_docs
class BerAccumulator:
    """Scores symbol-rate samples (one complex value per symbol) against a known truth.

    The truth is an array of symbol indices or a PRBS name ("PRBS-7" ... "PRBS-31", mapped to
    symbols with the meter's Gray code, see :mod:`kvaro.prbs`). The first t0 + n_marker +
    lag_span symbols are aligned with :meth:`kvaro.ber.BerMeter.align` on the marker
    truth[t0 : t0 + n_marker] (t0 defaults to lag_span, so the received stream may start up to
    lag_span symbols before or after the truth); the marker symbols are not scored. The
    stream is then scored in blocks of ``block`` symbols with the rotation found removed, by a
    :class:`kvaro.ber.BerMeter` fed the matching stretch of truth. With ``stop=True``
    scoring ends at the first block after which the meter has counted ``target_errors``
    symbol errors.

    Parts of one recording: the run over the part that holds the marker (from symbol 0) finds
    the :attr:`alignment`; a run over a later part is built with ``start`` (the recording index
    of its first symbol) and that ``alignment``, and scores its symbols exactly as one pass
    would. The first run's ``result(extra=[p for r in others for p in r.partials()])`` then has
    the counts and intervals of one pass over the whole (see :class:`BerResult`).

    Parameters
    ----------
    truth : str or array of int
        A PRBS name, or the symbol indices sent (1-D, each in 0 .. M - 1).
    modulation : str or int
        See :func:`kvaro.modulation.order`.
    target_errors : int
        Symbol errors that are enough (:attr:`BerResult.enough`; with ``stop``, the end).
    conf : float
        Two-sided confidence of the intervals, in (0, 1).
    n_marker : int
        Marker symbols, >= 8.
    t0 : int, optional
        Truth index of the marker's first symbol; default ``lag_span``.
    lag_span : int
        Symbols the marker search reaches either way, >= 1.
    pfa : float
        False-alarm probability of the whole marker search.
    stop : bool
        End the scoring once ``target_errors`` symbol errors are counted.
    block : int
        Symbols scored at a time, >= 1 (where ``stop`` can end it).
    start : int
        Recording index of the first symbol this run sees (a part after the first).
    alignment : BerAlignment, optional
        The alignment of the run over the part that holds the marker; needed when ``start`` > 0.

    Raises
    ------
    TypeError
        A truth that is not a PRBS name or a 1-D integer array, or an alignment of another type.
    ValueError
        An argument out of its range, an unknown PRBS or modulation, a marker that does not fit
        in the truth, or ``start`` > 0 without an alignment.
    """

    def __init__(
        self,
        truth: str | Any,
        modulation: str | int = "qpsk",
        target_errors: int = 200,
        conf: float = 0.99,
        n_marker: int = 256,
        t0: int | None = None,
        lag_span: int = 200,
        pfa: float = 1e-6,
        stop: bool = False,
        block: int = 4096,
        start: int = 0,
        alignment: BerAlignment | None = None,
    ) -> None:
        self.modulation, self.m = order(modulation)
        self._truth = _Truth(truth, self.m)
        self.n_marker, self.lag_span = int(n_marker), int(lag_span)
        self.t0 = self.lag_span if t0 is None else int(t0)
        if self.n_marker < 8 or self.lag_span < 1 or self.t0 < 0 or int(block) < 1:
            raise ValueError("n_marker must be >= 8, lag_span and block >= 1, t0 >= 0")
        if self._truth.length is not None and self.t0 + self.n_marker > self._truth.length:
            raise ValueError(
                f"the marker truth[{self.t0}:{self.t0 + self.n_marker}] does not fit in "
                f"{self._truth.length} truth symbols"
            )
        self.pfa, self.stop, self.block = float(pfa), bool(stop), int(block)
        self.target_errors, self.conf = int(target_errors), float(conf)
        self._meter = self._new_meter()
        self._need = self.t0 + self.n_marker + self.lag_span
        self._stage = "align"  # then "score", "failed" or "stopped"
        self._align: dict[str, Any] = dict(NO_ALIGNMENT)
        self._given: dict[str, Any] | None = None  # the alignment passed in
        self._buf = np.empty(0, np.complex64)
        self._pos = 0  # absolute index of _buf[0]
        self._sums = [0.0, 0.0, 0.0, 0]  # re, im of sum rx*conj(ref); sum |rx|^2; symbols
        self._skipped = 0
        self.samples_seen = 0
        self.start = int(start)
        if self.start < 0:
            raise ValueError(f"start must be >= 0, got {start}")
        if alignment is not None:
            if not isinstance(alignment, BerAlignment):
                raise TypeError("alignment must be a BerAlignment (the .alignment of another BerAccumulator)")
            self._align = {
                "lag": int(alignment.lag),
                "phase": float(alignment.phase),
                "margin_db": float(alignment.margin_db),
                "ok": bool(alignment.ok),
            }
            self._given = dict(self._align)
            self._stage = "score" if alignment.ok else "failed"
        elif self.start:
            raise ValueError(
                f"a run that starts at symbol {self.start} does not see the marker at the start of the "
                "recording: pass alignment=, the .alignment of the run over the part that holds it"
            )
        self._pos = self.start

    def _config(self) -> dict[str, Any]:
        return {
            "m": self.m,
            "truth": self._truth.name,
            "n_marker": self.n_marker,
            "t0": self.t0,
            "lag_span": self.lag_span,
            "pfa": self.pfa,
            "stop": self.stop,
            "block": self.block,
            "target_errors": self.target_errors,
            "conf": self.conf,
        }

    @property
    def done(self) -> bool:
        """True once nothing more will be scored (alignment failed, or stopped when enough)."""
        return self._stage in ("failed", "stopped")

    @property
    def alignment(self) -> BerAlignment | None:
        """The alignment that scores this run: found on the marker, or passed in; None while the
        run has not seen enough symbols to detect the marker."""
        if self._stage == "align":
            return None
        a = self._align
        return BerAlignment(bool(a["ok"]), int(a["lag"]), float(a["phase"]), float(a["margin_db"]))

    def _plan(self) -> tuple[tuple[str, Any], ...]:
        return (
            ("m", self.m),
            ("truth", self._truth.name),
            ("n_marker", self.n_marker),
            ("t0", self.t0),
            ("target_errors", self.target_errors),
            ("conf", self.conf),
        )

    def _run_align(self) -> None:
        from .. import ber as _ber

        head = self._buf[: self._need]
        aligner = _ber.BerMeter(m=self.m)
        aligner.set_truth(self._truth_head())
        ok = aligner.align(head, t0=self.t0, n_marker=self.n_marker, period=0, lag_span=self.lag_span, pfa=self.pfa)
        self._align = {
            "lag": int(aligner.lag),
            "phase": float(aligner.phase),
            "margin_db": float(aligner.align_margin_db),
            "ok": bool(ok),
        }
        self._stage = "score" if ok else "failed"

    def _truth_head(self) -> NDArray[np.uint8]:
        if self._truth.array is not None:
            return self._truth.array
        from .. import prbs

        return prbs.symbols(self._truth.name, self.m, self.t0 + self.n_marker)

    def _ranges(self, i0: int, i1: int, lag: int | None = None) -> list[tuple[int, int]]:
        """rx index ranges within [i0, i1) whose truth index lies in the truth and outside the marker
        (rx symbol i carrying truth symbol i + lag, by default the alignment's)."""
        lag = self._align["lag"] if lag is None else lag
        lo, hi = max(i0, -lag), i1 if self._truth.length is None else min(i1, self._truth.length - lag)
        if lo >= hi:
            return []
        m0, m1 = self.t0 - lag, self.t0 + self.n_marker - lag  # the marker, in rx indices
        return [(a, b) for a, b in ((lo, min(hi, m0)), (max(lo, m1), hi)) if a < b]

    def _score(self, meter: Any, truth: _Truth, rx: CF32, i0: int, sums: list[Any]) -> int:
        """Score rx (absolute indices from i0) with ``meter``; return the symbols scored."""
        lag, phase = self._align["lag"], self._align["phase"]
        conj_points = np.conj(psk_points(self.m))
        rot = np.complex64(complex(math.cos(phase), -math.sin(phase)))
        scored = 0
        for a, b in self._ranges(i0, i0 + rx.shape[0]):
            seg = rx[a - i0 : b - i0] * rot
            t = truth.get(a + lag, b + lag)
            ext_truth = np.zeros(_GUARD + t.shape[0], np.uint8)
            ext_truth[_GUARD:] = t
            ext_rx = np.zeros(_GUARD + seg.shape[0], np.complex64)
            ext_rx[_GUARD:] = seg
            meter.set_truth(ext_truth)
            scored += meter.score(ext_rx, _GUARD, _GUARD + seg.shape[0])
            wide = seg.astype(np.complex128)
            xr = np.sum(wide * conj_points[t])
            sums[0] += float(xr.real)
            sums[1] += float(xr.imag)
            sums[2] += float(np.sum(wide.real**2 + wide.imag**2))
            sums[3] += seg.shape[0]
        return scored

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        if self.done:
            self._skipped += x.shape[0]
            return
        self._buf = np.concatenate([self._buf, x]) if self._buf.shape[0] else x.copy()
        if self._stage == "align":
            if self._buf.shape[0] < self._need:
                return
            self._run_align()
            if self.done:
                self._skipped += self._buf.shape[0]
                self._buf = np.empty(0, np.complex64)
                return
        i = 0
        while self._buf.shape[0] - i >= self.block:
            i0 = self._pos + i
            scored = self._score(self._meter, self._truth, self._buf[i : i + self.block], i0, self._sums)
            self._skipped += self.block - scored
            i += self.block
            if self.stop and self._meter.enough:
                self._stage = "stopped"
                self._skipped += self._buf.shape[0] - i
                i = self._buf.shape[0]
                break
        self._buf, self._pos = self._buf[i:].copy(), self._pos + i

    def _tally(self) -> BerPartial:
        """The counts so far, the partial last block included."""
        from .. import ber as _ber

        meter, sums, skipped = self._meter, list(self._sums), self._skipped
        tail = self._buf.shape[0]
        if self._stage == "score" and tail:
            # The partial last block, scored on copies so that the accumulation can go on.
            meter = _ber.BerMeter(m=self.m, target_errors=self.target_errors, conf=self.conf)
            meter.set_state(self._meter.get_state())
            truth = _Truth(self._truth.array if self._truth.array is not None else self._truth.name, self.m)
            truth.set_state(self._truth.get_state())
            skipped += tail - self._score(meter, truth, self._buf, self._pos, sums)
        elif self._stage == "align":
            skipped += tail  # too short to align
        a = self._align
        return BerPartial(
            self._plan(),
            BerAlignment(bool(a["ok"]), int(a["lag"]), float(a["phase"]), float(a["margin_db"])),
            self.samples_seen,
            skipped,
            int(meter.errors),
            int(meter.symbols),
            int(meter.bit_errors),
            int(meter.bits),
            (float(sums[0]), float(sums[1]), float(sums[2]), int(sums[3])),
        )

    def partials(self) -> list[BerPartial]:
        """What this run counted, for the :meth:`result` (``extra=``) of the run over another part
        of the recording.

        Returns
        -------
        list of BerPartial

        Raises
        ------
        ValueError
            For a run with ``stop=True``: it ends on its own count, which no part of a recording
            can know for the whole (build the parts with stop=False).
        """
        if self.stop:
            raise ValueError(_STOPPED_RUN)
        return [self._tally()]

    def result(self, extra: Sequence[BerPartial] = ()) -> BerResult:
        """The rates so far (the accumulation can go on).

        Parameters
        ----------
        extra : sequence of BerPartial, optional
            The :meth:`partials` of runs over other parts of the same recording, measured alike
            (the same modulation, truth, marker, target_errors and conf): counts add, rates and
            intervals come from the sums, never from averaged rates; Es/N0 comes from the
            summed sums (equal to one pass up to the rounding of float64 sums cut at other
            places).

        Returns
        -------
        BerResult

        Raises
        ------
        ValueError
            When a part was measured otherwise, or this run has ``stop=True``.
        """
        from .. import ber as _ber

        own = self._tally()
        if extra and self.stop:
            raise ValueError(_STOPPED_RUN)
        parts = [own] + list(extra)
        t = combine(parts) if extra else own
        ser, bit = self._meter.interval(t.errors, t.symbols), self._meter.interval(t.bit_errors, t.bits)
        esn0_db = ser_th = ber_th = loss = None
        if t.sums[3]:
            n = t.sums[3]
            gain2 = (t.sums[0] / n) ** 2 + (t.sums[1] / n) ** 2
            noise = t.sums[2] / n - gain2
            if noise > 0 and gain2 > 0:
                esn0 = gain2 / noise
                esn0_db = 10 * math.log10(esn0)
                ser_th, ber_th = _ber.ber_theory_ser(self.m, esn0), _ber.ber_theory_ber(self.m, esn0)
                if t.errors:
                    loss = esn0_db - _ber.ber_esn0_db_for_ser(self.m, t.errors / t.symbols)
        return BerResult(
            modulation=self.modulation,
            m=self.m,
            aligned=all(p.alignment.ok for p in parts),
            lag=own.alignment.lag,
            phase=own.alignment.phase,
            align_margin_db=min(p.alignment.margin_db for p in parts),
            symbols_seen=t.symbols_seen,
            symbols=t.symbols,
            skipped=t.skipped,
            ser=Rate.of(ser),
            ber=Rate.of(bit),
            conf=self.conf,
            esn0_db=esn0_db,
            ser_theory=ser_th,
            ber_theory=ber_th,
            implementation_loss_db=loss,
            enough=t.errors >= self._meter.target_errors,
            stopped=self._stage == "stopped",
            alignments=len({(p.alignment.lag, p.alignment.phase) for p in parts}),
        )

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "stage": self._stage,
            "align": self._align,
            "pos": self._pos,
            "sums": self._sums,
            "skipped": self._skipped,
        }
        return pack_state(
            "ber", self._config(), fields, [self._meter.get_state(), self._truth.get_state(), samples_blob(self._buf)]
        )

    def set_state(self, blob: bytes) -> None:
        restore_ber(self, blob)

    def _new_meter(self) -> Any:
        from .. import ber as _ber

        return _ber.BerMeter(m=self.m, target_errors=self.target_errors, conf=self.conf)


@doc(source=SOURCE_DOC, progress=PROGRESS_DOC)
def ber(
    source: Source,
    truth: str | Any,
    modulation: str | int = "qpsk",
    target_errors: int = 200,
    conf: float = 0.99,
    n_marker: int = 256,
    t0: int | None = None,
    lag_span: int = 200,
    pfa: float = 1e-6,
    stop: bool = False,
    progress: bool = False,
) -> BerResult:
    """Symbol and bit error rates of symbol-rate samples against a known truth.

    Parameters
    ----------
    {source}
    truth : str or array of int
        A PRBS name ("PRBS-7" ... "PRBS-31") or the symbol indices sent.
    modulation, target_errors, conf, n_marker, t0, lag_span, pfa, stop
        See :class:`BerAccumulator`.
    {progress}

    Returns
    -------
    BerResult

    Raises
    ------
    TypeError, ValueError
        For a source, truth or argument that cannot be used, naming it.
    """
    _, _, total = describe(source, None, None)
    acc = BerAccumulator(truth, modulation, target_errors, conf, n_marker, t0, lag_span, pfa, stop)
    feed(acc, source, progress, total, "ber", stop=lambda: acc.done)
    return acc.result()
