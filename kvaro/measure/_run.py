"""The loop that feeds a source, chunk by chunk, through accumulators."""

from __future__ import annotations

from collections.abc import Callable
from typing import (
    Any,
)

from ._source import ProgressBar, _chunks


def _drive(
    acc: Any, source: Any, progress: bool, total: int | None, desc: str, stop: Callable[[], bool] | None = None
) -> None:
    bar = ProgressBar(progress, total, desc)
    try:
        for chunk in _chunks(source):
            acc.push(chunk)
            bar.update(chunk.shape[0])
            if stop is not None and stop():
                break
    finally:
        bar.close()
