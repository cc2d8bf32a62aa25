"""A gain-control loop run over a source: :func:`agc`, its accumulator and its result."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import (
    Any,
)

import numpy as np
from numpy.typing import NDArray

from ._frames import Framer
from ._plot import _matplotlib_axes, legend_outside, min_max
from ._run import pushing, steps
from ._source import (
    CF32,
    F64,
    INPUT_RAISES_DOC,
    PLOT_DOC,
    PROGRESS_DOC,
    RATE_CENTER_DOC,
    SOURCE_DOC,
    TO_DICT_DOC,
    ProgressBar,
    Source,
    as_samples,
    chunks,
    describe,
    doc,
)
from ._state import StateCheck, accumulator_docs, pack_state, samples_blob, unpack_state

#: The loop's parameters, shared by the accumulator and :func:`agc`.
LOOP_DOC = """
ref_db : float
    The output power the loop holds, dB (0 dB: power 1.0, a full-scale tone).
loop_bw : float
    Loop bandwidth, cycles per sample.
alpha : float
    Coefficient of the level detector's exponential average of output power.
decim : int
    Samples per loop update (>= 1); the gain ramps linearly across each block.
clip_db : float
    Level each output component is clipped to, dB of amplitude.
trace_decim : int
    Keep every trace_decim-th update in the trace (>= 1).
"""


@dataclass
class AgcResult:
    """The gain an AGC commanded over a run, read from its telemetry, and where its output went.

    Attributes
    ----------
    sample : ndarray of int64
        First sample after each reported loop update.
    time : ndarray of float64
        Sample / rate, seconds.
    gain_db : ndarray of float32
        Commanded gain after the update, dB.
    level_db : ndarray of float32
        Measured output level at the update, dB.
    rate : float
        Sample rate, Hz.
    samples_in : int
        Samples the AGC read.
    samples_out : int
        Samples written to the output so far.
    final_gain_db : float
        The commanded gain at the end, dB.
    out : str or None
        The output recording's metadata file, if one was written.
    target_db : float
        The output level the loop aims at (its ``ref_db``), dBFS; NaN when not known.
    """

    sample: NDArray[np.int64]
    time: F64
    gain_db: NDArray[np.float32]
    level_db: NDArray[np.float32]
    rate: float
    samples_in: int
    samples_out: int
    final_gain_db: float
    out: str | None
    target_db: float = float("nan")

    @doc(returns=TO_DICT_DOC)
    def to_dict(self) -> dict[str, Any]:
        """The gain trace, the sample counts and the output's metadata file.

        {returns}
        """
        return {
            "sample": self.sample.tolist(),
            "time_s": self.time.tolist(),
            "gain_db": self.gain_db.tolist(),
            "level_db": self.level_db.tolist(),
            "rate_hz": self.rate,
            "samples_in": self.samples_in,
            "samples_out": self.samples_out,
            "final_gain_db": self.final_gain_db,
            "out": self.out,
        }

    @doc(plot=PLOT_DOC)
    def plot(self, ax: Any = None) -> Any:
        """Draw the commanded gain (dB, left axis) and the output level (dBFS, right axis)
        against time, with the target level. Each plotted point spans a run of updates, drawn
        from its lowest to its highest value, so that every burst shows.

        {plot}
        """
        ax = _matplotlib_axes(ax)
        right = ax.twinx()
        points = 1500
        t, lo, hi = min_max(self.time, self.gain_db, points)
        gain = ax.fill_between(t, lo, hi, step="post", color="tab:blue", lw=0.8, label="gain (lowest to highest)")
        ax.step(t, hi, where="post", color="tab:blue", lw=0.6)
        t, lo, hi = min_max(self.time, self.level_db, points)
        level = right.fill_between(
            t, lo, hi, step="post", color="tab:orange", alpha=0.6, lw=0.8, label="output level (lowest to highest)"
        )
        right.step(t, hi, where="post", color="tab:orange", lw=0.6)
        handles = [gain, level]
        if np.isfinite(self.target_db):
            handles.append(right.axhline(self.target_db, color="k", ls="--", lw=0.8, label="target level"))
        ax.set_xlabel("time (s)")
        ax.set_ylabel("gain (dB)", color="tab:blue")
        right.set_ylabel("output level (dBFS)", color="tab:orange")
        ax.set_title(f"final gain {self.final_gain_db:+.1f} dB")
        legend_outside(ax, handles, below=True)
        ax.grid(True, alpha=0.3)
        return ax


@accumulator_docs
@doc(loop=LOOP_DOC)
class AgcAccumulator:
    """Runs a :class:`kvaro.agc.AGC` (block path, one loop update per ``decim`` samples) over a
    stream and records its gain and level from telemetry, every ``trace_decim``-th update.

    Samples are stepped in whole blocks of ``decim``; the remainder waits for the next chunk,
    so the output does not depend on the chunking. :meth:`finish` steps the last partial block.
    Output samples go to ``sink`` (a callable taking each complex64 block) when one is given.

    Parameters
    ----------
    {loop}
    rate : float
        Sample rate, Hz (> 0), for the trace's times.
    sink : callable, optional
        Takes each block of output samples (complex64), in order.

    Raises
    ------
    ValueError
        A decim or trace_decim < 1, a rate <= 0.
    """

    _STEP = 1 << 15  # samples per AGC call, so that one telemetry ring read holds all its events

    def __init__(
        self,
        ref_db: float = 0.0,
        loop_bw: float = 0.0025,
        alpha: float = 0.05,
        decim: int = 8,
        clip_db: float = 120.0,
        trace_decim: int = 1,
        rate: float = 1.0,
        sink: Callable[[CF32], None] | None = None,
    ) -> None:
        from ..telemetry import Telemetry

        if int(decim) < 1 or int(trace_decim) < 1:
            raise ValueError("decim and trace_decim must be >= 1")
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        self.decim, self.trace_decim, self.rate, self.sink = int(decim), int(trace_decim), float(rate), sink
        self._params = {
            "ref_db": ref_db,
            "loop_bw": loop_bw,
            "alpha": alpha,
            "decim": self.decim,
            "clip_db": clip_db,
            "trace_decim": self.trace_decim,
            "rate": self.rate,
        }
        self._agc = self._fresh()
        self._tlm = Telemetry(4096)
        self._agc.set_telemetry(self._tlm, "agc", 1)
        self._tlm.resize(self._tlm.block_bound(self._STEP // self.decim + 1))
        self._blocks = Framer(self.decim)  # the partial block waits for the next chunk
        self._updates = 0
        self._trace: list[list[NDArray[Any]]] = [[], [], []]  # blocks of sample, gain, level
        self.samples_seen = 0
        self.samples_out = 0
        self.finished = False

    def _step(self, x: CF32) -> None:
        # Calls end on whole loop blocks, so each starts on an update boundary (the trace's
        # sample positions count from there) whatever decim is.
        step = max(self.decim, self._STEP // self.decim * self.decim)
        for i in range(0, x.shape[0], step):
            block = x[i : i + step]
            y = self._agc.steps(block)
            if self._tlm.dropped:
                raise RuntimeError("telemetry ring overflowed")  # sized for one block: cannot happen
            series = self._tlm.read_split()
            gains, levels = series["agc.gain_db"].values, series["agc.level_db"].values
            starts = self.samples_out + np.minimum((np.arange(gains.shape[0]) + 1) * self.decim, block.shape[0])
            keep = (self._updates + np.arange(gains.shape[0]) + 1) % self.trace_decim == 0
            self._trace[0].append(starts[keep].astype(np.int64))
            self._trace[1].append(gains[keep].astype(np.float32))
            self._trace[2].append(levels[keep].astype(np.float32))
            self._updates += gains.shape[0]
            self.samples_out += block.shape[0]
            if self.sink is not None:
                self.sink(y)

    def push(self, chunk: Any) -> None:
        if self.finished:
            raise ValueError("finish() was called: no more samples")
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        for blocks in self._blocks.push(x):
            self._step(blocks.reshape(-1))

    def finish(self) -> None:
        """Step the last partial block (shorter than decim); no samples can follow (a later
        :meth:`push` raises ValueError)."""
        if not self.finished and self._blocks.carry.shape[0]:
            self._step(self._blocks.carry)
            self._blocks.restore(0, np.empty(0, np.complex64))
        self.finished = True

    def _series(self) -> tuple[NDArray[np.int64], NDArray[np.float32], NDArray[np.float32]]:
        blocks = self._trace
        return (
            np.concatenate(blocks[0]) if blocks[0] else np.empty(0, np.int64),
            np.concatenate(blocks[1]) if blocks[1] else np.empty(0, np.float32),
            np.concatenate(blocks[2]) if blocks[2] else np.empty(0, np.float32),
        )

    def result(self, out: str | None = None) -> AgcResult:
        """The gain trace so far.

        Parameters
        ----------
        out : str, optional
            The output recording's metadata file, recorded in the result.

        Returns
        -------
        AgcResult
        """
        sample, gain, level = self._series()
        return AgcResult(
            sample=sample,
            time=sample / self.rate,
            gain_db=gain,
            level_db=level,
            rate=self.rate,
            samples_in=self.samples_seen,
            samples_out=self.samples_out,
            final_gain_db=float(self._agc.gain_db),
            out=out,
            target_db=float(self._params["ref_db"]),
        )

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "out": self.samples_out,
            "updates": self._updates,
            "finished": self.finished,
        }
        trace = [a.tobytes() for a in self._series()]
        return pack_state(
            "agc", self._params, fields, [self._agc.get_state(), samples_blob(self._blocks.carry)] + trace
        )

    def set_state(self, blob: bytes) -> None:
        fields, blobs = unpack_state(blob, "agc", self._params)
        check = StateCheck(
            "agc", fields, blobs, ("seen", "out", "updates", "finished"), ("agc", "carry", "sample", "gain", "level")
        )
        seen, finished = check.whole("seen"), check.flag("finished")
        carried = 0 if finished else seen % self.decim  # whole blocks are stepped; finish() steps the rest
        out = seen - carried
        updates = -(-out // self.decim)  # one loop update per block, the last one partial after finish()
        check.reached("out", out, seen)
        check.reached("updates", updates, seen)
        carry = check.samples("carry", carried)
        kept = np.arange(1, updates // self.trace_decim + 1) * self.trace_decim  # the updates traced, from 1
        sample = check.array("sample", np.int64, kept.shape[0])
        want_sample = np.minimum(kept * self.decim, out)
        check.require(np.array_equal(sample, want_sample), "sample", "are not the samples after the updates traced")
        gain = check.array("gain", np.float32, kept.shape[0])
        level = check.array("level", np.float32, kept.shape[0])
        loop, fresh = check.native("agc", self._fresh), self._fresh()
        for name in ("ref_db", "loop_bw", "alpha", "decim", "clip_db", "gain_update_period"):
            got, want = getattr(loop, name), getattr(fresh, name)
            check.require(got == want, "agc", f"its {name} is {got}, this accumulator's {want}")
        if updates == 0:
            check.require(loop.get_state() == fresh.get_state(), "agc", "has moved with no loop update")
        elif updates % self.trace_decim == 0:
            last = np.float32(loop.gain_db)
            check.require(gain[-1] == last, "gain", f"ends at {gain[-1]} dB, the loop's gain is {last} dB")
        self._agc.set_state(check.blobs["agc"])
        self._blocks.restore(0, carry, out // self.decim)
        self._trace = [[sample], [gain], [level]]
        self.samples_seen, self.samples_out, self._updates, self.finished = seen, out, updates, finished

    def _fresh(self) -> Any:
        """A kvaro.agc.AGC as this accumulator builds its own, before any sample."""
        from .. import agc as _agc

        loop = _agc.AGC(ref_db=self._params["ref_db"], loop_bw=self._params["loop_bw"], alpha=self._params["alpha"])
        loop.decim = self.decim
        loop.clip_db = float(self._params["clip_db"])
        return loop


@doc(source=SOURCE_DOC, loop=LOOP_DOC, rate_center=RATE_CENTER_DOC, progress=PROGRESS_DOC, raises=INPUT_RAISES_DOC)
def agc(
    source: Source,
    out: str | None = None,
    ref_db: float = 0.0,
    loop_bw: float = 0.0025,
    alpha: float = 0.05,
    decim: int = 8,
    clip_db: float = 120.0,
    trace_decim: int = 1,
    rate: float | None = None,
    center: float | None = None,
    progress: bool = False,
) -> AgcResult:
    """Run an AGC over a source (see :class:`AgcAccumulator`) and, with ``out``, write its output.

    Parameters
    ----------
    {source}
    out : str, optional
        A SigMF base name or file name: the output is written there as it comes, a cf32_le
        recording with the source's rate and centre (:func:`kvaro.io.write_sigmf`); from a
        Recording it keeps that one's metadata (:func:`kvaro.io.derive.write_derived`).
    {loop}
    {rate_center}
    {progress}

    Returns
    -------
    AgcResult

    Raises
    ------
    {raises}
    """
    rate_, center_, total = describe(source, rate, center)
    ready: list[CF32] = []
    acc = AgcAccumulator(ref_db, loop_bw, alpha, decim, clip_db, trace_decim, rate_, ready.append)

    def output() -> Iterator[CF32]:
        bar = ProgressBar(progress, total, "agc")
        try:
            for _ in steps(chunks(source), pushing(acc.push), bar.update):
                yield from ready
                ready.clear()
            acc.finish()
            yield from ready
            ready.clear()
        finally:
            bar.close()

    meta = None
    if out is None:
        for _ in output():
            pass
    else:
        from .. import io

        what = f"AGC output (ref {ref_db} dB, loop bandwidth {loop_bw})"
        if isinstance(source, io.Recording) and rate is None and center is None:  # keeps its metadata
            from ..io.derive import write_derived

            meta = write_derived(out, source, f"agc: {what}", samples=output()).path
        else:
            meta = io.write_sigmf(out, output(), rate_, center_, description=what)
    return acc.result(meta)
