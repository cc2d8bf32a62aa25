"""Symbol and bit error rates against a known sequence: :func:`ber`, its accumulator and result."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

from .. import prbs
from ..modulation import bits_per_symbol, order
from . import _prbs_sync as sync
from . import _theory as theory
from ._ber_parts import _STOPPED_RUN, combine
from ._ber_parts import BerAlignment as BerAlignment
from ._ber_parts import BerPartial as BerPartial
from ._ber_result import BerResult as BerResult
from ._ber_result import Rate as Rate
from ._ber_result import rates
from ._ber_stream import BerStream
from ._claim import Claim as Claim
from ._claim import claim as claim
from ._plot import plot_error_rates as plot_error_rates
from ._rate_states import NO_ALIGNMENT, restore_ber
from ._run import feed
from ._source import PROGRESS_DOC, SOURCE_DOC, Source, as_samples, describe, doc
from ._state import accumulator_docs, pack_state, samples_blob
from ._truth import _Truth

__all__ = [
    "BerAccumulator",
    "BerAlignment",
    "BerPartial",
    "BerResult",
    "Claim",
    "Rate",
    "ber",
    "claim",
    "plot_error_rates",
]


_AUTO = ("auto", "prbs-auto", "prbsauto")


def _patterns(truth: str) -> list[str]:
    """The patterns a PRBS truth names: one, or all of them for "auto"."""
    if truth.lower() in _AUTO:
        return list(prbs.NAMES)
    return [prbs.canonical(truth)]


@accumulator_docs
class BerAccumulator(BerStream):
    """Scores symbol-rate samples (one complex value per symbol) against a known truth.

    The truth is a PRBS name (one of :data:`kvaro.prbs.NAMES`, such as "PRBS-15" or its
    reciprocal form "PRBS-15r", or "auto" for whichever of them the stream holds), mapped to
    symbols with the meter's Gray code (see :mod:`kvaro.prbs`), or an array of symbol indices.

    A PRBS is found at any phase, as a BER tester finds it (:mod:`kvaro.measure._prbs_sync`): the
    register is loaded from received bits at each of the M carrier turns and verified against the
    bits that follow; scoring starts after the bits it was loaded from. The first sync must come
    within ``sync_span`` symbols. While scoring, a window of about 1024 bits with more than 37.5 %
    of them in error means sync is lost (a slip, dropped samples): the window is not counted and
    the pattern is searched for again from there; :attr:`BerResult.sync_losses` counts these,
    :attr:`BerResult.slips` those after which the pattern sat elsewhere, and
    :attr:`BerResult.unsynced` the symbols not scored while out of sync.

    An array truth is aligned with :meth:`kvaro.ber.BerMeter.align` on the marker truth[t0 : t0 +
    n_marker] within the first t0 + n_marker + lag_span symbols (t0 defaults to lag_span, so the
    received stream may start up to lag_span symbols before or after the truth); the marker
    symbols are not scored.

    The stream is scored in blocks of ``block`` symbols (for a PRBS, windows of the loss rule) with
    the rotation found removed, by a :class:`kvaro.ber.BerMeter`. With ``stop=True`` scoring ends
    at the symbol that holds the ``target_errors``-th symbol error, so that the unbiased rate of
    such a run, (r - 1)/(N - 1), applies (:attr:`Rate.estimator`); a run that ends on the data
    gives r/N.

    Parts of one recording: the run over the part that holds the first sync (from symbol 0) finds
    the :attr:`alignment`; a run over a later part is built with ``start`` (the recording index
    of its first symbol) and that ``alignment``, and scores its symbols exactly as one pass
    would. The first run's ``result(extra=[p for r in others for p in r.partials()])`` then has
    the counts and intervals of one pass over the whole (see :class:`BerResult`).

    Parameters
    ----------
    truth : str or array of int
        A PRBS name or "auto", or the symbol indices sent (1-D, each in 0 .. M - 1).
    modulation : str or int
        See :func:`kvaro.modulation.order`.
    target_errors : int
        Symbol errors that are enough (:attr:`BerResult.enough`; with ``stop``, the end).
    conf : float
        Two-sided confidence of the intervals, in (0, 1).
    n_marker : int
        Marker symbols of an array truth, >= 8 (a PRBS needs none).
    t0 : int, optional
        Truth index of the marker's first symbol; default ``lag_span``. Only for an array truth.
    lag_span : int
        Symbols the marker search reaches either way, >= 1.
    pfa : float
        False-alarm probability of the whole marker search.
    stop : bool
        End the scoring at the ``target_errors``-th symbol error.
    block : int
        Symbols scored at a time, >= 1.
    start : int
        Recording index of the first symbol this run sees (a part after the first).
    alignment : BerAlignment, optional
        The alignment of the run over the part that holds the first sync; needed when ``start``
        > 0.
    sync_span : int
        Symbols within which a PRBS must first be found, at least one acquisition window
        (4096 bits).

    Raises
    ------
    TypeError
        A truth that is not a PRBS name or a 1-D integer array, or an alignment of another type.
    ValueError
        An argument out of its range, an unknown PRBS or modulation, a marker that does not fit
        in the truth or given with a PRBS, or ``start`` > 0 without an alignment.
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
        sync_span: int = 1 << 16,
    ) -> None:
        self.modulation, self.m = order(modulation)
        self._k = bits_per_symbol(self.m)
        self._prbs = isinstance(truth, str)
        self._patterns = _patterns(truth) if self._prbs else []
        if self._prbs and t0 is not None:
            raise ValueError("t0 and n_marker name a marker in an array truth; a PRBS is found from its own bits")
        self._truth = None if self._prbs else _Truth(truth, self.m)
        self._truth_name = ("auto" if len(self._patterns) > 1 else self._patterns[0]) if self._prbs else ""
        self.n_marker, self.lag_span = int(n_marker), int(lag_span)
        self.t0 = self.lag_span if t0 is None else int(t0)
        self.sync_span = int(sync_span)
        self._window = sync.window_symbols(self.m, sync.SYNC_BITS)
        if self.n_marker < 8 or self.lag_span < 1 or self.t0 < 0 or int(block) < 1 or self.sync_span < self._window:
            raise ValueError(
                f"n_marker must be >= 8, lag_span and block >= 1, t0 >= 0, sync_span >= {self._window} symbols"
            )
        length = None if self._truth is None else self._truth.length
        if length is not None and self.t0 + self.n_marker > length:
            raise ValueError(
                f"the marker truth[{self.t0}:{self.t0 + self.n_marker}] does not fit in {length} truth symbols"
            )
        self.pfa, self.stop, self.block = float(pfa), bool(stop), int(block)
        self.target_errors, self.conf = int(target_errors), float(conf)
        self._unit = sync.window_symbols(self.m, sync.LOSS_BITS)  # the loss of sync is judged on these
        self._meter = self._new_meter()
        self._scratch = self._new_meter()
        self._need = self.t0 + self.n_marker + self.lag_span
        self._stage = "sync" if self._prbs else "align"  # then "score", "failed" or "stopped"
        self._align: dict[str, Any] = dict(NO_ALIGNMENT)
        self._given: dict[str, Any] | None = None  # the alignment passed in
        self._prbs_truth: sync.PrbsTruth | None = None
        self._buf = np.empty(0, np.complex64)
        self._sums = [0.0, 0.0, 0.0, 0]  # re, im of sum rx*conj(ref); sum |rx|^2; symbols
        self._skipped = 0
        self._counts = {"losses": 0, "slips": 0, "unsynced": 0, "synced": 0, "tries": 0}
        self._lost_at: tuple[str, int] | None = None  # the sync lost last, to tell a slip from a fade
        self.sync_note: str | None = None
        self.other_pattern: str | None = None  #: what the stream holds instead, when the PRBS was not found
        self.samples_seen = 0
        self.start = int(start)
        if self.start < 0:
            raise ValueError(f"start must be >= 0, got {start}")
        if alignment is not None:
            if not isinstance(alignment, BerAlignment):
                raise TypeError("alignment must be a BerAlignment (the .alignment of another BerAccumulator)")
            if self._prbs and alignment.ok and alignment.pattern is None:
                raise ValueError("this alignment was found on a marker: a PRBS run needs one found on a PRBS")
            self._set_align(
                alignment.ok, alignment.lag, alignment.phase, alignment.margin_db, alignment.pattern, alignment.lag_bits
            )
            self._given = dict(self._align)
            self._stage = "score" if alignment.ok else "failed"
            self._counts["synced"] = 1
        elif self.start:
            raise ValueError(
                f"a run that starts at symbol {self.start} does not see the start of the recording: pass "
                "alignment=, the .alignment of the run over the part that holds the first sync"
            )
        self._pos = self.start  # absolute index of _buf[0]

    def _config(self) -> dict[str, Any]:
        return {
            "m": self.m,
            "truth": self._name(),
            "n_marker": self.n_marker,
            "t0": self.t0,
            "lag_span": self.lag_span,
            "pfa": self.pfa,
            "stop": self.stop,
            "block": self.block,
            "target_errors": self.target_errors,
            "conf": self.conf,
            "sync_span": self.sync_span,
        }

    def _name(self) -> str:
        return self._truth_name if self._truth is None else self._truth.name

    @property
    def done(self) -> bool:
        """True once nothing more will be scored (no sync, or stopped at the target)."""
        return self._stage in ("failed", "stopped")

    @property
    def alignment(self) -> BerAlignment | None:
        """The alignment that scores this run now: found on the stream, or passed in; None while
        the run has not yet found (or given up on) its first one."""
        if self._stage in ("align", "sync") and not self._counts["synced"]:
            return None
        a = self._align
        return BerAlignment(a["ok"], a["lag"], a["phase"], a["margin_db"], a["pattern"], a["lag_bits"])

    def _plan(self) -> tuple[tuple[str, Any], ...]:
        return (
            ("m", self.m),
            ("truth", self._name()),
            ("n_marker", self.n_marker),
            ("t0", self.t0),
            ("target_errors", self.target_errors),
            ("conf", self.conf),
        )

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        if self.done:
            self._skipped += x.shape[0]
            if self._stage == "failed" and self._prbs:
                self._counts["unsynced"] += x.shape[0]
            return
        self._buf = np.concatenate([self._buf, x]) if self._buf.shape[0] else x.copy()
        self._advance()

    def _tally(self, end: BerAccumulator | None = None) -> BerPartial:
        """The counts so far, the symbols not yet scored included as the stream's end."""
        end = self._ended() if end is None else end
        meter, sums, a, c = end._meter, end._sums, end._align, end._counts
        return BerPartial(
            self._plan(),
            BerAlignment(a["ok"], a["lag"], a["phase"], a["margin_db"], a["pattern"], a["lag_bits"]),
            self.samples_seen,
            end._skipped,
            int(meter.errors),
            int(meter.symbols),
            int(meter.bit_errors),
            int(meter.bits),
            (float(sums[0]), float(sums[1]), float(sums[2]), int(sums[3])),
            c["losses"],
            c["slips"],
            c["unsynced"],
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
        if extra and self.stop:
            raise ValueError(_STOPPED_RUN)
        end = self._ended()
        own = self._tally(end)
        parts = [own] + list(extra)
        t = combine(parts) if extra else own
        stopped = end._stage == "stopped"
        ser, bit = rates(self._meter, t.errors, t.symbols, t.bit_errors, t.bits, self._k, stopped)
        esn0_db = ser_th = ber_th = loss = None
        if t.sums[3]:
            n = t.sums[3]
            gain2 = (t.sums[0] / n) ** 2 + (t.sums[1] / n) ** 2
            noise = t.sums[2] / n - gain2
            if noise > 0 and gain2 > 0:
                esn0 = gain2 / noise
                esn0_db = 10 * math.log10(esn0)
                ser_th, ber_th = theory.ser(self.m, esn0), theory.ber(self.m, esn0)
                if t.errors:
                    needed = theory.esn0_db_for_ser(self.m, t.errors / t.symbols)
                    loss = esn0_db - needed if math.isfinite(needed) else None
        a = own.alignment
        return BerResult(
            modulation=self.modulation,
            m=self.m,
            aligned=all(p.alignment.ok for p in parts),
            lag=a.lag,
            phase=a.phase,
            align_margin_db=min(p.alignment.margin_db for p in parts),
            symbols_seen=t.symbols_seen,
            symbols=t.symbols,
            skipped=t.skipped,
            ser=ser,
            ber=bit,
            conf=self.conf,
            esn0_db=esn0_db,
            ser_theory=ser_th,
            ber_theory=ber_th,
            implementation_loss_db=loss,
            enough=t.errors >= self._meter.target_errors,
            stopped=stopped,
            alignments=len({(p.alignment.lag, p.alignment.lag_bits, p.alignment.phase) for p in parts}),
            pattern=a.pattern,
            lag_bits=a.lag_bits,
            sync_losses=t.losses,
            slips=t.slips,
            unsynced=t.unsynced,
            sync_note=end.sync_note,
            other_pattern=end.other_pattern,
        )

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "stage": self._stage,
            "align": self._align,
            "pos": self._pos,
            "sums": self._sums,
            "skipped": self._skipped,
            "counts": self._counts,
            "lost_at": None if self._lost_at is None else list(self._lost_at),
            "note": self.sync_note,
            "other": self.other_pattern,
        }
        truth = self._truth if self._truth is not None else self._prbs_truth
        truth_state = b"" if truth is None else truth.get_state()
        return pack_state(
            "ber", self._config(), fields, [self._meter.get_state(), truth_state, samples_blob(self._buf)]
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
        A PRBS name (one of :data:`kvaro.prbs.NAMES`: "PRBS-15", its reciprocal form "PRBS-15r",
        ...), "auto" for whichever of them the stream holds, or the symbol indices sent.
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
