"""Symbol and bit error rates against a known sequence: :func:`ber`, its accumulator and result."""

from __future__ import annotations

import hashlib
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import (
    Any,
)

import numpy as np
from numpy.typing import NDArray

from .._json import jsonable
from ._plot import _matplotlib_axes
from ._run import _drive
from ._source import CF32, Source, _describe, as_samples
from ._state import _blob_samples, _pack_state, _samples_blob, _unpack_state

_MODULATIONS = {"bpsk": 2, "qpsk": 4, "8psk": 8}


def _order(modulation: str | int) -> tuple[str, int]:
    if isinstance(modulation, str):
        key = modulation.lower()
        if key in _MODULATIONS:
            return key, _MODULATIONS[key]
    elif modulation in (2, 4, 8):
        m = int(modulation)
        return {2: "bpsk", 4: "qpsk", 8: "8psk"}[m], m
    raise ValueError(f'modulation must be "bpsk", "qpsk" or "8psk" (or m = 2, 4, 8), got {modulation!r}')


@dataclass
class Rate:
    """An error rate with its confidence interval (see :class:`kvaro.ber.BerInterval`)."""

    p_hat: float
    lo: float
    hi: float
    errors: int
    count: int

    def to_dict(self) -> dict[str, Any]:
        return {
            "p_hat": jsonable(self.p_hat),
            "lo": jsonable(self.lo),
            "hi": jsonable(self.hi),
            "errors": self.errors,
            "count": self.count,
        }


@dataclass
class BerResult:
    """Symbol and bit error rates of a run, with the alignment that scored it.

    ``esn0_db`` is measured from the aligned symbols against the truth (data-aided: the complex
    gain onto the reference points, and the power of what is left). ``ser_theory`` and
    ``ber_theory`` are coherent m-PSK at that Es/N0; ``implementation_loss_db`` is the measured
    Es/N0 minus the Es/N0 at which theory gives the measured SER (None without errors).

    A result combined from several parts (:meth:`BerAccumulator.result` with ``extra=``) has
    the summed counts and the intervals of those sums; Es/N0, theory and loss are recomputed
    from the summed quantities; ``aligned`` holds when every part was aligned, and
    ``align_margin_db`` is the smallest margin of the parts. ``lag`` and ``phase`` are those of
    the accumulator whose result it is; ``alignments`` counts the distinct (lag, phase) pairs
    that scored the parts (1 when the parts took one alignment).
    """

    modulation: str
    m: int
    aligned: bool  #: the marker was detected; without it nothing is scored
    lag: int  #: rx symbol i carries truth symbol i + lag
    phase: float  #: carrier rotation removed before the decisions, radians
    align_margin_db: float
    symbols_seen: int
    symbols: int  #: symbols scored
    skipped: int  #: seen but not scored: the marker, truth out of range, or after the stop
    ser: Rate
    ber: Rate
    conf: float
    esn0_db: float | None
    ser_theory: float | None
    ber_theory: float | None
    implementation_loss_db: float | None
    enough: bool  #: target_errors symbol errors counted
    stopped: bool  #: scoring stopped once enough (stop=True)
    alignments: int = 1  #: distinct alignments among the parts combined

    def to_dict(self) -> dict[str, Any]:
        return {
            "modulation": self.modulation,
            "m": self.m,
            "aligned": self.aligned,
            "lag": self.lag,
            "phase_rad": self.phase,
            "align_margin_db": jsonable(self.align_margin_db),
            "alignments": self.alignments,
            "symbols_seen": self.symbols_seen,
            "symbols": self.symbols,
            "skipped": self.skipped,
            "ser": self.ser.to_dict(),
            "ber": self.ber.to_dict(),
            "conf": self.conf,
            "esn0_db": None if self.esn0_db is None else jsonable(self.esn0_db),
            "ser_theory": self.ser_theory,
            "ber_theory": self.ber_theory,
            "implementation_loss_db": self.implementation_loss_db,
            "enough": self.enough,
            "stopped": self.stopped,
        }

    def plot(self, ax: Any = None) -> Any:
        ax = plot_error_rates(ax, self.m, self.esn0_db, [("SER", self.ser), ("BER", self.ber)], self.conf)
        ax.set_title(f"{self.modulation.upper()}: {self.symbols} symbols scored")
        return ax


def plot_error_rates(
    ax: Any, m: int, esn0_db: float | None, rates: Sequence[tuple[str, Rate]], conf: float, where: str = "measured"
) -> Any:
    """Coherent m-PSK SER and BER theory over Es/N0, and measured rates with their interval bars
    at ``esn0_db`` (the Es/N0 the measurement was taken at; ``where`` says how it is known)."""
    from .. import ber as _ber

    ax = _matplotlib_axes(ax)
    known = esn0_db is not None and math.isfinite(esn0_db)
    centre = float(esn0_db) if esn0_db is not None and known else 8.0
    grid = np.linspace(min(0.0, centre - 6.0), centre + 5.0, 200)
    colours = {"SER": "tab:blue", "BER": "tab:orange"}
    for name, theory in (("SER", _ber.ber_theory_ser), ("BER", _ber.ber_theory_ber)):
        ax.semilogy(
            grid,
            [theory(m, 10 ** (g / 10)) for g in grid],
            lw=1,
            color=colours[name],
            label=f"{name} theory, coherent {m}-PSK",
        )
    lows = []
    for name, rate in rates:
        if known and rate.count and rate.errors:
            p = min(rate.p_hat, 1.0)
            lo, hi = min(rate.lo, p), min(rate.hi, 1.0)
            lows.append(lo)
            ax.errorbar(
                [centre],
                [p],
                yerr=[[p - lo], [hi - p]],
                fmt="o",
                capsize=4,
                color=colours.get(name, "k"),
                label=f"{name} measured, {100 * conf:g}% interval",
            )
    ax.set_ylim(max(min(lows, default=1e-6) / 100, 1e-12), 1.0)
    ax.set_xlabel(f"Es/N0 (dB; measured point at the {where} Es/N0)")
    ax.set_ylabel("error rate")
    ax.legend(loc="lower left")
    ax.grid(True, which="both", alpha=0.3)
    return ax


class _Truth:
    """Truth symbols by absolute index: an array, or a PRBS read forwards."""

    def __init__(self, truth: str | Any, m: int) -> None:
        self.m = m
        self.array: NDArray[np.uint8] | None = None
        self.gen: Any | None = None
        if isinstance(truth, str):
            from .. import prbs

            self.gen = prbs.Prbs(truth)
            self.name = truth
            self.length: int | None = None
            self._next = 0
        else:
            t = np.asarray(truth)
            if t.ndim != 1 or t.dtype.kind not in "iu" or t.size == 0:
                raise TypeError("truth must be a PRBS name or a non-empty 1-D integer array of symbol indices")
            if t.min() < 0 or t.max() >= m:
                raise ValueError(f"truth symbol indices must lie in 0 .. {m - 1}")
            self.array = t.astype(np.uint8)
            self.name = "array:" + hashlib.sha256(self.array.tobytes()).hexdigest()
            self.length = int(t.size)

    def get(self, lo: int, hi: int) -> NDArray[np.uint8]:
        """Symbols lo .. hi-1; a PRBS is read forwards only (lo at or after the last hi)."""
        if self.array is not None:
            return self.array[lo:hi]
        assert self.gen is not None
        if lo > self._next:
            self.gen.skip((lo - self._next) * _bits(self.m))
        elif lo < self._next:
            raise ValueError("internal: a PRBS truth is read forwards only")
        self._next = hi
        out: NDArray[np.uint8] = self.gen.symbols(self.m, hi - lo)
        return out

    def get_state(self) -> bytes:
        return b"" if self.gen is None else self._next.to_bytes(16, "little") + self.gen.get_state()

    def set_state(self, b: bytes) -> None:
        if self.gen is not None:
            self._next = int.from_bytes(b[:16], "little")
            self.gen.set_state(b[16:])


def _bits(m: int) -> int:
    return {2: 1, 4: 2, 8: 3}[m]


_STOPPED_RUN = (
    "a run with stop=True ends on its own error count and cannot be combined with other parts: build "
    "the parts with stop=False"
)


_GUARD = 256  # symbols in front of each scored window: a meter never aligned skips truth 0 .. 255


@dataclass(frozen=True)
class BerAlignment:
    """Where a stream sits against its truth: rx symbol i carries truth symbol i + lag, rotated
    by ``phase`` radians, as a marker detection found it (``ok``) with ``margin_db`` to spare.
    The :attr:`BerAccumulator.alignment` of the run over the part of a recording that holds the
    marker; the runs over later parts take it (``alignment=``) instead of a marker of their own."""

    ok: bool
    lag: int
    phase: float
    margin_db: float


@dataclass(frozen=True)
class BerPartial:
    """What one :class:`BerAccumulator` counted (:meth:`BerAccumulator.partials`), to combine with
    the run over another part of the same recording (:meth:`BerAccumulator.result`, ``extra=``).

    ``plan`` is what must agree for counts to add (modulation, truth, marker, target_errors,
    conf); the counts and ``sums`` (re and im of sum rx conj(ref), sum |rx|^2, symbols: what
    Es/N0 is formed from) add; ``alignment`` is the part's own."""

    plan: tuple[tuple[str, Any], ...]
    alignment: BerAlignment
    symbols_seen: int
    skipped: int
    errors: int
    symbols: int
    bit_errors: int
    bits: int
    sums: tuple[float, float, float, int]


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
        from .. import ber as _ber

        self.modulation, self.m = _order(modulation)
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
        self._meter = _ber.BerMeter(m=self.m, target_errors=self.target_errors, conf=self.conf)
        self._need = self.t0 + self.n_marker + self.lag_span
        self._stage = "align"  # then "score", "failed" or "stopped"
        self._align: dict[str, Any] = {"lag": 0, "phase": 0.0, "margin_db": -math.inf, "ok": False}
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

    def _ranges(self, i0: int, i1: int) -> list[tuple[int, int]]:
        """rx index ranges within [i0, i1) whose truth index lies in the truth and outside the marker."""
        lag = self._align["lag"]
        lo, hi = max(i0, -lag), i1 if self._truth.length is None else min(i1, self._truth.length - lag)
        if lo >= hi:
            return []
        m0, m1 = self.t0 - lag, self.t0 + self.n_marker - lag  # the marker, in rx indices
        return [(a, b) for a, b in ((lo, min(hi, m0)), (max(lo, m1), hi)) if a < b]

    def _score(self, meter: Any, truth: _Truth, rx: CF32, i0: int, sums: list[Any]) -> int:
        """Score rx (absolute indices from i0) with ``meter``; return the symbols scored."""
        lag, phase = self._align["lag"], self._align["phase"]
        theta0 = math.pi / 4 if self.m == 4 else 0.0
        conj_points = np.exp(-1j * (2 * np.pi / self.m * np.arange(self.m) + theta0))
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
        of the recording. A run with ``stop=True`` has none to give: it ends on its own count,
        which no part of a recording can know for the whole (build the parts with stop=False)."""
        if self.stop:
            raise ValueError(_STOPPED_RUN)
        return [self._tally()]

    def _combine(self, parts: list[BerPartial]) -> BerPartial:
        """Counts and sums added, in part order."""
        plan = parts[0].plan
        for p in parts[1:]:
            if not isinstance(p, BerPartial):
                raise TypeError("extra must hold BerPartial records (from BerAccumulator.partials())")
            if p.plan != plan:
                diff = ", ".join(
                    f"{k} {v!r} here, {dict(p.plan).get(k)!r} there" for k, v in plan if dict(p.plan).get(k) != v
                )
                raise ValueError(f"cannot combine runs measured differently: {diff}")

        def total(name: str) -> int:
            return sum(int(getattr(p, name)) for p in parts)

        sums = [0.0, 0.0, 0.0, 0]
        for p in parts:
            for k in range(4):
                sums[k] += p.sums[k]
        return BerPartial(
            plan,
            parts[0].alignment,
            total("symbols_seen"),
            total("skipped"),
            total("errors"),
            total("symbols"),
            total("bit_errors"),
            total("bits"),
            (sums[0], sums[1], sums[2], int(sums[3])),
        )

    def result(self, extra: Sequence[BerPartial] = ()) -> BerResult:
        """The rates so far. ``extra`` adds the :meth:`partials` of runs over other parts of the
        same recording, measured alike (the same modulation, truth, marker, target_errors and
        conf; ValueError otherwise): counts add, rates and intervals come from the sums, never
        from averaged rates; Es/N0 comes from the summed sums (equal to one pass up to the
        rounding of float64 sums cut at other places)."""
        from .. import ber as _ber

        own = self._tally()
        if extra and self.stop:
            raise ValueError(_STOPPED_RUN)
        parts = [own] + list(extra)
        t = self._combine(parts) if extra else own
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
            ser=Rate(ser.p_hat, ser.lo, ser.hi, ser.errors, ser.symbols),
            ber=Rate(bit.p_hat, bit.lo, bit.hi, bit.errors, bit.symbols),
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
        return _pack_state(
            "ber", self._config(), fields, [self._meter.get_state(), self._truth.get_state(), _samples_blob(self._buf)]
        )

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "ber", self._config())
        if len(blobs) != 3:
            raise ValueError("state does not match this accumulator")
        self._meter.set_state(blobs[0])
        self._truth.set_state(blobs[1])
        self._buf = _blob_samples(blobs[2])
        self.samples_seen, self._stage, self._pos = int(fields["seen"]), fields["stage"], int(fields["pos"])
        self._align, self._sums, self._skipped = fields["align"], fields["sums"], int(fields["skipped"])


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
    """Symbol and bit error rates of symbol-rate samples against ``truth`` (an array of symbol
    indices or a PRBS name), see :class:`BerAccumulator`."""
    _, _, total = _describe(source, None, None)
    acc = BerAccumulator(truth, modulation, target_errors, conf, n_marker, t0, lag_span, pfa, stop)
    _drive(acc, source, progress, total, "ber", stop=lambda: acc.done)
    return acc.result()
