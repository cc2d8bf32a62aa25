"""Error rates over bursts: :func:`bursts`, its accumulator and result.

A burst receiver for error-rate measurement: every burst carries the same known symbols (the
truth); one burst is read around each annotation with a given label (such as the detections
``kvaro detect --annotate`` writes), matched-filtered, sampled at its symbol instants, aligned
on a marker inside the truth (which gives its exact symbol alignment and carrier phase) and
scored into one meter, every symbol but the marker's.
"""

from __future__ import annotations

import bisect
import hashlib
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._json import jsonable
from ..errors import RecordingError
from ..modulation import order
from . import _theory as theory
from ._burst_rx import CONSTELLATION, Burst, _Receiver
from ._plot import plot_constellation
from ._rate_states import restore_bursts
from ._run import steps
from ._source import CF32, PLOT_DOC, ProgressBar, as_samples, doc
from ._state import accumulator_docs, pack_state, samples_blob
from ._truth import symbol_indices
from .ber import Rate, plot_error_rates

__all__ = ["Burst", "BurstsAccumulator", "BurstsResult", "annotated", "bursts", "default_marker"]


#: Symbols of the marker when none is named, at most.
DEFAULT_MARKER = 256


def default_marker(truth_len: int) -> tuple[int, int]:
    """The marker used when none is named: the first :data:`DEFAULT_MARKER` truth symbols, or
    the first half of a shorter truth.

    Parameters
    ----------
    truth_len : int
        Symbols in one burst's truth.

    Returns
    -------
    t0 : int
        Truth index of the marker's first symbol (0).
    n : int
        Marker symbols.
    """
    return 0, min(DEFAULT_MARKER, truth_len // 2)


@dataclass
class BurstsResult:
    """Symbol, bit and frame error rates over bursts, with link theory at an Es/N0.

    A frame is one burst's scored symbols, in error when any of them is; an annotation where no
    burst aligned counts as a frame in error too (a sync miss). Every rate's estimate is errors
    over count (``estimator`` "r/N"): a run over bursts stops, when it stops, after the burst
    that reaches the target, not at the error itself, where no estimator of the ratio is
    unbiased; r/N is then high by up to about a part in ``target_errors``.

    Attributes
    ----------
    modulation : str
        ``"bpsk"``, ``"qpsk"`` or ``"8psk"``.
    m : int
        Its order.
    ser, ber, fer : Rate
        Symbol, bit and frame error rates (counts: symbols, bits, frames).
    bursts : int
        Bursts scored.
    missed : int
        Annotations where no burst aligned.
    symbols_per_burst : float
        Symbols scored per burst, on average.
    phase : float
        Circular mean of the carrier phases the alignments found, radians.
    evm_db : float
        Mean EVM of the bursts scored.
    esn0_db : float
        The Es/N0 the theory is taken at: the one given, or minus the mean EVM.
    esn0_source : str
        ``"given"`` or ``"EVM"``.
    enough : bool
        ``target_errors`` symbol errors counted.
    starts : list of int
        First sample of every burst scored, in scoring order.
    burst_errors : list of int
        Symbol errors of every burst scored.
    constellation : ndarray of complex64
        The latest scored symbols, carrier phase removed, unit power.
    """

    modulation: str
    m: int
    ser: Rate
    ber: Rate
    fer: Rate
    bursts: int
    missed: int
    symbols_per_burst: float
    phase: float
    evm_db: float
    esn0_db: float
    esn0_source: str
    enough: bool
    starts: list[int] = field(repr=False)
    burst_errors: list[int] = field(repr=False)
    constellation: CF32 = field(repr=False)

    @property
    def theory(self) -> dict[str, float]:
        """The exact SER and BER of coherent M-PSK at :attr:`esn0_db`
        (:mod:`kvaro.measure._theory`), and the FER of that SER over :attr:`symbols_per_burst`
        independent symbols (NaN where unknown)."""
        if not math.isfinite(self.esn0_db):
            return {"ser": math.nan, "ber": math.nan, "fer": math.nan}
        es = 10 ** (self.esn0_db / 10)
        ser = theory.ser(self.m, es)
        fer = 1.0 - (1.0 - ser) ** self.symbols_per_burst if self.bursts else math.nan
        return {"ser": ser, "ber": theory.ber(self.m, es), "fer": fer}

    def loss_db(self) -> dict[str, float]:
        """The implementation loss: the Es/N0 used minus the Es/N0 theory needs for the measured
        SER, and for the ends of its interval.

        Returns
        -------
        dict
            ``db``, ``lo`` and ``hi``, NaN where the rate is 0 or 1 or the Es/N0 is unknown.
        """

        def loss(p: float) -> float:
            ok = 0 < p < 1 and math.isfinite(self.esn0_db)
            return self.esn0_db - theory.esn0_db_for_ser(self.m, p) if ok else math.nan

        return {"db": loss(self.ser.p_hat), "lo": loss(min(self.ser.lo, 1.0)), "hi": loss(min(self.ser.hi, 1.0))}

    def to_dict(self) -> dict[str, Any]:
        """The result as JSON-ready values (non-finite numbers as None).

        Returns
        -------
        dict
            ``modulation``, ``m``, ``ser``, ``ber`` and ``fer`` (each a :class:`Rate` with its
            ``theory``), ``bursts``, ``missed``, ``symbols_per_burst``, ``phase_rad``,
            ``evm_db``, ``esn0_db``, ``esn0_source``, ``loss_db`` (``db``, ``lo``, ``hi``) and
            ``enough``.
        """
        t = self.theory
        out: dict[str, Any] = jsonable(
            {
                "modulation": self.modulation,
                "m": self.m,
                "ser": self.ser.to_dict() | {"theory": t["ser"]},
                "ber": self.ber.to_dict() | {"theory": t["ber"]},
                "fer": self.fer.to_dict() | {"theory": t["fer"]},
                "bursts": self.bursts,
                "missed": self.missed,
                "symbols_per_burst": self.symbols_per_burst,
                "phase_rad": self.phase,
                "evm_db": self.evm_db,
                "esn0_db": self.esn0_db,
                "esn0_source": self.esn0_source,
                "loss_db": self.loss_db(),
                "enough": self.enough,
            }
        )
        return out

    @doc(plot=PLOT_DOC)
    def plot(self, ax: Any = None) -> Any:
        """Measured SER, BER and FER with their interval bars on the theory curves over Es/N0.

        {plot}
        """
        rates = [("SER", self.ser), ("BER", self.ber), ("FER", self.fer)]
        ax = plot_error_rates(
            ax, self.m, self.esn0_db, rates, self.ser.conf, where=self.esn0_source, frame_symbols=self.symbols_per_burst
        )
        ax.set_title(f"{self.bursts} bursts, {self.ser.count:,} symbols scored")
        return ax

    @doc(plot=PLOT_DOC)
    def plot_constellation(self, ax: Any = None) -> Any:
        """The latest bursts' matched-filter symbols, turned by the carrier phase found.

        {plot}
        """
        return plot_constellation(ax, self.constellation, self.m, self.evm_db)


@accumulator_docs
class BurstsAccumulator:
    """Scores bursts one at a time into one meter.

    Each burst window is filtered with the root-raised-cosine pulse (see
    :func:`kvaro.synth.rrc_taps`) and sampled at the sampling phase with the most output
    energy (where the pulses peak and the eye is open); ``truth[t0 : t0 + n]`` of the ``marker``
    is searched for (with :meth:`kvaro.ber.BerMeter.align`) over the whole window, which gives
    the burst's symbol alignment and carrier phase; every other symbol of the truth that the
    window holds is scored. A burst found within a symbol of one scored already (two annotations
    on one burst) is not scored again. The accumulator is driven one burst at a time
    (:meth:`push`, :meth:`push_annotation`), so a loop can checkpoint it between bursts
    (:meth:`get_state`).

    Parameters
    ----------
    truth : array of int
        The symbol indices every burst carries (1-D, each in 0 .. M - 1).
    modulation : str or int, optional
        See :func:`kvaro.modulation.order`.
    sps : int, optional
        Samples per symbol.
    rolloff : float, optional
        Roll-off of the matched filter, in [0, 1].
    marker : (int, int), optional
        (t0, n): the marker truth[t0 : t0 + n]; :func:`default_marker` by default.
    target_errors : int, optional
        Symbol errors after which :attr:`done` holds.
    conf : float, optional
        Two-sided confidence of the intervals, in (0, 1).
    esn0_db : float, optional
        The Es/N0 of the bursts, when known, for theory and loss; estimated from the EVM
        otherwise.

    Raises
    ------
    TypeError
        When the truth is not a 1-D integer array.
    ValueError
        When an argument is out of range, naming it.
    """

    def __init__(
        self,
        truth: Any,
        modulation: str | int = "qpsk",
        sps: int = 4,
        rolloff: float = 0.35,
        marker: tuple[int, int] | None = None,
        target_errors: int = 200,
        conf: float = 0.99,
        esn0_db: float | None = None,
    ) -> None:
        from .. import ber as _ber

        self.modulation, self.m = order(modulation)
        self.truth = symbol_indices(truth, self.m)
        size = int(self.truth.size)
        self.marker = default_marker(size) if marker is None else (int(marker[0]), int(marker[1]))
        t0, n = self.marker
        if t0 < 0 or n < 1 or t0 + n > size:
            raise ValueError(f"the marker ({t0}, {n}) must lie inside the {size} truth symbols")
        if int(sps) < 1:
            raise ValueError(f"sps must be at least 1, got {sps}")
        if not 0.0 <= float(rolloff) <= 1.0:
            raise ValueError(f"rolloff must lie in [0, 1], got {rolloff}")
        self.sps, self.rolloff = int(sps), float(rolloff)
        self.target_errors, self.conf = int(target_errors), float(conf)
        self.esn0_db = None if esn0_db is None else float(esn0_db)
        self._rx = _Receiver(self.truth, self.m, self.sps, self.rolloff, self.marker)
        self._meter = _ber.BerMeter(m=self.m, target_errors=self.target_errors, conf=self.conf)
        self._meter.set_truth(self.truth)
        self._frames = _ber.FrameMeter(target_errors=self.target_errors, conf=self.conf)
        self._starts: list[int] = []  # scored bursts, in scoring order
        self._sorted: list[int] = []  # the same, sorted, to find a burst scored already
        self._errors: list[int] = []
        self._phases: list[float] = []
        self._evms: list[float] = []
        self._missed = 0
        self._constellation = np.zeros(0, np.complex64)

    @property
    def burst_len(self) -> int:
        """Samples of one burst waveform."""
        return self._rx.burst_len

    @property
    def done(self) -> bool:
        """True once ``target_errors`` symbol errors are counted."""
        return bool(self._meter.enough)

    def window(self, start: int, count: int) -> tuple[int, int]:
        """The samples to read for a burst that an annotation places at [start, start + count).

        An annotation at least a burst long marks the burst itself: the window is the
        annotation with a lead on each side, and no more, so that it holds no neighbour's marker
        (which would make the alignment ambiguous). A shorter one marks a part of it (a
        detection of its preamble): the window then reaches a lead back and a burst length
        plus a lead past the annotation's end. The lead is a burst length, at most 150
        symbols (within the marker search).

        Parameters
        ----------
        start : int
            The annotation's first sample.
        count : int
            Its length in samples (0 when unknown).

        Returns
        -------
        lo, hi : int
            The window [lo, hi), not clipped to any recording.
        """
        return self._rx.window(start, count)

    def push(self, samples: Any, first: int) -> Burst:
        """Align and score the burst in a window of samples.

        Parameters
        ----------
        samples : 1-D complex array
            The window (see :meth:`window`).
        first : int
            The sample index of ``samples[0]``, so that the burst's start is known.

        Returns
        -------
        Burst
            What the window gave; its counts are in the accumulator's rates.
        """
        b, z = self._rx.score(self._meter, as_samples(samples, "samples"), int(first), self._sorted)
        if z.size:
            rms = float(np.sqrt(np.mean(np.abs(z) ** 2)))
            self._constellation = np.concatenate([self._constellation, z / max(rms, 1e-30)])[-CONSTELLATION:]
        if not b.aligned:
            self._missed += 1
            self._frames.add(0, 0)
        elif b.symbols:
            self._starts.append(b.start)
            bisect.insort(self._sorted, b.start)
            self._errors.append(b.errors)
            self._phases.append(b.phase)
            self._evms.append(b.evm_db)
            self._frames.add(1, 1 if b.errors == 0 else 0)
        return b

    def push_annotation(self, recording: Any, start: int, count: int = 0) -> Burst:
        """Read the window of one annotation from a recording and score it (:meth:`push`).

        Parameters
        ----------
        recording : kvaro.io.Recording
            What to read from (``read(start, count)`` and ``num_samples``).
        start : int
            The annotation's first sample.
        count : int, optional
            Its length in samples.

        Returns
        -------
        Burst
        """
        lo, hi = self.window(int(start), int(count))
        lo, hi = max(lo, 0), min(hi, int(recording.num_samples))
        return self.push(recording.read(lo, max(hi - lo, 0)), lo)

    def result(self) -> BurstsResult:
        """The rates so far (the accumulation can go on).

        Returns
        -------
        BurstsResult
        """
        scored = len(self._phases)
        evm = float(np.mean(self._evms)) if scored else math.nan
        esn0, source = (self.esn0_db, "given") if self.esn0_db is not None else (-evm, "EVM")
        phase = float(np.angle(np.mean(np.exp(1j * np.asarray(self._phases))))) if scored else math.nan
        return BurstsResult(
            modulation=self.modulation,
            m=self.m,
            ser=Rate.of(self._meter.ser()),
            ber=Rate.of(self._meter.ber()),
            fer=Rate.of(self._frames.fer()),
            bursts=scored,
            missed=self._missed,
            symbols_per_burst=self._meter.symbols / scored if scored else 0.0,
            phase=phase,
            evm_db=evm,
            esn0_db=esn0,
            esn0_source=source,
            enough=self.done,
            starts=list(self._starts),
            burst_errors=list(self._errors),
            constellation=self._constellation.copy(),
        )

    def _config(self) -> dict[str, Any]:
        return {
            "m": self.m,
            "truth": hashlib.sha256(self.truth.tobytes()).hexdigest(),
            "sps": self.sps,
            "rolloff": self.rolloff,
            "marker": list(self.marker),
            "target_errors": self.target_errors,
            "conf": self.conf,
            "esn0_db": self.esn0_db,
        }

    def get_state(self) -> bytes:
        fields = {
            "starts": self._starts,
            "errors": self._errors,
            "phases": self._phases,
            "evms": [jsonable(v) for v in self._evms],
            "missed": self._missed,
        }
        blobs = [self._meter.get_state(), self._frames.get_state(), samples_blob(self._constellation)]
        return pack_state("bursts", self._config(), fields, blobs)

    def set_state(self, blob: bytes) -> None:
        restore_bursts(self, blob)


def annotated(recording: Any, label: str) -> list[tuple[int, int]]:
    """The annotations of a recording with one label, in order: where to look for bursts.

    Parameters
    ----------
    recording : kvaro.io.Recording
        Its ``annotations`` (SigMF dicts) and ``path``.
    label : str
        The ``core:label`` to take.

    Returns
    -------
    list of (int, int)
        ``core:sample_start`` and ``core:sample_count`` (0 when absent), by start.

    Raises
    ------
    RecordingError
        When no annotation has the label.
    """
    marks = sorted(
        (int(a.get("core:sample_start", 0)), int(a.get("core:sample_count", 0)))
        for a in recording.annotations
        if a.get("core:label") == label
    )
    if not marks:
        raise RecordingError(
            f"{recording.path}: no annotation labelled {label!r}; run kvaro detect "
            "--annotate on it first, or name the label with --bursts"
        )
    return marks


def bursts(
    recording: Any,
    truth: Any,
    label: str = "burst",
    modulation: str | int = "qpsk",
    sps: int = 4,
    rolloff: float = 0.35,
    marker: tuple[int, int] | None = None,
    target_errors: int = 200,
    conf: float = 0.99,
    esn0_db: float | None = None,
    stop: bool = True,
    progress: bool = False,
) -> BurstsResult:
    """Error rates over the bursts a recording's annotations mark (see :class:`BurstsAccumulator`).

    Parameters
    ----------
    recording : kvaro.io.Recording
        The recording, with one annotation per burst.
    truth : array of int
        The symbol indices every burst carries.
    label : str, optional
        The ``core:label`` of the annotations to score (``"detection"`` for what
        ``kvaro detect --annotate`` writes).
    modulation, sps, rolloff, marker, target_errors, conf, esn0_db
        See :class:`BurstsAccumulator`.
    stop : bool, optional
        Stop at the first burst after which ``target_errors`` symbol errors are counted.
    progress : bool, optional
        Show a progress bar of annotations on stderr.

    Returns
    -------
    BurstsResult

    Raises
    ------
    RecordingError
        When no annotation has the label.
    TypeError, ValueError
        For arguments :class:`BurstsAccumulator` refuses.
    """
    acc = BurstsAccumulator(truth, modulation, sps, rolloff, marker, target_errors, conf, esn0_db)
    marks = annotated(recording, label)

    def one(mark: tuple[int, int]) -> int:
        acc.push_annotation(recording, *mark)
        return 1

    bar = ProgressBar(progress, len(marks), "bursts")
    try:
        for _ in steps(marks, one, bar.update, (lambda: acc.done) if stop else None):
            pass
    finally:
        bar.close()
    return acc.result()
