"""The known symbols a measurement scores against: an array of symbol indices or a PRBS."""

from __future__ import annotations

import hashlib
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..modulation import bits_per_symbol


def symbol_indices(truth: Any, m: int, or_else: str = "") -> NDArray[np.uint8]:
    """``truth`` as uint8 symbol indices of M-PSK, checked.

    Parameters
    ----------
    truth : array of int
        1-D, non-empty, each index in 0 .. m - 1.
    m : int
        The modulation order.
    or_else : str, optional
        What else the caller takes, for the message (``"a PRBS name or "``).

    Returns
    -------
    ndarray of uint8

    Raises
    ------
    TypeError
        When ``truth`` is not a non-empty 1-D integer array.
    ValueError
        When an index lies outside 0 .. m - 1.
    """
    t = np.asarray(truth)
    if t.ndim != 1 or t.dtype.kind not in "iu" or t.size == 0:
        raise TypeError(f"truth must be {or_else}a non-empty 1-D integer array of symbol indices")
    if int(t.min()) < 0 or int(t.max()) >= m:
        raise ValueError(f"truth symbol indices must lie in 0 .. {m - 1}")
    return np.ascontiguousarray(t, np.uint8)


class _Truth:
    """Truth symbols by absolute index: an array, or a PRBS read forwards."""

    def __init__(self, truth: str | Any, m: int) -> None:
        self.m = m
        self.array: NDArray[np.uint8] | None = None
        self.gen: Any | None = None
        if isinstance(truth, str):
            from .. import prbs

            self.gen = prbs.Prbs(truth)
            self.name = truth
            self.length: int | None = None
            self._next = 0
        else:
            self.array = symbol_indices(truth, m, "a PRBS name or ")
            self.name = "array:" + hashlib.sha256(self.array.tobytes()).hexdigest()
            self.length = int(self.array.size)

    def get(self, lo: int, hi: int) -> NDArray[np.uint8]:
        """Symbols lo .. hi-1; a PRBS is read forwards only (lo at or after the last hi)."""
        if self.array is not None:
            return self.array[lo:hi]
        assert self.gen is not None
        if lo > self._next:
            self.gen.skip((lo - self._next) * bits_per_symbol(self.m))
        elif lo < self._next:
            raise RuntimeError("internal: a PRBS truth is read forwards only")
        self._next = hi
        out: NDArray[np.uint8] = self.gen.symbols(self.m, hi - lo)
        return out

    def get_state(self) -> bytes:
        return b"" if self.gen is None else self._next.to_bytes(16, "little") + self.gen.get_state()

    def position_of(self, b: bytes) -> int:
        """The truth symbol after the last one a :meth:`get_state` blob read, once the blob is
        checked to be this truth's (0 for an array, which keeps no state).

        Raises
        ------
        ValueError
            A blob that no reading of this truth leaves, saying why.
        """
        if self.gen is None:
            if b:
                raise ValueError("an array truth keeps no state, this one holds bytes")
            return 0
        from .. import prbs

        fresh = prbs.Prbs(self.name)
        need = 16 + len(fresh.get_state())  # the generator keeps at least its register
        if len(b) < need:
            raise ValueError(f"holds {len(b)} bytes, a {self.name} truth keeps at least {need}")
        after, gen = int.from_bytes(b[:16], "little"), b[16:]
        bits = after * bits_per_symbol(self.m)
        if int.from_bytes(gen[:16], "little") != bits:
            raise ValueError(f"its generator does not stand at bit {bits}, after truth symbol {after}")
        kept, handed = np.frombuffer(gen[24:], np.uint8), int.from_bytes(gen[16:24], "little")
        if handed > min(kept.shape[0], bits):
            raise ValueError(f"its generator has handed out {handed} of the {kept.shape[0]} bits it keeps")
        # The generator keeps the sequence's bits (as generated, before any inversion) from bit
        # bits - handed on; its recurrences read back as far as they reach, so every one counts.
        inverted = int(prbs.bits(self.name, 1)[0] == 0)  # the register starts all ones
        if not np.array_equal(kept, prbs.bits(self.name, kept.shape[0], bits - handed) ^ np.uint8(inverted)):
            raise ValueError(f"its generator does not keep the bits of {self.name} before bit {bits}")
        return after

    def set_state(self, b: bytes) -> None:
        if self.gen is not None:
            self._next = int.from_bytes(b[:16], "little")
            self.gen.set_state(b[16:])
