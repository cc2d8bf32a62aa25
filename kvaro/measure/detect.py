"""A known reference found in a source at the exact sample: :func:`detect`."""

from __future__ import annotations

import hashlib
from collections.abc import Sequence
from typing import (
    Any,
)

import numpy as np

from .. import spectral
from . import _parts
from ._captures import one_centre
from ._detect_result import Detection as Detection
from ._detect_result import DetectResult as DetectResult
from ._frames import Framer, next_pow2
from ._run import nothing
from ._source import (
    CF32,
    INPUT_RAISES_DOC,
    PROGRESS_DOC,
    SOURCE_DOC,
    Source,
    as_samples,
    describe,
    doc,
)
from ._state import StateCheck, accumulator_docs, pack_state, samples_blob, unpack_state

#: The search's parameters, shared by the accumulator, :func:`detect` and :func:`kvaro.parallel.detect`.
SEARCH_DOC = """
reference : ndarray
    The known complex samples to find (a preamble, say), by the input rule; not empty.
threshold : float
    Peak / noise a burst must exceed.
dwell : int
    Back-to-back repetitions of the reference integrated coherently (>= 1).
noise : {"mean", "median", "min", "max"}
    The noise estimate of a frame, over the correlation magnitudes at lags
    noise_lo .. noise_hi.
frame : int, optional
    Correlation frame length, samples; more than the (repeated) reference's length. Default the
    power of two at least 4 x that length, and at least 4096.
period : int, optional
    Samples between repetitions of the reference (default its length).
noise_lo, noise_hi : int, int or None
    The lags of each frame's correlation the noise estimate spans (default the whole frame).
"""


@accumulator_docs
@doc(search=SEARCH_DOC)
class DetectAccumulator:
    """Finds every burst of ``reference`` in a stream, once, at its exact sample.

    The stream is correlated in frames of ``frame`` samples (default the power of two at least
    4 x the reference length, and at least 4096) starting every hop = frame - len + 1 samples, the reference
    zero-padded to the frame. The correlation of a frame at lags 0 .. hop-1 involves only
    samples inside the frame, and those lags of consecutive frames tile the stream: every burst
    start falls at a kept lag of exactly one frame, whole, whatever its offset. A kept lag whose
    peak/noise exceeds ``threshold`` is a candidate; candidates less than the reference length
    apart belong to one burst, reported once at its largest statistic (the first on ties).

    ``noise``, ``noise_lo`` and ``noise_hi`` choose the noise estimate of each frame as
    :class:`kvaro.spectral.CorrDetector` does ("mean", "median", "min", "max" over the lags
    noise_lo .. noise_hi of the frame's correlation; by default the whole frame).

    ``dwell`` > 1 integrates that many back-to-back repetitions of the reference, ``period``
    samples apart (default its length), coherently: it correlates with the repeated reference.

    After the last chunk, :meth:`result` also searches the trailing partial frame (zero-padded)
    for bursts that lie wholly inside the samples seen.

    Parameters
    ----------
    {search}
    rate : float
        Sample rate, Hz (> 0), for the detections' times.

    Raises
    ------
    ValueError
        An empty reference, a dwell or period < 1, a frame not longer than the reference, a
        rate <= 0, another noise estimate or a noise range outside the frame.
    TypeError
        A reference that the input rule refuses.
    """

    def __init__(
        self,
        reference: Any,
        threshold: float,
        dwell: int = 1,
        noise: str = "mean",
        rate: float = 1.0,
        frame: int | None = None,
        period: int | None = None,
        noise_lo: int = 0,
        noise_hi: int | None = None,
    ) -> None:
        ref = as_samples(reference, "reference")
        if ref.shape[0] == 0:
            raise ValueError("reference is empty")
        dwell = int(dwell)
        if dwell < 1:
            raise ValueError(f"dwell must be >= 1, got {dwell}")
        period = ref.shape[0] if period is None else int(period)
        if period < 1:
            raise ValueError(f"period must be >= 1, got {period}")
        length = (dwell - 1) * period + ref.shape[0]
        tiled = np.zeros(length, np.complex64)
        for d in range(dwell):
            tiled[d * period : d * period + ref.shape[0]] += ref
        frame = max(next_pow2(4 * length), 4096) if frame is None else int(frame)
        if frame <= length:
            raise ValueError(f"frame must exceed the reference length {length}, got {frame}")
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        self.length, self.frame, self.hop = length, frame, frame - length + 1
        self.threshold, self.rate = float(threshold), float(rate)
        self._config_ = {
            "length": length,
            "frame": frame,
            "threshold": self.threshold,
            "noise": noise,
            "noise_lo": int(noise_lo),
            "noise_hi": -1 if noise_hi is None else int(noise_hi),
            "rate": self.rate,
            "ref": hashlib.sha256(tiled.tobytes()).hexdigest(),
        }
        padded = np.zeros(frame, np.complex64)
        padded[:length] = tiled
        kwargs: dict[str, Any] = {"noise_lo": int(noise_lo), "noise_mode": noise, "threshold": 0.0}
        if noise_hi is not None:
            kwargs["noise_hi"] = int(noise_hi)
        self._det = spectral.CorrDetector(padded, 1, **kwargs)
        # Up to a frame of history before the next frame start, for the frame that ends with the data.
        self._framer = Framer(frame, self.hop, history=frame)
        self._start = 0  # absolute index of the next frame start
        self.samples_seen = 0
        self._pending: list[Any] | None = None  # [sample, stat, peak, noise, last candidate]
        self._found: list[Detection] = []
        self._starts: list[int] = []
        self._stats: list[float] = []

    def _padded_noise(self, c: CF32) -> float:
        """The noise estimate of a stream shorter than one frame: the frame's chosen estimate
        over the lags of its noise range that the data fill (the zeros after the data would
        lower it and so raise every statistic)."""
        lo, hi = self._det.noise_lo, min(self._det.noise_hi, c.shape[0] - 1)
        mag = np.sqrt(c.real * c.real + c.imag * c.imag)[min(lo, hi) : hi + 1]
        mode = self._config_["noise"]
        if mode == "median":
            return float(np.sort(mag)[mag.shape[0] // 2])
        if mode == "min":
            return float(np.min(mag))
        if mode == "max":
            return float(np.max(mag))
        return float(np.mean(mag))

    def _candidates(
        self, c: CF32, noise: float, start: int, pending: list[Any] | None, out: list[Detection]
    ) -> tuple[list[Any] | None, float]:
        """Fold the lags of ``c`` (lag 0 at sample ``start``) that pass the threshold into the
        pending burst."""
        mag = np.sqrt(c.real * c.real + c.imag * c.imag)  # as the detector forms magnitudes
        stat = mag / np.float32(noise) if noise > 0 else np.zeros_like(mag)
        best = float(stat.max()) if stat.size else 0.0
        passing = [
            (start + lag, float(stat[lag]), float(mag[lag]), float(noise))
            for lag in np.flatnonzero(stat > self.threshold).tolist()
        ]
        return self._group(passing, pending, out), best

    def _group(
        self, candidates: Sequence[tuple[int, float, float, float]], pending: list[Any] | None, out: list[Detection]
    ) -> list[Any] | None:
        """Fold candidates (sample, stat, peak, noise), in stream order, into bursts: one less
        than the reference length after the previous candidate joins its burst."""
        for pos, s, peak, noise in candidates:
            if pending is not None and pos - pending[4] < self.length:
                if s > pending[1]:
                    pending[:4] = [pos, s, peak, noise]
                pending[4] = pos
            else:
                if pending is not None:
                    out.append(self._detection(pending))
                pending = [pos, s, peak, noise, pos]
        return pending

    def _detection(self, p: list[Any]) -> Detection:
        return Detection(sample=int(p[0]), time=p[0] / self.rate, stat=p[1], peak=p[2], noise=p[3])

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        hop = self.hop
        for frames in self._framer.push(x):
            # Every frame of the run in one native call: its noise, its largest statistic over the
            # kept lags and the kept lags that pass, (frame, lag) each.
            noise, best, at, stat, peak = self._det.scan(frames, hop, self.threshold)
            first, k = self._start, frames.shape[0]
            where = (first + at[:, 0] * hop + at[:, 1]).tolist()
            passing = list(zip(where, stat.tolist(), peak.tolist(), noise[at[:, 0]].tolist(), strict=True))
            self._pending = self._group(passing, self._pending, self._found)
            self._starts.extend(range(first, first + k * hop, hop))
            self._stats.extend(best.tolist())
            self._start = first + k * hop
            if self._pending is not None and self._start - self._pending[4] >= self.length:
                self._found.append(self._detection(self._pending))  # no later candidate can join it
                self._pending = None

    def result(self) -> DetectResult:
        """The detections so far, with the bursts that lie wholly in the partial frame at the end
        (the accumulation goes on).

        Returns
        -------
        DetectResult
        """
        found = list(self._found)
        pending = None if self._pending is None else list(self._pending)
        starts, stats = list(self._starts), list(self._stats)
        buf = self._framer.carry
        tail = buf.shape[0] - self._framer.back
        if tail >= self.length:
            # Bursts that start after the last whole frame's kept lags and end inside the data: the
            # frame that ends with the data (zero-padded only when the stream is shorter than it).
            frame = np.zeros(self.frame, np.complex64)
            have = min(buf.shape[0], self.frame)
            frame[:have] = buf[buf.shape[0] - have :]
            begin = self.samples_seen - have
            lo = self._start - begin
            ((_, _, noise, _),) = self._det.push(frame)
            c = self._det.last_corr
            assert c is not None
            if have < self.frame:
                noise = self._padded_noise(c[: have - self.length + 1])
            pending, best = self._candidates(c[lo : have - self.length + 1], noise, self._start, pending, found)
            starts.append(self._start)
            stats.append(best)
        if pending is not None:
            found.append(self._detection(pending))
        return DetectResult(
            detections=found,
            threshold=self.threshold,
            rate=self.rate,
            frame=self.frame,
            hop=self.hop,
            frame_starts=np.array(starts, np.int64),
            frame_stat=np.array(stats, np.float32),
            samples_seen=self.samples_seen,
            length=self.length,
        )

    def get_state(self) -> bytes:
        # Between frames the core detector holds nothing: each frame is pushed whole and dumped.
        fields = {
            "seen": self.samples_seen,
            "start": self._start,
            "back": self._framer.back,
            "pending": self._pending,
            "found": [[d.sample, d.stat, d.peak, d.noise] for d in self._found],
        }
        blobs = [
            samples_blob(self._framer.carry),
            np.array(self._starts, np.int64).tobytes(),
            np.array(self._stats, np.float32).tobytes(),
        ]
        return pack_state("detect", self._config_, fields, blobs)

    def set_state(self, blob: bytes) -> None:
        fields, blobs = unpack_state(blob, "detect", self._config_)
        check = StateCheck(
            "detect", fields, blobs, ("seen", "start", "back", "pending", "found"), ("carry", "starts", "stats")
        )
        seen = check.whole("seen")
        frames, back, carried = self._framer.reached(seen)
        start = frames * self.hop
        check.reached("start", start, seen)
        check.reached("back", back, seen)
        carry = check.samples("carry", carried)
        starts = check.array("starts", np.int64, frames)
        check.require(np.array_equal(starts, np.arange(frames) * self.hop), "starts", f"are not every {self.hop}")
        stats = check.array("stats", np.float32, frames)
        check.require(not np.any(stats < 0), "stats", "holds a negative statistic")
        found = [
            self._detection(self._checked_burst(check, f"found[{i}]", p, 4, start, stats) + [0])
            for i, p in enumerate(check.items("found"))
        ]
        pending = None
        if fields["pending"] is not None:
            pending = self._checked_burst(check, "pending", fields["pending"], 5, start, stats)
            check.require(
                start - pending[4] < self.length,
                "pending",
                f"its last candidate {pending[4]} lies a reference length before {start}: it would be reported",
            )
        bursts = [d.sample for d in found] + ([] if pending is None else [pending[0]])
        for i in range(1, len(bursts)):
            check.require(
                bursts[i] - bursts[i - 1] >= self.length,
                "found" if i < len(found) else "pending",
                f"bursts at {bursts[i - 1]} and {bursts[i]} are closer than the reference length {self.length}",
            )
        self.samples_seen, self._start = seen, start
        self._pending, self._found = pending, found
        self._framer.restore(back, carry, frames)
        self._starts, self._stats = starts.tolist(), stats.tolist()

    def _checked_burst(
        self, check: StateCheck, name: str, value: Any, length: int, start: int, stats: Any
    ) -> list[Any]:
        """A burst of a state ([sample, stat, peak, noise], and its last candidate when
        pending), as a candidate before ``start`` that passed the threshold in its frame."""
        p = check.items(name, value, length)
        sample = check.whole(f"{name}[0]", p[0], 0, start - 1)
        stat, peak, noise = (check.number(f"{name}[{k}]", p[k]) for k in (1, 2, 3))
        check.require(stat > self.threshold, name, f"its statistic {stat} does not pass the threshold")
        check.require(not (peak < 0 or noise < 0), name, "has a negative peak or noise")
        # The statistic is the peak over the noise in float32 (0 for no noise), at most the frame's largest.
        ratio = np.float32(peak) / np.float32(noise) if noise > 0 else np.float32(0.0)
        check.require(np.float32(stat) == ratio, name, f"its statistic {stat} is not its peak over its noise")
        best = stats[sample // self.hop]
        check.require(np.isnan(best) or stat <= best, name, f"its statistic exceeds its frame's largest, {best}")
        out = [sample, stat, peak, noise]
        if length == 5:
            out.append(check.whole(f"{name}[4]", p[4], sample, start - 1))
        return out


Candidate = tuple[int, float, float, float]  #: sample, stat, peak, noise


class _Candidates(DetectAccumulator):
    """A DetectAccumulator that keeps every passing lag instead of grouping them, for grouping
    across parts afterwards."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.candidates: list[Candidate] = []

    def _group(
        self, candidates: Sequence[Candidate], pending: list[Any] | None, out: list[Detection]
    ) -> list[Any] | None:
        self.candidates.extend(candidates)
        return None


class DetectJob:
    """:func:`detect` of ``total`` samples in parts (:mod:`kvaro.measure._parts`): runs of whole
    correlation frames, each read with the samples its frames overlap into. The candidates of
    all parts are grouped into bursts in stream order, as one pass groups them, so no burst is
    lost or doubled at a part edge and the detections are those of one pass.

    Parameters
    ----------
    args : dict
        The :class:`DetectAccumulator`'s arguments (checked here, before any work starts).
    total : int
        Samples of the recording.
    """

    def __init__(self, args: dict[str, Any], total: int) -> None:
        acc = DetectAccumulator(**args)
        self.args, self.total = args, total
        self.frame, self.hop = acc.frame, acc.hop

    def spans(self, parts: int) -> list[_parts.Span]:
        """Every part but the last ends with its last frame; the last ends with the data, as
        one pass does, and is the only part when there is not one whole frame."""
        frames = _parts.frame_count(self.total, self.frame, self.hop)
        cut = _parts.runs(frames, parts) if frames else [(0, 0)]
        return [(b * self.hop, (e - 1) * self.hop + self.frame) for b, e in cut[:-1]] + [
            (cut[-1][0] * self.hop, self.total)
        ]

    def part(
        self, source: Any, span: _parts.Span, seen: _parts.Seen = nothing
    ) -> tuple[list[Candidate], list[int], list[float]]:
        """The part's candidates, frame starts and frame statistics, at absolute samples."""
        acc = _Candidates(**self.args)
        _parts.fill(acc, source, span, seen)
        if span[1] == self.total:  # the last part: also the frame that ends with the data
            r = acc.result()
            starts, stats = r.frame_starts.tolist(), r.frame_stat.tolist()
        else:
            starts, stats = list(acc._starts), list(acc._stats)
        at = span[0]
        return [(at + p, s, k, n) for p, s, k, n in acc.candidates], [at + s for s in starts], stats

    def merge(self, results: Sequence[tuple[list[Candidate], list[int], list[float]]]) -> DetectResult:
        """The detections of the whole recording from the parts' candidates, in order."""
        acc = DetectAccumulator(**self.args)
        found: list[Detection] = []
        pending = acc._group([c for cands, _, _ in results for c in cands], None, found)
        if pending is not None:
            found.append(acc._detection(pending))
        return DetectResult(
            detections=found,
            threshold=acc.threshold,
            rate=acc.rate,
            frame=acc.frame,
            hop=acc.hop,
            frame_starts=np.array([s for _, ss, _ in results for s in ss], np.int64),
            frame_stat=np.array([s for _, _, ss in results for s in ss], np.float32),
            samples_seen=self.total,
            length=acc.length,
        )


@doc(source=SOURCE_DOC, search=SEARCH_DOC, progress=PROGRESS_DOC, raises=INPUT_RAISES_DOC)
def detect(
    source: Source,
    reference: Any,
    threshold: float,
    dwell: int = 1,
    noise: str = "mean",
    rate: float | None = None,
    frame: int | None = None,
    period: int | None = None,
    noise_lo: int = 0,
    noise_hi: int | None = None,
    progress: bool = False,
    workers: int = 1,
) -> DetectResult:
    """Every burst of ``reference`` in a source whose peak/noise exceeds ``threshold``, at its
    exact sample (see :class:`DetectAccumulator`).

    ``workers`` > 1 searches a Recording or an array in runs of whole frames on that many threads
    of this process (<= 0: one per logical CPU), with the detections and frame statistics of one
    pass (see :class:`DetectJob`); each thread runs a run of frames per native call, without the
    interpreter lock. An iterable of chunks is searched in one pass whatever ``workers`` says.
    :func:`kvaro.parallel.detect` runs the same parts on processes.

    Parameters
    ----------
    {source}
    {search}
    rate : float, optional
        Sample rate, Hz; default the Recording's, else 1.0 (times in samples).
    {progress}
    workers : int
        Threads to search a Recording or an array on, in parts (<= 0: one per logical CPU).

    Returns
    -------
    DetectResult
        The detections in stream order; :meth:`DetectResult.annotations` makes SigMF
        annotations of them.

    Raises
    ------
    {raises}
    RecordingError
        A Recording whose captures lie at different centre frequencies (measure it with
        :func:`kvaro.measure.by_capture`).
    """
    one_centre(source, "detect")
    rate_, _, total = describe(source, rate, None)
    args: dict[str, Any] = dict(
        reference=reference,
        threshold=threshold,
        dwell=dwell,
        noise=noise,
        rate=rate_,
        frame=frame,
        period=period,
        noise_lo=noise_lo,
        noise_hi=noise_hi,
    )
    return _parts.measured(
        lambda n: DetectJob(args, n), lambda: DetectAccumulator(**args), source, total, workers, progress, "detect"
    )
