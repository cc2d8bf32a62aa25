"""The trace accumulator, through its exported native functions."""

import ctypes
import struct

import numpy as np
import pytest

F32 = np.float32
MEAN, EXP, MAXHOLD, MINHOLD = range(4)


@pytest.fixture(scope="module")
def lib(spectral_lib):
    return spectral_lib


class Trace:
    def __init__(self, lib, length, mode, alpha=0.1):
        self.lib, self.len = lib, length
        self.h = lib.acc_trace_create(length, mode, alpha)
        assert self.h

    def close(self):
        self.lib.acc_trace_destroy(self.h)

    def add(self, frame):
        frame = np.ascontiguousarray(frame, dtype=F32)
        self.lib.acc_trace_accumulate(self.h, frame.ctypes.data, frame.size)

    def value(self, cap=None):
        cap = self.len if cap is None else cap
        out = np.full(max(cap, 1), -1.0, F32)
        n = self.lib.acc_trace_value(self.h, 12345, out.ctypes.data, cap)
        return out[:n]

    def state(self):
        buf = ctypes.create_string_buffer(self.lib.acc_trace_state_bytes(self.h))
        self.lib.acc_trace_get_state(self.h, buf)
        return buf.raw

    def restore(self, blob):
        return self.lib.acc_trace_set_state(self.h, blob)


@pytest.fixture
def make(lib):
    made = []

    def factory(length, mode, alpha=0.1):
        t = Trace(lib, length, mode, alpha)
        made.append(t)
        return t

    yield factory
    for t in made:
        t.close()


@pytest.mark.parametrize(
    "mode,alpha,frames,traces",
    [
        (MEAN, 0.0, [[1, 1], [3, 5]], [[1, 1], [2, 3]]),
        (EXP, 0.5, [[0], [4], [4]], [[0], [2], [3]]),
        (EXP, 1.5, [[1], [7], [-2]], [[1], [7], [-2]]),
        (EXP, 0.0, [[1], [7], [-2]], [[1], [1], [1]]),
        (MAXHOLD, 0.0, [[1, 5], [3, 2]], [[1, 5], [3, 5]]),
        (MINHOLD, 0.0, [[1, 5], [3, 2]], [[1, 5], [1, 2]]),
    ],
)
def test_modes(make, mode, alpha, frames, traces):
    t = make(len(frames[0]), mode, alpha)
    for frame, expected in zip(frames, traces, strict=False):
        t.add(frame)
        np.testing.assert_array_equal(t.value(), expected)


@pytest.mark.parametrize("mode", [MEAN, EXP])
def test_mean_and_exp_against_float64_model(make, mode):
    rng = np.random.default_rng(4)
    frames = rng.random((50, 33)).astype(F32)
    t = make(33, mode, 0.2)
    acc = frames[0].astype(np.float64)
    t.add(frames[0])
    for k, frame in enumerate(frames[1:], start=2):
        w = 1.0 / k if mode == MEAN else 0.2
        acc = acc + (frame.astype(np.float64) - acc) * w
        t.add(frame)
    np.testing.assert_array_equal(t.value(), acc.astype(F32))
    if mode == MEAN:
        np.testing.assert_allclose(t.value(), frames.astype(np.float64).mean(axis=0), rtol=1e-6)


@pytest.mark.parametrize("mode,later", [(MAXHOLD, [9, np.nan]), (MINHOLD, [-9, np.nan])])
def test_hold_modes_and_nan(make, mode, later):
    t = make(2, mode)
    t.add([np.nan, 0])
    t.add(later)
    t.add([1, 2])
    v = t.value()
    assert np.isnan(v[0])  # a NaN of the first frame stays for good
    assert v[1] == (2 if mode == MAXHOLD else 0)  # a later NaN never enters


def test_frame_length_rules(make):
    t = make(4, MEAN)
    t.add([1, 2, 3])  # short: ignored
    assert t.value().size == 0
    t.add([1, 2, 3, 4, 100, 100])  # long: only the first len values
    np.testing.assert_array_equal(t.value(), [1, 2, 3, 4])
    t.add([9, 9, 9])
    np.testing.assert_array_equal(t.value(), [1, 2, 3, 4])


def test_value_capacity_and_reset(lib, make):
    t = make(8, MAXHOLD)
    assert lib.acc_trace_value_max_out(t.h) == 8
    assert t.value().size == 0
    t.add(np.arange(8))
    np.testing.assert_array_equal(t.value(cap=3), [0, 1, 2])
    np.testing.assert_array_equal(t.value(cap=100), np.arange(8))
    lib.acc_trace_reset(t.h)
    assert t.value().size == 0
    t.add(np.full(8, -1.0))  # a first frame again, even in max hold
    np.testing.assert_array_equal(t.value(), -1.0)


@pytest.mark.parametrize("length,mode", [(0, MEAN), (4, 4), (2**64 - 3, MEAN), (2**61, MEAN)])
def test_create_refuses(lib, length, mode):
    assert not lib.acc_trace_create(length, mode, 0.1)


def test_destroy_null_is_noop(lib):
    lib.acc_trace_destroy(None)


def test_snapshot_layout(make):
    t = make(3, MEAN)
    t.add([1.5, 2.5, -1])
    blob = t.state()
    assert len(blob) == (3 + 3) * 8
    assert blob[:4] == b"ATRC"
    assert struct.unpack_from("<HBBII", blob, 4) == (1, 1, 0, 48, 0)
    assert struct.unpack_from("<Q3d", blob, 16) == (1, 1.5, 2.5, -1.0)
    assert t.state() == blob


def test_snapshot_continues_the_mean_exactly(make):
    rng = np.random.default_rng(5)
    frames = rng.random((7, 16)).astype(F32)
    a, b = make(16, MEAN), make(16, MEAN)
    for f in frames[:4]:
        a.add(f)
    assert b.restore(a.state()) == 0
    for f in frames[4:]:
        a.add(f)
        b.add(f)
    np.testing.assert_array_equal(a.value(), b.value())
    assert a.state() == b.state()


def test_snapshot_with_zero_count_empties(make):
    empty, t = make(2, MAXHOLD), make(2, MAXHOLD)
    t.add([5, 5])
    assert t.restore(empty.state()) == 0
    assert t.value().size == 0
    t.add([-1, -2])
    np.testing.assert_array_equal(t.value(), [-1, -2])


@pytest.mark.parametrize(
    "offset,value,accepted",
    [
        (0, b"ATRD", False),  # magic
        (4, b"\x02\x00", False),  # version
        (4, b"\x00\x00", False),
        (6, b"\x00", False),  # marker
        (8, struct.pack("<I", 47), False),  # length
        (7, b"\xff", True),  # pad is not examined
        (12, b"\xde\xad\xbe\xef", True),  # nor is reserved
    ],
)
def test_snapshot_header_checks(make, offset, value, accepted):
    src, dst = make(4, MEAN), make(4, MEAN)
    src.add([1, 2, 3, 4])
    blob = bytearray(src.state())
    blob[offset : offset + len(value)] = value
    assert dst.restore(bytes(blob)) == (0 if accepted else -4)
    assert dst.value().size == (4 if accepted else 0)


def test_snapshot_of_other_length_rejected(make):
    a, b = make(4, MEAN), make(5, MEAN)
    a.add([1, 2, 3, 4])
    blob = a.state() + b"\0" * 8
    assert b.restore(blob) == -4
