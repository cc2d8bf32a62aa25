"""Frames cut from a stream of chunks, and the windows that weight them."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

from .. import spectral
from ._source import CF32


class _Lane:
    """Cuts a stream into consecutive frames of ``n`` samples that start ``offset`` samples in,
    and hands whole runs of them to ``fold`` without copying where the chunk allows."""

    def __init__(self, n: int, offset: int, fold: Callable[[CF32], None]) -> None:
        self.n = n
        self.skip = offset
        self.carry = np.empty(0, np.complex64)
        self.fold = fold

    def push(self, x: CF32) -> None:
        if self.skip:
            k = min(self.skip, x.shape[0])
            self.skip -= k
            x = x[k:]
        n = self.n
        if self.carry.shape[0]:
            need = n - self.carry.shape[0]
            if x.shape[0] < need:
                self.carry = np.concatenate([self.carry, x])
                return
            self.fold(np.concatenate([self.carry, x[:need]]))
            x = x[need:]
        whole = x.shape[0] - x.shape[0] % n
        if whole:
            self.fold(np.ascontiguousarray(x[:whole]))
        self.carry = x[whole:].copy()


def _window(name: str, n: int, beta: float) -> NDArray[np.float32]:
    w = np.zeros(n, np.float32)
    if name == "hann":
        spectral.hann_window(w)
    elif name == "blackman-harris":
        spectral.blackman_harris_window(w)
    elif name == "kaiser":
        spectral.kaiser_window(w, beta)
    else:
        raise ValueError(f'window must be one of "hann", "kaiser", "blackman-harris", got {name!r}')
    return w


def _hop(nfft: int, overlap: float) -> int:
    if not 0.0 <= overlap < 1.0:
        raise ValueError(f"overlap must lie in [0, 1), got {overlap}")
    return max(1, nfft - int(round(overlap * nfft)))


def _next_pow2(n: int) -> int:
    return 1 << max(0, (n - 1).bit_length())
