"""kvaro.io.convert (stored integer I/Q to complex64) against the numpy expression it is
bit-identical to, and against a plain memory copy of the complex64 result (the physical limit
of a pass that writes it). Goal: the integer conversion alone at least 3x numpy.

Rows: 2^24 ci16_le samples at once and in 2^16-sample pieces (as a recording is streamed), each
into a reused out= array (the conversion alone) and into fresh arrays (as Recording.chunks
hands them out, so allocation and first-touch page faults included); and cu8, the rtl-sdr
format. numpy computes the expression from the docstring of convert, allocating as it does.
At 2^24 samples the pass is bound by memory bandwidth, so the copy column is the meaningful
limit there. The io.open rows read a 2^24-sample .cs16 file (and the same samples as .cf32) in
the page cache the ways a recording is read: chunks(2^16) (fresh arrays), chunks(2^16,
reuse=True), chunks(2^18) (the command's step) and read() of all of it, against np.fromfile of
the same stretches plus the numpy expression, and against reading the file's bytes alone (the
read column).

Run: python bench/bench_io.py [--quick] [--markdown]
"""

from __future__ import annotations

import os
import sys
import tempfile
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np

from kvaro.io import convert
from kvaro.io import open as open_recording

SAMPLES = 1 << 24
PIECE = 1 << 16
f32 = np.float32


def numpy_ci16(raw: np.ndarray) -> np.ndarray:
    return (raw.astype(f32) * f32(1 / 32768)).view(np.complex64)


def numpy_cu8(raw: np.ndarray) -> np.ndarray:
    return ((raw.astype(f32) - f32(127.5)) * f32(1 / 127.5)).view(np.complex64)


def in_pieces(fn: Callable[[np.ndarray], object], raw: np.ndarray) -> Callable[[], None]:
    step = 2 * PIECE
    pieces = [raw[i : i + step] for i in range(0, raw.size, step)]

    def run() -> None:
        for piece in pieces:
            fn(piece)

    return run


def rows(quick: bool = False) -> list[_timing.Row]:
    rng = np.random.default_rng(1)
    ci16 = rng.integers(-32768, 32768, 2 * SAMPLES).astype(np.int16)
    cu8 = rng.integers(0, 256, 2 * SAMPLES).astype(np.uint8)
    out = np.empty(SAMPLES, np.complex64)
    result_copy = numpy_ci16(ci16)
    assert np.array_equal(convert(ci16, "ci16_le", out=out).view(np.uint32), result_copy.view(np.uint32))
    assert np.array_equal(convert(cu8, "cu8").view(np.uint32), numpy_cu8(cu8).view(np.uint32))

    def copy() -> None:
        np.copyto(out, result_copy)

    piece_out = np.empty(PIECE, np.complex64)
    cases = [
        ("ci16_le, 2^24, out=", lambda: convert(ci16, "ci16_le", out=out), lambda: numpy_ci16(ci16)),
        ("ci16_le, 2^24, fresh array", lambda: convert(ci16, "ci16_le"), lambda: numpy_ci16(ci16)),
        (
            "ci16_le, 2^16 pieces, out=",
            in_pieces(lambda r: convert(r, "ci16_le", out=piece_out), ci16),
            in_pieces(numpy_ci16, ci16),
        ),
        ("ci16_le, 2^16 pieces, fresh", in_pieces(lambda r: convert(r, "ci16_le"), ci16), in_pieces(numpy_ci16, ci16)),
    ]
    if not quick:
        cases.append(("cu8, 2^24, out=", lambda: convert(cu8, "cu8", out=out), lambda: numpy_cu8(cu8)))
    result = []
    for case, kvaro_fn, numpy_fn in cases:
        times = _timing.compare({"kvaro": kvaro_fn, "numpy": numpy_fn, "copy": copy})
        result.append(_timing.row_from("io.convert", case, times, items=SAMPLES))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.cs16")
        ci16.tofile(path)
        cf32 = os.path.join(tmp, "capture.cf32")
        result_copy.tofile(cf32)
        with open_recording(path, rate=1e6) as rec, open_recording(cf32, rate=1e6) as rec32:
            files = [
                ("cs16 file, chunks(2^16)", lambda: read_all(rec), lambda: numpy_read_all(path), path),
                ("cs16 file, chunks(2^16, reuse)", lambda: read_all(rec, True), lambda: numpy_read_all(path), path),
                ("cs16 file, chunks(2^18)", lambda: read_all(rec, piece=1 << 18), lambda: numpy_read_all(path), path),
                ("cs16 file, read() all", rec.read, lambda: numpy_ci16(np.fromfile(path, np.int16)), path),
                ("cf32 file, chunks(2^16)", lambda: read_all(rec32), lambda: numpy_read_all(cf32, np.complex64), cf32),
            ]
            if quick:
                files = files[:1]
            for case, kvaro_fn, numpy_fn, name in files:
                times = _timing.compare({"kvaro": kvaro_fn, "numpy": numpy_fn, "read": lambda n=name: read_bytes(n)})
                result.append(_timing.row_from("io.open", case, times, items=SAMPLES))
            _memory["file_mb"] = ci16.nbytes / 1e6
            _memory["grew_mb"] = resident_growth(rec)
    return result


_memory: dict[str, float] = {}


def resident_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def resident_growth(rec: object) -> float:
    """Largest growth of the resident set while chunks() streams the whole file once."""
    base, peak = resident_mb(), 0.0
    for _ in rec.chunks(PIECE):  # type: ignore[attr-defined]
        peak = max(peak, resident_mb() - base)
    return peak


def read_all(rec: object, reuse: bool = False, piece: int = PIECE) -> None:
    for _ in rec.chunks(piece, reuse=reuse):  # type: ignore[attr-defined]
        pass


def numpy_read_all(path: str, dtype: type = np.int16) -> None:
    with open(path, "rb") as f:
        while True:
            if dtype is np.complex64:  # stored as it is used: reading is all there is to do
                if np.fromfile(f, np.complex64, count=PIECE).size == 0:
                    break
                continue
            raw = np.fromfile(f, np.int16, count=2 * PIECE)
            if raw.size == 0:
                break
            numpy_ci16(raw)


def read_bytes(path: str) -> None:
    """The file's bytes read into one reused buffer of a piece: what reading alone costs."""
    buf = memoryview(bytearray(1 << 20))
    fd = os.open(path, os.O_RDONLY)
    try:
        while os.readv(fd, [buf]):
            pass
    finally:
        os.close(fd)


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        if r.case.endswith("out=") and r.case.startswith("ci16_le"):
            ratio = r.ratio("numpy") or 0.0
            lines.append(_timing.goal_line(r, f"{ratio:.1f}x numpy, goal >= 3x", ratio >= 3))
        if r.case == "cs16 file, chunks(2^16)" and _memory and os.path.exists("/proc/self/statm"):
            grew, size = _memory["grew_mb"], _memory["file_mb"]
            lines.append(
                _timing.goal_line(
                    r,
                    f"resident memory grew {grew:.0f} MB streaming a {size:.0f} MB file, goal: constant (a few chunks)",
                    grew < size / 4,
                )
            )
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
