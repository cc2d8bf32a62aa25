"""One recording measured in parts: where it is cut, what each part computes, and how the parts
merge into the result of one pass.

:mod:`kvaro.parallel` runs the parts on the workers of a Dask cluster and
:func:`kvaro.spectrum` (``workers=``) runs the spectrum's on threads of this process;
both use the jobs below, so they give the same answers. (Detection and spectrograms work frame
by frame in short native calls: threads handing the interpreter lock over at every frame ran
slower together than one alone, so only processes run their parts.) A job holds only its
arguments and the recording's length (it is pickled to Dask workers); ``part`` reads its span
from any source that ``read`` accepts.

- spectrum: runs of whole frames; the part traces merge as
  :meth:`kvaro.SpectrumAccumulator.result` combines estimators (mean: frame-weighted,
  equal to one pass within float32 rounding; max and min hold: exact);
- spectrogram: runs of whole rows of the row length one pass ends with; each row's frames lie
  inside one part, summed there in one run (one pass sums them in pairs of rows), so the levels
  agree within float32 rounding and the rows hold the same frames;
- detect: runs of whole correlation frames, each read with the samples its frames overlap
  into; the candidates of all parts are grouped into bursts in stream order, as one pass groups
  them, so no burst is lost or doubled at a part edge and the detections are those of one pass.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
from typing import Any, Protocol, TypeVar

import numpy as np

from .. import io as kio
from ._run import nothing, pushing, steps
from ._source import CF32, CHUNK, F64, ProgressBar, as_samples
from .detect import DetectAccumulator, Detection, DetectResult
from .spectrogram import Spectrogram, SpectrogramAccumulator
from .spectrum import Spectrum, SpectrumAccumulator

Span = tuple[int, int]  #: [start, stop) samples of one part
Seen = Callable[[int], None]  #: told the length of each chunk a part has measured

#: Parts per Dask worker: enough that a worker slowed by other load does not hold up the rest.
#: Threads take one part each (see in_threads).
PARTS_PER_WORKER = 4


R = TypeVar("R", covariant=True)


class Job(Protocol[R]):
    """One measurement of ``total`` samples cut into parts."""

    total: int

    def spans(self, parts: int) -> list[Span]: ...
    def part(self, source: Any, span: Span, seen: Seen = ...) -> Any: ...
    def merge(self, results: Sequence[Any]) -> R: ...


def runs(items: int, parts: int) -> list[Span]:
    """[begin, end) of `parts` nearly equal runs over `items` items (fewer when items are few)."""
    parts = max(1, min(parts, items))
    edges = [p * items // parts for p in range(parts + 1)]
    return [(edges[p], edges[p + 1]) for p in range(parts)]


def _frames(total: int, length: int, hop: int) -> int:
    return (total - length) // hop + 1 if total >= length else 0


#: Samples per chunk of a part: 8 MB of complex64 per thread, and the interpreter lock taken for
#: a quarter of the calls the one-pass chunks would make.
PART_CHUNK = 4 * CHUNK


def read(source: Any, span: Span) -> Iterator[CF32]:
    """The samples [start, stop) of a complex64 array or a recording, in chunks. A
    :class:`kvaro.io.Recording` reads every chunk into one array, so each is valid only until
    the next: the accumulators copy what they keep of a chunk."""
    start, stop = span
    if isinstance(source, np.ndarray):
        for i in range(start, stop, PART_CHUNK):
            yield source[i : min(i + PART_CHUNK, stop)]
    else:
        reuse = {"reuse": True} if isinstance(source, kio.Recording) else {}
        for _, x in source.chunks(PART_CHUNK, start, stop, **reuse):
            yield as_samples(x)


def _fill(acc: Any, source: Any, span: Span, seen: Seen) -> None:
    for _ in steps(read(source, span), pushing(acc.push), seen):
        pass


# -- spectrum ---------------------------------------------------------------------------------


class SpectrumJob:
    """:func:`kvaro.spectrum` of ``total`` samples; ``args`` are the accumulator's."""

    def __init__(self, args: dict[str, Any], total: int) -> None:
        acc = SpectrumAccumulator(**args)  # checks the arguments before any work starts
        self.args, self.total = args, total
        self.nfft, self.hop = acc.nfft, acc.hop

    def spans(self, parts: int) -> list[Span]:
        frames = _frames(self.total, self.nfft, self.hop)
        return [(b * self.hop, (e - 1) * self.hop + self.nfft) for b, e in runs(frames, parts)] if frames else []

    def part(self, source: Any, span: Span, seen: Seen = nothing) -> list[tuple[int, F64]]:
        acc = SpectrumAccumulator(**self.args)
        _fill(acc, source, span, seen)
        return acc.partials()

    def merge(self, results: Sequence[list[tuple[int, F64]]]) -> Spectrum:
        acc = SpectrumAccumulator(**self.args)
        return acc.result([p for ps in results for p in ps], self.total)


# -- spectrogram ------------------------------------------------------------------------------


def one_pass_row_length(frames: int, max_rows: int) -> int:
    """The frames per row of one pass over `frames` frames (found by replaying its rule)."""
    per_row, rows, count = 1, 0, 0
    # Rows complete every per_row frames; reaching max_rows full rows halves their number.
    done = 0
    while done < frames:
        step = min(per_row - count, frames - done)
        done += step
        count += step
        if count == per_row:
            rows += 1
            count = 0
            if rows >= max_rows:
                count = per_row if rows % 2 else 0
                rows //= 2
                per_row *= 2
    return per_row


class SpectrogramJob:
    """:func:`kvaro.spectrogram` of ``total`` samples; ``args`` are the accumulator's."""

    def __init__(self, args: dict[str, Any], total: int) -> None:
        acc = SpectrogramAccumulator(**args)
        self.args, self.total = args, total
        self.nfft, self.hop = acc.nfft, acc.hop
        self.frames = _frames(total, acc.nfft, acc.hop)
        self.per_row = one_pass_row_length(self.frames, acc.max_rows)

    def spans(self, parts: int) -> list[Span]:
        rows = -(-self.frames // self.per_row) if self.frames else 0
        out = []
        for b, e in runs(rows, parts) if rows else []:
            first, last = b * self.per_row, min(e * self.per_row, self.frames) - 1
            out.append((first * self.hop, last * self.hop + self.nfft))
        return out

    def part(self, source: Any, span: Span, seen: Seen = nothing) -> tuple[list[F64], list[int]]:
        """The power sums of the part's rows and the frames in each."""
        args: dict[str, Any] = {**self.args, "max_rows": 1 << 62}  # rows never merged here
        acc = SpectrogramAccumulator(**args)
        acc.frames_per_row = self.per_row
        _fill(acc, source, span, seen)
        rows, counts = list(acc._rows), [self.per_row] * len(acc._rows)
        if acc._count:
            rows.append(acc._sum)
            counts.append(acc._count)
        return rows, counts

    def merge(self, results: Sequence[tuple[list[F64], list[int]]]) -> Spectrogram:
        acc = SpectrogramAccumulator(**self.args)
        rows = [r for rs, _ in results for r in rs]
        counts = [n for _, ns in results for n in ns]
        acc.frames_per_row, acc.frames, acc.samples_seen = self.per_row, self.frames, self.total
        partial = bool(rows) and counts[-1] < self.per_row  # only the last row can be short
        acc._rows = rows[:-1] if partial else rows
        acc._sum, acc._count = (rows[-1], counts[-1]) if partial else (np.zeros(acc.nfft), 0)
        return acc.result()


# -- detect -----------------------------------------------------------------------------------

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
    """:func:`kvaro.detect` of ``total`` samples; ``args`` are the accumulator's."""

    def __init__(self, args: dict[str, Any], total: int) -> None:
        acc = DetectAccumulator(**args)
        self.args, self.total = args, total
        self.frame, self.hop = acc.frame, acc.hop

    def spans(self, parts: int) -> list[Span]:
        """Every part but the last ends with its last frame; the last ends with the data, as
        one pass does, and is the only part when there is not one whole frame."""
        frames = _frames(self.total, self.frame, self.hop)
        cut = runs(frames, parts) if frames else [(0, 0)]
        return [(b * self.hop, (e - 1) * self.hop + self.frame) for b, e in cut[:-1]] + [
            (cut[-1][0] * self.hop, self.total)
        ]

    def part(self, source: Any, span: Span, seen: Seen = nothing) -> tuple[list[Candidate], list[int], list[float]]:
        """The part's candidates, frame starts and frame statistics, at absolute samples."""
        acc = _Candidates(**self.args)
        _fill(acc, source, span, seen)
        if span[1] == self.total:  # the last part: also the frame that ends with the data
            r = acc.result()
            starts, stats = r.frame_starts.tolist(), r.frame_stat.tolist()
        else:
            starts, stats = list(acc._starts), list(acc._stats)
        at = span[0]
        return [(at + p, s, k, n) for p, s, k, n in acc.candidates], [at + s for s in starts], stats

    def merge(self, results: Sequence[tuple[list[Candidate], list[int], list[float]]]) -> DetectResult:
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


# -- threads ----------------------------------------------------------------------------------


def in_threads(job: Job[R], source: Any, workers: int, progress: bool, desc: str) -> R:
    """``job`` over ``source`` (a complex array or a recording) on ``workers`` threads of this
    process, one part each; the first part to fail stops the rest and raises.

    One part per thread measured faster than several (a 2^26-sample ci16 file on 15 threads:
    about 1.5x): the threads contend for the interpreter lock between their native calls, and
    every part adds calls (its accumulators, its first and last frames)."""
    if isinstance(source, np.ndarray):
        source = as_samples(source)  # once, not per part
    spans = job.spans(workers)
    bar = ProgressBar(progress, job.total, desc)
    lock = threading.Lock()
    shown = [0]

    def seen(n: int) -> None:  # neighbouring parts share a few samples: the count stops at the total
        with lock:
            step = min(n, job.total - shown[0])
            shown[0] += step
            bar.update(step)

    try:
        with ThreadPoolExecutor(max_workers=min(workers, max(1, len(spans)))) as pool:
            futures = [pool.submit(job.part, source, span, seen) for span in spans]
            done, _ = wait(futures, return_when=FIRST_EXCEPTION)
            failed = [e for e in (f.exception() for f in futures if f in done) if e is not None]
            if failed:
                for f in futures:
                    f.cancel()  # the parts not started yet
                raise failed[0]
            results = [f.result() for f in futures]
        bar.update(job.total - shown[0])  # the samples after the last whole frame
    finally:
        bar.close()
    return job.merge(results)
