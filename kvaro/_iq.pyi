import numpy as np
from numpy.typing import NDArray

# raw: a 1-D array of the stored values, a complex array of the float formats, or raw bytes.
def convert(raw: object, format: str, out: NDArray[np.complex64] | None = None) -> NDArray[np.complex64]: ...
def formats() -> dict[str, str]: ...

# fd: an open file's descriptor; fills out from byte offset on with one channel of frames of
# `channels` interleaved samples; returns the samples filled.
def read_into(
    fd: int, offset: int, format: str, out: NDArray[np.complex64], channels: int = 1, channel: int = 0
) -> int: ...
