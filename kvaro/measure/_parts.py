"""One recording measured in parts: the generic runner. A :class:`Job` says where a measurement
is cut, what each part computes and how the parts merge into the result of one pass; each
measurement's job lives beside it (:class:`kvaro.measure.spectrum.SpectrumJob`,
:class:`kvaro.measure.spectrogram.SpectrogramJob`, :class:`kvaro.measure.detect.DetectJob`).

:mod:`kvaro.parallel` runs the parts on the workers of a Dask cluster and
:func:`kvaro.spectrum` (``workers=``) runs the spectrum's on threads of this process (:func:`in_threads`);
both use the same jobs, so they give the same answers. (Detection and spectrograms work frame
by frame in short native calls: threads handing the interpreter lock over at every frame ran
slower together than one alone, so only processes run their parts.) A job holds only its
arguments and the recording's length (it is pickled to Dask workers); ``part`` reads its span
from any source that ``read`` accepts.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Protocol, TypeVar

import numpy as np

from ._run import pushing, steps
from ._source import CF32, CHUNK, ProgressBar, as_samples, reused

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


def frame_count(total: int, length: int, hop: int) -> int:
    """Whole frames of ``length`` samples, one every ``hop``, in ``total`` samples."""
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
        for _, x in source.chunks(PART_CHUNK, start, stop, **reused(source)):
            yield as_samples(x)


def fill(acc: Any, source: Any, span: Span, seen: Seen) -> None:
    """Push the samples ``span`` of ``source`` (see :func:`read`) through ``acc``, telling ``seen``."""
    for _ in steps(read(source, span), pushing(acc.push), seen):
        pass


# -- threads ----------------------------------------------------------------------------------


def in_threads(job: Job[R], source: Any, workers: int, progress: bool, desc: str) -> R:
    """``job`` over ``source`` (a complex array or a recording) on ``workers`` threads of this
    process, one part each; the first part to fail stops the rest and raises.

    One part per thread measured faster than several (a 2^26-sample ci16 file on 15 threads:
    about 1.5x): the threads contend for the interpreter lock between their native calls, and
    every part adds calls (its accumulators, its first and last frames)."""
    from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait  # and logging: not at start-up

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
