"""The native functions exported by the kvaro.ber library, as module attributes, for tests."""

import ctypes

from kvaro import _native

lib = _native.library("ber")
BerAlign = _native.Align
BerInterval = _native.Interval

for _name in _native.prototypes("ber"):
    globals()[_name] = getattr(lib, _name)


def ptr(array):
    """Data pointer of a contiguous NumPy array."""
    return array.ctypes.data_as(ctypes.c_void_p)
