"""Frames cut from a stream of chunks (:class:`Framer`), and the windows that weight them."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

from .. import spectral
from ._source import CF32

_EMPTY = np.empty(0, np.complex64)


class Framer:
    """Frames of ``n`` samples, one every ``hop`` samples from sample ``offset`` on, cut from a
    stream that comes in chunks of any lengths; the frames do not depend on where the stream was
    cut.

    :meth:`push` hands the frames each chunk completes to the caller as one 2-D array per run,
    without copying where the chunk allows: only the frames that start in the samples carried
    over from earlier chunks are assembled. Between chunks the framer holds the partial frame
    (and ``history`` samples before the next frame start, for a caller that looks back), which
    :attr:`carry`, :attr:`back` and :attr:`count` describe and a caller saves in its state.

    Parameters
    ----------
    n : int
        Frame length, samples (>= 1).
    hop : int, optional
        Samples between frame starts (default ``n``: back to back). Less than ``n`` overlaps
        the frames; more leaves gaps.
    offset : int
        Samples before the first frame start.
    history : int
        Samples before the next frame start to keep in :attr:`carry` (as far as the stream has
        them).

    Attributes
    ----------
    carry : ndarray of complex64
        The samples kept: from ``history`` samples before the next frame start to the end of the
        stream so far.
    back : int
        Where the next frame starts, in samples from ``carry[0]`` (past its end while skipping
        a gap).
    count : int
        Frames handed out so far.
    """

    def __init__(self, n: int, hop: int | None = None, offset: int = 0, history: int = 0) -> None:
        hop = int(n) if hop is None else int(hop)
        if int(n) < 1 or hop < 1 or offset < 0 or history < 0:
            raise ValueError(
                f"frames need n >= 1 and hop >= 1, offset and history >= 0; got {n}, {hop}, {offset}, {history}"
            )
        self.n, self.hop, self.history, self.offset = int(n), hop, int(history), int(offset)
        self.carry: CF32 = _EMPTY
        self.back = int(offset)
        self.count = 0

    def reached(self, seen: int) -> tuple[int, int, int]:
        """Where a stream of ``seen`` samples leaves this framer, however it was cut: the frames
        handed out, :attr:`back` and the length of :attr:`carry` (what a restored state must hold).

        Parameters
        ----------
        seen : int
            Samples pushed, >= 0.

        Returns
        -------
        count, back, carried : int
        """
        count = (seen - self.offset - self.n) // self.hop + 1 if seen - self.offset >= self.n else 0
        start = self.offset + count * self.hop  # the next frame's, absolute
        first = max(0, min(start, seen) - self.history)  # of the carry, absolute
        return count, start - first, seen - first

    def _cut(self, buf: CF32, i: int, k: int) -> NDArray[np.complex64]:
        """The ``k`` frames of ``buf`` from ``i`` on, as a (k, n) view."""
        n, hop = self.n, self.hop
        if hop == n:
            return np.ascontiguousarray(buf[i : i + k * n]).reshape(k, n)
        return np.lib.stride_tricks.sliding_window_view(buf[i : i + (k - 1) * hop + n], n)[::hop]

    def _fit(self, length: int, i: int) -> int:
        """Frames from ``i`` on that lie inside ``length`` samples."""
        return (length - i - self.n) // self.hop + 1 if length - i >= self.n else 0

    def push(self, x: CF32) -> list[NDArray[np.complex64]]:
        """The frames that ``x`` completes, in order, as (frames, n) arrays (none, one or two:
        those that start in the carried samples, then those that start in ``x``).

        The arrays may be views of ``x``: they are valid while ``x`` is.

        Parameters
        ----------
        x : ndarray of complex64
            The next chunk of the stream, any length.

        Returns
        -------
        list of ndarray of complex64, shape (frames, n)
            Consecutive frames; for ``hop == n`` one C-contiguous block, otherwise a read-only
            strided view whose rows are the frames.
        """
        n, c = self.n, self.carry
        lc, lx = c.shape[0], x.shape[0]
        i = self.back  # the next frame start, from c[0]
        head = None
        out = []
        if i < lc:  # frames that start in the carried samples: those samples and the head of x
            starts = -(-(lc - i) // self.hop)
            end = i + (starts - 1) * self.hop + n
            head = np.concatenate([c, x[: max(0, min(lx, end - lc))]])
            k = self._fit(head.shape[0], i)
            if k:
                self.count += k
                out.append(self._cut(head, i, k))
                i += k * self.hop
        if i >= lc:  # the rest start in x itself
            k = self._fit(lx, i - lc)
            if k:
                self.count += k
                out.append(self._cut(x, i - lc, k))
                i += k * self.hop
        # Keep the partial frame and the history before it: buffer positions [keep, lc + lx).
        keep = max(0, min(i, lc + lx) - self.history)
        if head is not None and head.shape[0] == lc + lx:
            self.carry = head[keep:].copy()
        elif keep >= lc:
            self.carry = x[keep - lc :].copy()
        else:
            self.carry = np.concatenate([c[keep:], x])
        self.back = i - keep
        return out

    def restore(self, back: int, carry: CF32, count: int = 0) -> None:
        """Take up a state saved from :attr:`back`, :attr:`carry` and :attr:`count`."""
        self.back, self.carry, self.count = int(back), carry, int(count)


def window_of(name: str, n: int, beta: float) -> NDArray[np.float32]:
    """The window ``name`` ("hann", "kaiser" with ``beta``, "blackman-harris") of ``n`` points,
    as the core computes it.

    Raises
    ------
    ValueError
        Another window name.
    """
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


#: The flat-top window's cosine terms (the 5-term window of ISO 18431-2 and HP's analysers, also
#: scipy.signal.windows.flattop's): its peak bin reads a tone's amplitude within 0.02 dB wherever
#: the tone falls between bins, for a main lobe 10 bins wide.
FLATTOP = (0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368)


def flattop_window(n: int) -> NDArray[np.float32]:
    """The symmetric 5-term flat-top window of ``n`` points (both ends on the period, as the
    core's windows), terms summed in float64 and rounded to float32.

    Parameters
    ----------
    n : int
        Points, >= 1.

    Returns
    -------
    ndarray of float32
    """
    if n == 1:
        return np.ones(1, np.float32)
    theta = np.arange(n, dtype=np.float64) * (2.0 * np.pi / (n - 1))
    w = np.zeros(n)
    for m, a in enumerate(FLATTOP):
        w += (-1.0) ** m * a * np.cos(m * theta)
    return w.astype(np.float32)


def hop_of(nfft: int, overlap: float) -> int:
    """Samples between frame starts for frames of ``nfft`` overlapping by ``overlap`` of a frame.

    Raises
    ------
    ValueError
        ``overlap`` outside [0, 1).
    """
    if not 0.0 <= overlap < 1.0:
        raise ValueError(f"overlap must lie in [0, 1), got {overlap}")
    return max(1, nfft - int(round(overlap * nfft)))


def next_pow2(n: int) -> int:
    """The least power of two >= ``n`` (1 for n <= 1)."""
    return 1 << max(0, (n - 1).bit_length())
