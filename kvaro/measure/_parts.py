"""One recording measured in parts: the generic runner. A :class:`Job` says where a measurement
is cut, what each part computes and how the parts merge into the result of one pass; each
measurement's job lives beside it (:class:`kvaro.measure.spectrum.SpectrumJob`,
:class:`kvaro.measure.spectrogram.SpectrogramJob`, :class:`kvaro.measure.detect.DetectJob`).

:mod:`kvaro.parallel` runs the parts on the workers of a Dask cluster, and the measurements'
``workers=`` run them on threads of this process (:func:`in_threads`); both use the same jobs,
so they give the same answers. Each part folds whole runs of frames per native call, so parts
gain on threads for every measurement. A job holds only its arguments and the recording's length
(it is pickled to Dask workers); ``part`` reads its span from any source that ``read`` accepts,
a recording as a :class:`Pinned` one, which checks that the file is still the one whose length
was taken.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Protocol, TypeVar

import numpy as np

from ..errors import RecordingError
from ..io.names import recording_identity
from ._run import feed, pushing, steps
from ._source import CF32, CHUNK, ProgressBar, as_samples, is_recording, reused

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


Identity = tuple[tuple[str, Any], ...]  #: :func:`identity_of` a recording, hashable


def identity_at(path: str) -> Identity:
    """What tells the recording at ``path`` from another one put in its place: the sizes and
    times of :func:`kvaro.io.names.recording_identity` (a SigMF data file's too)."""
    return tuple(sorted(recording_identity(path).items()))


def identity_of(source: Any) -> Identity | None:
    """:func:`identity_at` a recording's path; None for a source with no file to look at."""
    path = getattr(source, "path", None)
    return identity_at(path) if isinstance(path, str) and os.path.exists(path) else None


def unchanged(path: str, identity: Identity | None) -> None:
    """Raise unless the recording at ``path`` is still the one of ``identity``.

    Raises
    ------
    RecordingError
        The file was replaced, rewritten or removed since ``identity`` was taken.
    """
    if identity is None:
        return
    try:
        now = identity_at(path)
    except FileNotFoundError:
        raise RecordingError(f"{path}: the recording was removed while it was measured") from None
    if now != identity:
        was, got = dict(identity), dict(now)
        what = ", ".join(
            f"{k} {was.get(k)} -> {got.get(k)}" for k in sorted(set(was) | set(got)) if was.get(k) != got.get(k)
        )
        raise RecordingError(
            f"{path}: the recording changed since its measurement began ({what}); "
            "measure it again once nothing writes to it"
        )


class Pinned:
    """A recording as it was when a measurement in parts took its length: each part checks,
    before it reads and after, that the file is still that one and as long, so that a recording
    replaced or rewritten meanwhile fails the run instead of giving fewer frames or other data.

    Parameters
    ----------
    recording : kvaro.io.Recording or RecordingLike
        The open recording the part reads.
    identity : tuple or None
        Its :func:`identity_of` then (None: nothing to compare, its length only).
    total : int
        Its length then, samples.
    """

    def __init__(self, recording: Any, identity: Identity | None, total: int) -> None:
        self.recording, self.identity, self.total = recording, identity, total
        self.path = str(getattr(recording, "path", "recording"))

    def check(self) -> None:
        """Raise RecordingError when the recording is no longer the one measured."""
        n = int(self.recording.num_samples)
        if n != self.total:
            raise RecordingError(
                f"{self.path}: the recording has {n} samples, {self.total} when its measurement began: it was replaced "
                "or rewritten meanwhile; measure it again once nothing writes to it"
            )
        try:
            unchanged(self.path, self.identity)
        except RecordingError:
            if self.total and hasattr(self.recording, "read"):
                self.recording.read(self.total - 1, 1)  # a file cut short under it says so in its own words
            raise

    def chunks(self, size: int, start: int, stop: int) -> Iterator[tuple[int, CF32]]:
        """The recording's chunks (see :meth:`kvaro.io.Recording.chunks`; one reused array),
        checked before and after."""
        self.check()
        yield from self.recording.chunks(size, start, stop, **reused(self.recording))
        self.check()


def read(source: Any, span: Span) -> Iterator[CF32]:
    """The samples [start, stop) of a complex64 array or a recording, in chunks. A
    :class:`kvaro.io.Recording` reads every chunk into one array, so each is valid only until
    the next: the accumulators copy what they keep of a chunk.

    Raises
    ------
    RecordingError
        A recording that ends before ``stop``, or (a :class:`Pinned` one) that changed since
        its length was taken.
    """
    start, stop = span
    if isinstance(source, np.ndarray):
        for i in range(start, stop, PART_CHUNK):
            yield source[i : min(i + PART_CHUNK, stop)]
        return
    at = start
    for _, x in source.chunks(PART_CHUNK, start, stop, **reused(source)):
        at += x.shape[0]
        yield as_samples(x)
    if at < stop:  # a part never comes back short: its frames would be missing from the result
        raise RecordingError(
            f"{getattr(source, 'path', 'recording')}: the recording ends at sample {at}, the part measured "
            f"reaches {stop}: it is shorter than when its length was taken"
        )


#: Stored formats the native core reads, converts and folds itself (:func:`fold_stored`).
FUSED_FORMATS = frozenset({"cf32_le", "cf32_be", "ci16_le", "ci16_be", "ci8", "cu8", "cf64_le", "cf64_be"})
#: Samples per native call of :func:`fold_stored` (rounded to whole frames): the progress bar
#: moves once per call, and the interpreter lock is taken a few times per part, not per chunk.
FUSED_STEP = 1 << 24


def stored_file(source: Any) -> Any | None:
    """The recording ``source`` (or the one under a :class:`Pinned` one) when the native core
    can read its file itself: one channel of a format in :data:`FUSED_FORMATS`, stored sample
    after sample; else None (its chunks are pushed instead)."""
    from ..io.raw import _sample_bytes
    from ..io.recording import Recording

    rec = source.recording if isinstance(source, Pinned) else source
    if not isinstance(rec, Recording) or rec.format not in FUSED_FORMATS or getattr(rec, "channels", 1) != 1:
        return None
    return rec if rec._sample == _sample_bytes(rec.format) else None


def fold_stored(lanes: Sequence[Any], hop: int, source: Any, span: Span, seen: Seen) -> bool:
    """Fold Welch lanes over the samples ``span`` of a recording's file in the native core:
    lane j (a :class:`kvaro.spectral.PSD` of n = len(lanes) * hop) takes the frames that start
    at start + j * hop + k * n, as its own accumulate of the converted samples from there would.
    Each sample is read once, with positioned reads, converted into a block that stays in cache
    and windowed from there by every lane (``kvaro.spectral._psd_accumulate_file``), the
    interpreter lock released for a run of :data:`FUSED_STEP` samples at a time.

    Returns
    -------
    bool
        False, with nothing folded, when ``source`` is not such a file (see :func:`stored_file`).

    Raises
    ------
    RecordingError
        The file ends before ``span`` does, or it changed since the measurement began.
    OSError
        A read failed, naming the file.
    """
    from .. import spectral

    rec = stored_file(source) if isinstance(source, Pinned) else None
    if rec is None:
        return False
    start, stop = span
    n = lanes[0].n
    # Runs of whole lane periods, overlapping by n - hop: every frame falls in exactly one run.
    step = max(FUSED_STEP // n, 1) * n
    source.check()
    for at in range(start, stop, step):
        end = min(at + step + n - hop, stop)
        f = rec._enter()
        try:
            offset = rec._offset + at * rec._sample
            got = spectral._psd_accumulate_file(lanes, hop, f.fileno(), offset, rec.format, end - at)
        except OSError as exc:
            raise rec._failed(exc) from None
        finally:
            rec._leave()
        if got < end - at:
            raise rec._shrank()
        seen(min(step, stop - at))
    source.check()
    return True


def fill(acc: Any, source: Any, span: Span, seen: Seen) -> None:
    """Push the samples ``span`` of ``source`` (see :func:`read`) through ``acc``, telling ``seen``."""
    for _ in steps(read(source, span), pushing(acc.push), seen):
        pass


# -- threads ----------------------------------------------------------------------------------


#: Fewest samples per thread worth a part of its own (:func:`useful_threads`): every part costs
#: its accumulators, a thread and a merge. Measured for the spectrum: parts of 2**20 samples ran
#: slower on 15 threads than on 4 (a 2**22-sample array: 19 ms on 15, 10 ms on 4, 23 ms in one pass).
MIN_PART = 1 << 21


def useful_threads(total: int, workers: int, min_part: int | None = None) -> int:
    """Threads worth measuring ``total`` samples on when ``workers`` are offered (<= 0: one per
    logical CPU): no more than there are runs of ``min_part`` samples (default
    :data:`MIN_PART`), so that a short recording is measured in one pass and more workers are
    never slower than fewer.

    Parameters
    ----------
    total : int
        Samples of the recording.
    workers : int
        Threads offered.
    min_part : int, optional
        Fewest samples per thread.

    Returns
    -------
    int
        Between 1 and ``workers`` (or the CPU count).
    """
    offered = int(workers) if workers > 0 else (os.cpu_count() or 1)
    return max(1, min(offered, int(total) // (MIN_PART if min_part is None else int(min_part))))


def threads_for(source: Any, workers: int) -> int:
    """Threads to measure ``source`` on in parts: ``workers`` (<= 0: one per logical CPU, as
    ``nthreads`` <= 0 in :mod:`kvaro.spectral`) for a Recording or an array, 1 for an iterable
    of chunks, which is read once in order."""
    if not (isinstance(source, np.ndarray) or is_recording(source)):
        return 1
    return int(workers) if workers > 0 else (os.cpu_count() or 1)


def measured(
    job: Callable[[int], Job[R]],
    accumulator: Callable[[], Any],
    source: Any,
    total: int | None,
    workers: int,
    progress: bool,
    desc: str,
) -> R:
    """A measurement's result over ``source``: its ``job(total)`` in parts on threads when
    ``workers`` asks for more than one and the length is known, else one ``accumulator()`` fed
    in one pass; either way the same answer."""
    threads = threads_for(source, workers)
    if threads > 1 and total is not None:
        return in_threads(job(total), source, threads, progress, desc)
    if total is not None and is_recording(source):
        # A job whose one part is the one pass to the bit and faster (the core reads the file).
        one = job(total)
        one_part = getattr(one, "one_part", None)
        if one_part is not None and one_part(source):
            return in_threads(one, source, 1, progress, desc)
    acc = accumulator()
    feed(acc, source, progress, total, desc)
    result: R = acc.result()
    return result


def in_threads(job: Job[R], source: Any, workers: int, progress: bool, desc: str) -> R:
    """``job`` over ``source`` (a complex array or a recording) on ``workers`` threads of this
    process, one part each; the first part to fail stops the rest and raises.

    One part per thread measured faster than several (a 2^26-sample ci16 file on 15 threads:
    about 1.5x): the threads contend for the interpreter lock between their native calls, and
    every part adds calls (its accumulators, its first and last frames)."""
    from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait  # and logging: not at start-up

    # An array once, not per part; a recording with what identifies its file now.
    source = as_samples(source) if isinstance(source, np.ndarray) else Pinned(source, identity_of(source), job.total)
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
