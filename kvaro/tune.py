"""Measured FFT plans, opt-in and reproducible.

Engines plan with FFTW's estimate unless kvaro's stored wisdom covers their plan; `tune()`
measures plans for the lengths and 2-D shapes named and stores that wisdom, so that engines
created afterwards, in this or any later process, run on measured plans. Creating an engine
never measures. The same wisdom gives the same plans, and so the same bits, from run to run.
FFTW keeps one table of wisdom per process, though: wisdom that another library in the same
process loads into the same FFTW library (GNU Radio does), or measures with it, reaches kvaro's
plans too and can change the last bits of kvaro's results; kvaro's wisdom reaches that library.

The file is ``$XDG_CACHE_HOME/kvaro/fftw-wisdom`` (or ``~/.cache/kvaro/fftw-wisdom``);
``KVARO_FFTW_WISDOM=PATH`` names another one and ``KVARO_FFTW_WISDOM=off`` ignores stored
wisdom. It is read once per process, when the first plan is made.
"""

from __future__ import annotations

import ctypes
import os
import tempfile
import time
from collections.abc import Iterable
from dataclasses import asdict, dataclass

from kvaro import _native

Size = int | tuple[int, int] | tuple[int, ...]

#: Lengths tune() measures by default: the powers of two 64 ... 2^20.
DEFAULT_SIZES: tuple[int, ...] = tuple(2**k for k in range(6, 21))
#: 2-D shapes tune() measures by default: 256^2 ... 2048^2.
DEFAULT_SHAPES: tuple[tuple[int, int], ...] = tuple((2**k, 2**k) for k in range(8, 12))

_STATES = {0: "none", 1: "loaded", 2: "off", 3: "invalid"}
_MEASURED_DOUBLE, _MEASURED_SINGLE, _HAS_SINGLE = 1, 2, 4
_EFFORT_MEASURE, _EFFORT_PATIENT = 0, 1


_LIB = _native.library("spectral")


@dataclass(frozen=True)
class WisdomInfo:
    """Where kvaro's wisdom comes from and what became of it in this process."""

    path: str  #: the wisdom file ("" when off or no cache directory is known)
    state: str  #: "loaded", "none" (no file yet), "off" or "invalid" (unreadable or refused: ignored)

    def to_dict(self) -> dict[str, object]:
        return asdict(self)


@dataclass(frozen=True)
class PlanInfo:
    """Whether the plans of one engine size come from measured wisdom."""

    shape: tuple[int, ...]  #: (n,) or (ny, nx)
    sign: int  #: -1 forward, +1 inverse
    complex128: bool  #: the double-precision plan is measured
    complex64: bool | None  #: the single-precision plan is measured (None: this size has none)

    def to_dict(self) -> dict[str, object]:
        return asdict(self)


@dataclass(frozen=True)
class TuneResult:
    """What tune() measured and where it stored the wisdom."""

    path: str
    plans: list[PlanInfo]
    seconds: float

    def to_dict(self) -> dict[str, object]:
        return {"path": self.path, "plans": [p.to_dict() for p in self.plans], "seconds": self.seconds}


def parse_size(token: str) -> Size:
    """'1024' -> 1024, '256x512' -> (256, 512) (rows x columns)."""
    parts = token.lower().split("x")
    try:
        values = [int(v) for v in parts]
    except ValueError:
        raise ValueError(f"size must be a length like 1024 or a shape like 256x256, got {token!r}") from None
    if len(values) not in (1, 2) or min(values) < 1:
        raise ValueError(f"size must be a length like 1024 or a shape like 256x256, got {token!r}")
    return values[0] if len(values) == 1 else (values[0], values[1])


def shape_of(size: Size) -> tuple[int, ...]:
    shape = (size,) if isinstance(size, int) else tuple(size)
    if len(shape) not in (1, 2) or any(not isinstance(v, int) or v < 1 for v in shape):
        raise ValueError(f"a size is a positive length or a (rows, columns) pair, got {size!r}")
    return shape


def wisdom_info() -> WisdomInfo:
    """The wisdom file of this process and its state (reads it if no plan has yet)."""
    buf = ctypes.create_string_buffer(4096)
    state = _LIB.pocketfft_wisdom_status(buf, len(buf))
    return WisdomInfo(os.fsdecode(buf.value), _STATES.get(state, "invalid"))


def plan_info(sizes: Iterable[Size], signs: Iterable[int] = (-1, 1)) -> list[PlanInfo]:
    """For each size and sign, whether an engine created now gets measured plans."""
    out = []
    for size in sizes:
        shape = shape_of(size)
        for sign in signs:
            plan = _LIB.pocketfft_plan_1d(shape[0], sign) if len(shape) == 1 else _LIB.pocketfft_plan_2d(*shape, sign)
            if not plan:
                raise MemoryError(f"no FFT plan of shape {shape}")
            bits = _LIB.pocketfft_plan_measured(plan)
            _LIB.pocketfft_destroy_plan(plan)
            single = bool(bits & _MEASURED_SINGLE) if bits & _HAS_SINGLE else None
            out.append(PlanInfo(shape, sign, bool(bits & _MEASURED_DOUBLE), single))
    return out


def wisdom_bytes() -> bytes:
    """kvaro's wisdom of this process (stored plus measured since) as a wisdom file."""
    size = _LIB.pocketfft_wisdom_bytes(None, 0)
    buf = ctypes.create_string_buffer(size)
    _LIB.pocketfft_wisdom_bytes(buf, size)
    return buf.raw[:size]


def tune(
    sizes: Iterable[Size] = DEFAULT_SIZES + DEFAULT_SHAPES,
    *,
    signs: Iterable[int] = (-1, 1),
    time_limit: float | None = None,
    path: str | os.PathLike[str] | None = None,
    patient: bool = False,
) -> TuneResult:
    """Measure FFTW plans (FFTW_MEASURE, or FFTW_PATIENT with `patient`) for every size, in both
    precisions and each sign, and store kvaro's wisdom, old and new, in the wisdom file (or `path`).

    Parameters
    ----------
    sizes : iterable of int or (int, int)
        Lengths n and (rows, columns) shapes.
    signs : iterable of int
        -1 (forward) and/or +1 (inverse).
    time_limit : float, optional
        Bound on the planning of each plan, in seconds.
    path : path-like, optional
        Wisdom file to store into; default the one this process reads.
    patient : bool
        Search wider (FFTW_PATIENT): often faster plans, for several times the planning time.

    Returns
    -------
    TuneResult
        The file, the plans' state and the seconds spent.

    Raises
    ------
    ValueError
        For a bad size, sign or time limit, or no file to store into.
    MemoryError
        When a plan could not be made.

    Measuring large sizes takes seconds to minutes (patiently, longer); engines created later use
    the measured plans, this process's included."""
    shapes = [shape_of(s) for s in sizes]
    sign_list = [int(s) for s in signs]
    if any(s not in (-1, 1) for s in sign_list):
        raise ValueError(f"signs must be -1 (forward) and/or +1 (inverse), got {sign_list}")
    if time_limit is not None and not time_limit > 0:
        raise ValueError(f"time_limit must be a positive number of seconds, got {time_limit}")
    target = os.fspath(path) if path is not None else wisdom_info().path
    if not target:
        raise ValueError(
            "no wisdom file to store into (KVARO_FFTW_WISDOM is off or no cache directory is known): pass path="
        )
    start = time.perf_counter()
    for shape in shapes:
        for sign in sign_list:
            seconds = float(time_limit or 0.0)
            ny, nx = (0, shape[0]) if len(shape) == 1 else shape
            rc = _LIB.pocketfft_tune_effort(ny, nx, sign, seconds, _EFFORT_PATIENT if patient else _EFFORT_MEASURE)
            if rc != 0:
                raise MemoryError(f"no FFT plan of shape {shape} could be measured")
    elapsed = time.perf_counter() - start
    _store(wisdom_bytes(), target)
    return TuneResult(target, plan_info(shapes, sign_list), elapsed)


def _store(data: bytes, target: str) -> None:
    """Replaces the file at once, so a reader never sees half of it."""
    folder = os.path.dirname(os.path.abspath(target))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".fftw-wisdom-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise
