"""The one loop that feeds work through accumulators, chunk by chunk: progress, early stop,
Ctrl-C and checkpoints.

:func:`steps` is the loop itself; everything that streams goes through it:

- :func:`feed`: a source's chunks through one accumulator (the measurement functions);
- the parts of a measurement cut apart (:mod:`kvaro.measure._parts`) and the AGC's output, which
  interleave their own work between chunks by iterating :func:`steps`;
- :func:`drive` / :func:`stream`: a :class:`Run` over a recording, resumable from a checkpoint
  (the ``kvaro`` command).
"""

from __future__ import annotations

import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from types import FrameType
from typing import Any, Protocol, TextIO, TypeVar

import numpy as np

from ..errors import CheckpointError
from ..io.names import recording_identity
from ._source import CF32, CHUNK, ProgressBar, chunks, doc, reused

T = TypeVar("T")


def nothing(n: int) -> None:
    """A ``seen`` callback that does not count."""


def steps(
    items: Iterable[T],
    step: Callable[[T], int],
    seen: Callable[[int], None] = nothing,
    stop: Callable[[], bool] | None = None,
) -> Iterator[T]:
    """Run ``step`` over ``items``, telling ``seen`` what each step returns (the samples or items
    it advanced by), and yield each item after its step, so that a caller can do its own work
    between steps (write output, checkpoint). Ends early, before yielding, once ``stop()`` is true.

    Parameters
    ----------
    items : iterable
        The work, in order: chunks of samples, bursts, ...
    step : callable
        Handles one item; returns how far it advanced.
    seen : callable, optional
        Told each advance (a progress bar's ``update``).
    stop : callable, optional
        Asked after every step; true ends the loop.

    Yields
    ------
    item
        Each item once its step is done.
    """
    for item in items:
        seen(step(item))
        if stop is not None and stop():
            return
        yield item


def pushing(push: Callable[[CF32], None]) -> Callable[[CF32], int]:
    """A :func:`steps` step that pushes a chunk and advances by its length."""

    def step(x: CF32) -> int:
        push(x)
        return int(x.shape[0])

    return step


def feed(
    acc: Any,
    source: Any,
    progress: bool,
    total: int | None,
    desc: str,
    stop: Callable[[], bool] | None = None,
) -> None:
    """Push every chunk of ``source`` through ``acc``, with a progress bar of ``total`` samples.

    Parameters
    ----------
    acc : accumulator
        Has ``push(chunk)``.
    source : Recording, ndarray or iterable of ndarrays
        Read by :func:`kvaro.measure._source.chunks`.
    progress : bool
        Show a tqdm bar on stderr.
    total : int or None
        Samples expected, for the bar; None when unknown.
    desc : str
        The bar's label.
    stop : callable, optional
        Asked after every chunk; true ends the run early.
    """
    bar = ProgressBar(progress, total, desc)
    try:
        for _ in steps(chunks(source), pushing(acc.push), bar.update, stop):
            pass
    finally:
        bar.close()


# -- runs over a recording, resumable -----------------------------------------------------------


class Stateful(Protocol):
    """What a checkpoint saves and restores: an object with ``get_state`` / ``set_state``."""

    def get_state(self) -> bytes: ...

    def set_state(self, b: bytes, /) -> None: ...


class Accumulator(Stateful, Protocol):
    """A checkpointable object that takes chunks of samples."""

    def push(self, chunk: np.ndarray) -> None: ...


class Interrupted(Exception):
    """Ctrl-C during a run, raised after the checkpoint (if the run has one) was saved.

    Not a :class:`kvaro.errors.KvaroError`: nothing was wrong with the input. Its argument is the
    checkpoint's path, or None.
    """


@dataclass
class Run:
    """One pass over a recording: where it is, what it feeds, and where it checkpoints.

    Parameters
    ----------
    command : str
        Names the run in its checkpoint (a checkpoint of another command is refused).
    settings : dict
        JSON-ready settings; a checkpoint made with others is refused.
    recording : kvaro.io.Recording
        What is read (its ``path`` identifies it in the checkpoint).
    accumulators : mapping of str to Stateful
        Saved and restored by name.
    checkpoint : str or None
        Checkpoint file; None runs without one.
    every_s : float
        Seconds of work between checkpoints.
    chunk : int
        Samples per chunk read by :func:`stream`.
    start, stop : int, int or None
        The samples [start, stop) :func:`stream` reads.
    extra : dict
        The caller's JSON-ready bookkeeping, kept in checkpoints.
    done : callable
        True ends the run early (enough errors counted, say).
    before_save : callable
        Called before each checkpoint, to make outputs durable first.
    started : callable
        Called with True (resumed from the checkpoint) or False once the run knows where it
        starts, before its first step: to open outputs that continue where the checkpoint is.
    position : int
        Where the run stands: a sample, or an item for :func:`drive`.
    """

    command: str
    settings: dict[str, Any]
    recording: Any  # kvaro.io.Recording
    accumulators: Mapping[str, Stateful]
    checkpoint: str | None = None
    every_s: float = 10.0
    chunk: int = CHUNK
    start: int = 0
    stop: int | None = None
    extra: dict[str, Any] = field(default_factory=dict)
    done: Callable[[], bool] = lambda: False
    before_save: Callable[[], None] = lambda: None
    started: Callable[[bool], None] = lambda resumed: None
    position: int = 0


_interrupted = False


def _on_sigint(signum: int, frame: FrameType | None) -> None:
    global _interrupted
    _interrupted = True


def _identity(run: Run) -> dict[str, Any]:
    """What tells the run's recording from another in a checkpoint (:func:`kvaro.io.names.recording_identity`)."""
    return recording_identity(run.recording.path)


def _save(run: Run) -> None:
    """Write the run's checkpoint (after ``run.before_save()``)."""
    from .. import checkpoint as ckpt_file  # a run without --checkpoint never loads it

    assert run.checkpoint is not None
    run.before_save()
    ckpt_file.save(
        run.checkpoint,
        ckpt_file.Checkpoint(
            command=run.command,
            settings=run.settings,
            recording=_identity(run),
            position=run.position,
            states={k: a.get_state() for k, a in run.accumulators.items()},
            extra=run.extra,
        ),
    )


def _refused(run: Run, why: str) -> CheckpointError:
    return CheckpointError(f"{run.checkpoint}: not a usable checkpoint ({why}); delete it to start over")


def _resume(run: Run, end: int, accounted: Callable[[int], str | None] | None = None) -> bool:
    """Load the run's checkpoint when there is one; True when it was resumed.

    Nothing of the checkpoint is used before all of it is checked: the command, settings and
    recording it belongs to, its measurements, every accumulator's state (restored only if each
    is accepted), and its position: within [``run.start``, `end`] and, by `accounted`, what the
    restored accumulators have seen.

    Parameters
    ----------
    run : Run
        The run; on success its accumulators, position and extra hold the checkpoint's.
    end : int
        The position at the end of the run.
    accounted : callable, optional
        Given the saved position once the states are restored; says why they have not seen
        exactly that much, or returns None.

    Raises
    ------
    CheckpointError
        The checkpoint is damaged, holds a state no run could have left, belongs to another
        command, other settings, another recording or other measurements, or its position does
        not fit the run or its states.
    """
    if not run.checkpoint or not os.path.exists(run.checkpoint):
        return False
    from .. import checkpoint as ckpt_file

    saved = ckpt_file.load(run.checkpoint)
    ckpt_file.check_belongs(saved, run.checkpoint, run.command, run.settings, _identity(run))
    if set(saved.states) != set(run.accumulators):
        raise CheckpointError(
            f"{run.checkpoint}: holds other measurements ({', '.join(sorted(saved.states))}); delete it"
        )
    if not run.start <= saved.position <= end:
        raise _refused(run, f"position {saved.position} lies outside the run's {run.start} to {end}")
    before = {name: acc.get_state() for name, acc in run.accumulators.items()}
    try:
        for name, acc in run.accumulators.items():
            try:
                acc.set_state(saved.states[name])
            except ValueError as exc:  # intact as a file (its CRC holds), but no run of these settings left it
                raise CheckpointError(f"{run.checkpoint}: its {name} state is refused ({exc}); delete it") from None
        why = accounted(saved.position) if accounted is not None else None
        if why is not None:
            raise _refused(run, f"position {saved.position} {why}")
    except CheckpointError:
        for name, acc in run.accumulators.items():  # as they were: nothing of a refused checkpoint stays
            acc.set_state(before[name])
        raise
    run.position = saved.position
    run.extra.clear()
    run.extra.update(saved.extra)
    return True


def samples_accounted(run: Run, accumulators: Sequence[Any]) -> Callable[[int], str | None]:
    """A check for :func:`_resume` of a run over samples: every accumulator that counts its
    samples (``samples_seen``) has seen those from ``run.start`` to the position.

    Parameters
    ----------
    run : Run
        Gives ``start``.
    accumulators : sequence
        The accumulators every chunk goes through.

    Returns
    -------
    callable
        Position -> why the accumulators disagree, or None.
    """

    def check(position: int) -> str | None:
        for acc in accumulators:
            seen = getattr(acc, "samples_seen", None)
            if seen is not None and seen != position - run.start:
                return f"is not where its state stands ({run.start + seen})"
        return None

    return check


def _main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


_RUN_DOC = """
progress : bool
    Show a bar on ``stderr`` (when it is a terminal).
stderr : file
    Where the bar goes.

Returns
-------
bool
    True when the run resumed from a checkpoint.

Raises
------
Interrupted
    Ctrl-C (SIGINT) arrived; the checkpoint, if any, holds the position reached.
CheckpointError
    The checkpoint cannot be resumed: damaged, or of another command, other settings, another
    recording or other measurements, or with a state or a position that does not fit the run.
"""


@doc(tail=_RUN_DOC)
def drive(
    run: Run,
    items: Callable[[int], Iterator[Any]],
    step: Callable[[Any], int],
    total: int,
    progress: bool,
    stderr: TextIO,
    accounted: Callable[[int], str | None] | None = None,
) -> bool:
    """Run ``step`` over ``items(position)`` from the start or the checkpoint, checkpointing.

    A checkpoint is saved every ``run.every_s`` seconds of work and at Ctrl-C (then
    :class:`Interrupted` is raised); a finished run removes its checkpoint. A checkpoint is
    resumed only once all of it is checked (see ``accounted``).

    Parameters
    ----------
    run : Run
        The run; ``run.position`` is where it stands and is advanced.
    items : callable
        The items from a position on (chunks of samples, bursts).
    step : callable
        Handles one item and returns the new position.
    total : int
        The position at the end, for the progress bar; a checkpoint past it is refused.
    accounted : callable, optional
        Given a checkpoint's position once its states are restored: why the restored
        accumulators have not seen exactly that much, or None (they have).
    {tail}
    """
    global _interrupted
    resumed = _resume(run, total, accounted)
    run.started(resumed)
    bar = ProgressBar(progress and stderr.isatty(), max(total - run.position, 0), run.command, file=stderr, leave=False)

    def advance(item: Any) -> int:
        before = run.position
        run.position = step(item)
        return run.position - before

    _interrupted = False
    previous = signal.signal(signal.SIGINT, _on_sigint) if _main_thread() else None
    try:
        last = time.monotonic()
        if not run.done():
            for _ in steps(items(run.position), advance, bar.update, run.done):
                if _interrupted:
                    if run.checkpoint:
                        _save(run)
                    raise Interrupted(run.checkpoint)
                if run.checkpoint and time.monotonic() - last >= run.every_s:
                    _save(run)
                    last = time.monotonic()
    finally:
        bar.close()
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    if run.checkpoint and os.path.exists(run.checkpoint):
        os.unlink(run.checkpoint)
    return resumed


@doc(tail=_RUN_DOC)
def stream(run: Run, accumulators: Sequence[Accumulator], progress: bool = False, stderr: TextIO = sys.stderr) -> bool:
    """Push the recording from ``run.start`` (or the checkpoint) to ``run.stop`` through
    ``accumulators``, as :func:`drive` does.

    Parameters
    ----------
    run : Run
        The run over ``run.recording``, read in chunks of ``run.chunk`` samples.
    accumulators : sequence of Accumulator
        Each chunk is pushed through all of them, in order.
    {tail}
    """
    rec = run.recording
    stop = rec.num_samples if run.stop is None else min(run.stop, rec.num_samples)
    if not run.position:
        run.position = run.start

    def step(item: tuple[int, np.ndarray]) -> int:
        first, x = item
        for acc in accumulators:
            acc.push(x)
        return first + int(x.size)

    def items(pos: int) -> Iterator[tuple[int, np.ndarray]]:
        yield from rec.chunks(run.chunk, start=pos, stop=stop, **reused(rec))

    return drive(run, items, step, stop, progress, stderr, samples_accounted(run, accumulators))
