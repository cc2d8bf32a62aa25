"""Running the points of a campaign: in order or on worker processes, with the floor rule and a
checkpoint point by point.

Points run on processes rather than threads: scoring works in blocks of a few thousand symbols,
each a run of small numpy steps under the interpreter lock, so threads queue on that lock
(measured: 4 threads slower than one). The processes are forked where the platform forks
safely (Linux), so a point's work needs no pickling and a script needs no main guard; elsewhere
the points run on threads.
"""

from __future__ import annotations

import json
import multiprocessing
import os
import sys
from collections.abc import Callable, Sequence
from concurrent.futures import FIRST_COMPLETED, Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor, wait
from typing import Any

from .._json import dumps, jsonable
from ..errors import CheckpointError
from ._point import Point
from ._stop import StopRules

__all__ = ["run_points"]

CHECKPOINT_KIND = "kvaro campaign checkpoint"


def _load(path: str, settings: dict[str, Any]) -> dict[int, Point]:
    """The points a checkpoint of the same campaign holds; {} for none."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        raise CheckpointError(f"{path}: not a campaign checkpoint ({e}); remove it to start over") from None
    if not isinstance(doc, dict) or doc.get("kind") != CHECKPOINT_KIND:
        raise CheckpointError(f"{path}: not a campaign checkpoint; remove it to start over")
    if doc.get("settings") != jsonable(settings):
        raise CheckpointError(
            f"{path}: the checkpoint is of a campaign with other settings; remove it, or run with its settings"
        )
    return {int(k): Point.from_dict(v) for k, v in doc.get("points", {}).items()}


def _save(path: str, settings: dict[str, Any], done: dict[int, Point]) -> None:
    from ..io._files import write_text

    doc = {"kind": CHECKPOINT_KIND, "settings": settings, "points": {str(k): p.to_dict() for k, p in done.items()}}
    write_text(path, dumps(doc))


# What a forked worker runs: set before the pool forks, inherited by every worker.
_JOB: Callable[[int], Point] | None = None


def _forked(i: int) -> Point:
    assert _JOB is not None  # set by _pool before it forks
    return _JOB(i)


def _pool(measure: Callable[[int], Point], workers: int, processes: bool) -> tuple[Executor, Callable[[int], Point]]:
    """An executor of ``workers`` and the function to submit to it for point i."""
    global _JOB
    if processes and sys.platform.startswith("linux"):
        _JOB = measure
        return ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("fork")), _forked
    return ThreadPoolExecutor(max_workers=workers), measure


def _floored(points: list[Point], values: Sequence[float], variable: str, modulation: str, rules: StopRules) -> None:
    """Mark every point after the first whose BER upper limit is below the floor as skipped."""
    if rules.floor is None:
        return
    for i, p in enumerate(points):
        if p.measured and p.ber is not None and p.ber.hi < rules.floor:
            for j in range(i + 1, len(points)):
                points[j] = Point(variable, float(values[j]), modulation, stop="floor")
            return


def run_points(
    values: Sequence[float],
    measure: Callable[[int], Point],
    variable: str,
    modulation: str,
    rules: StopRules,
    settings: dict[str, Any],
    workers: int = 1,
    checkpoint: str | None = None,
    progress: Callable[[int, Point], None] | None = None,
    processes: bool = True,
) -> list[Point]:
    """Measure point ``i`` of ``values`` with ``measure(i)``, in order, and apply the floor rule.

    Parameters
    ----------
    values : sequence of float
        The variable's values, in the order the points are measured.
    measure : callable
        ``measure(i)`` -> the Point of ``values[i]``.
    variable, modulation : str
        For the rows of skipped points.
    rules : StopRules
        Its ``floor`` skips the rest.
    settings : dict
        The campaign's settings: a checkpoint holds them, and is used only by the same.
    workers : int
        Points measured at once (1: one after another); the table is the same.
    checkpoint : str, optional
        A file that keeps each point as it is done; a run with the same settings starts from
        the points it holds.
    progress : callable, optional
        Called with (index, point) as each point is done.
    processes : bool, optional
        Run the points on forked processes where the platform allows (see the module's note);
        False keeps them on threads (work that waits elsewhere, such as Dask tasks).

    Returns
    -------
    list of Point
        One per value, in order.

    Raises
    ------
    CheckpointError
        A checkpoint of another campaign, or not a checkpoint.
    """
    done = _load(checkpoint, settings) if checkpoint else {}
    n = len(values)

    def floor_reached() -> int | None:
        # The first point (in order, with all before it done) whose upper limit is below the floor.
        if rules.floor is None:
            return None
        for i in range(n):
            p = done.get(i)
            if p is None:
                return None
            if p.measured and p.ber is not None and p.ber.hi < rules.floor:
                return i
        return None

    def finished(i: int, p: Point) -> None:
        done[i] = p
        if checkpoint:
            _save(checkpoint, settings, done)
        if progress is not None:
            progress(i, p)

    todo = [i for i in range(n) if i not in done]
    if workers <= 1:
        for i in todo:
            stop = floor_reached()
            if stop is not None and i > stop:
                break
            finished(i, measure(i))
    else:
        executor, task = _pool(measure, workers, processes)
        with executor as pool:
            pending: dict[Future[Point], int] = {}
            queue = list(todo)
            while queue or pending:
                stop = floor_reached()
                while queue and len(pending) < workers and (stop is None or queue[0] <= stop):
                    i = queue.pop(0)
                    pending[pool.submit(task, i)] = i
                if stop is not None:
                    queue = [i for i in queue if i <= stop]
                if not pending:
                    break
                ready, _ = wait(pending, return_when=FIRST_COMPLETED)
                for fut in ready:
                    finished(pending.pop(fut), fut.result())
    points = [done.get(i) or Point(variable, float(values[i]), modulation, stop="floor") for i in range(n)]
    _floored(points, values, variable, modulation, rules)
    if checkpoint and os.path.exists(checkpoint):
        os.remove(checkpoint)  # the campaign is complete: nothing to resume
    return points
