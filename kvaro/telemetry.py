"""Telemetry contexts that a kvaro.agc.AGC publishes into.

A :class:`Telemetry` object owns one native telemetry context: a table of up to 64 named
probes, each with its own decimation, and a lock-free ring of 16-byte events (stamp, value,
probe). Producers publish scalar values on probes from their hot path; a full ring drops events
and counts them instead of waiting. The owner reads the events in blocks and splits them per
probe.

An AGC attached with ``agc.set_telemetry(tlm, "agc")`` publishes its commanded gain on probe
"agc.gain_db" and its measured level on "agc.level_db" once per loop update.

Example:
    >>> import numpy as np
    >>> from kvaro.agc import AGC
    >>> from kvaro.telemetry import Telemetry
    >>> with Telemetry(4096) as tlm:
    ...     agc = AGC()
    ...     agc.set_telemetry(tlm, "agc")
    ...     _ = agc.steps(np.full(4096, 0.5 + 0j, np.complex64))
    ...     series = tlm.read_split()
    >>> len(series["agc.gain_db"].values)
    512

Lifetime: the context belongs to the capsule exposed as ``_capsule``. The Telemetry object and
every attached AGC hold a reference to it, so ``close()`` ends this object's use of the context
while an attached AGC keeps publishing into live memory until it is detached or destroyed; the
context is released when the last holder lets go.

Threads: an attached AGC publishes from ``AGC.steps``, which runs without the interpreter lock,
so it may be stepping on another thread while the owner reads, resizes or retunes the context:
``resize``, ``probe`` and ``set_decim`` wait for a publication in progress and change the ring or
the probe table between publications. Every method holds the capsule for its whole run, so
a ``close()`` from another thread, or from a callback of an argument's conversion, never frees
the context under a running call; a call that finds the object closed once its arguments are
converted raises ValueError. Native producers follow the single-producer / single-consumer
rules of the ring.
"""

from __future__ import annotations

import ctypes
import operator
from typing import NamedTuple

import numpy as np

from . import _native

__all__ = ["EVENT_DTYPE", "MAX_PROBES", "ProbeSeries", "Telemetry", "TelemetryStats"]

#: Layout of one event as it lies in the ring and in :meth:`Telemetry.read` results.
EVENT_DTYPE = np.dtype(
    {"names": ["stamp", "value", "probe"], "formats": ["<u8", "<f4", "<u2"], "offsets": [0, 8, 12], "itemsize": 16}
)

#: Most probes one context can register.
MAX_PROBES = 64

_NAME_MAX = 31  # bytes of a probe name
_REFUSED = -4
_U32_MAX = 2**32 - 1
_U64_MAX = 2**64 - 1


class TelemetryStats(NamedTuple):
    """Counters of a context."""

    dropped: int  #: events refused by a full ring
    emitted: int  #: events written, summed over the probes
    capacity: int  #: ring capacity in events
    probes: int  #: registered probes


class ProbeSeries(NamedTuple):
    """The events of one probe in publication order."""

    values: np.ndarray  #: float32 values
    stamps: np.ndarray  #: uint64 stamps


class _ContextHead(ctypes.Structure):
    # The leading fields of the native context record: the ring pointer, then the stamp.
    _fields_ = [("ring", ctypes.c_void_p), ("stamp", ctypes.c_uint64)]


# PyDLL keeps the interpreter lock during each call: telemetry operations then never overlap
# with an AGC stepping in another Python thread.
_lib = _native.library("agc", hold_gil=True)


def _name_bytes(name: str) -> bytes:
    if not isinstance(name, str):
        raise TypeError(f"probe name must be a str, not {type(name).__name__}")
    return name.encode("utf-8")


def _decimation(decim: int) -> int:
    decim = operator.index(decim)
    if not 1 <= decim <= _U32_MAX:
        raise ValueError(f"decim must lie in [1, 2**32 - 1], got {decim}")
    return decim


def _names(ctx: int) -> tuple[str, ...]:
    count = _lib.kv_tlm_probe_count(ctx)
    return tuple(_lib.kv_tlm_probe_name(ctx, i).decode("utf-8", "replace") for i in range(count))


def _count(value: int, what: str) -> int:
    value = operator.index(value)
    if not 0 <= value <= _U64_MAX:
        raise ValueError(f"{what} must lie in [0, 2**64 - 1], got {value}")
    return value


class Telemetry:
    """Telemetry(capacity=4096)

    A telemetry context with a ring of ``capacity`` events (a positive power of two; the ring
    holds at least one memory page of events, 256 with 4096-byte pages).

    Register probes with :meth:`probe`, attach producers (``AGC.set_telemetry(tlm, prefix)``),
    and collect events with :meth:`read`, :meth:`split` or :meth:`read_split`. Every operation
    on a closed object raises ValueError.
    """

    # (capsule, context pointer), or None once closed: one attribute, so a method reads both in
    # one step, and keeping the pair in a local keeps the context alive while the method runs.
    _held: tuple[object, int] | None = None

    def __init__(self, capacity: int = 4096) -> None:
        capacity = operator.index(capacity)
        if capacity <= 0 or capacity & (capacity - 1):
            raise ValueError(f"capacity must be a positive power of two, got {capacity}")
        if capacity > _U64_MAX:
            raise MemoryError("kv_tlm_create returned NULL")
        self.close()  # a second __init__ starts over with a fresh context
        ctx = _lib.kv_tlm_create(capacity)
        if not ctx:
            raise MemoryError("kv_tlm_create returned NULL")
        try:
            capsule = _lib.kv_tlm_capsule_new(ctx)
        except BaseException:
            _lib.kv_tlm_destroy(ctx)
            raise
        self._held = (capsule, ctx)

    # -- lifetime --------------------------------------------------------------------------

    def _hold(self) -> tuple[object, int]:
        # Callers keep the returned pair for as long as they use the pointer, and convert their
        # arguments (which may run Python code, close() included) before taking it.
        held = self._held
        if held is None:
            raise ValueError("telemetry context is closed")
        return held

    @property
    def _ctx(self) -> int | None:
        held = self._held
        return None if held is None else held[1]

    @property
    def _capsule(self) -> object:
        """The context as a capsule named "kvaro.telemetry.kv_tlm" (what kvaro.agc binds to)."""
        return self._hold()[0]

    @property
    def closed(self) -> bool:
        """True after :meth:`close`."""
        return self._held is None

    def close(self) -> None:
        """Give up this object's hold on the context. Idempotent.

        The context is released once no attached AGC holds it any more; until then those AGCs
        keep publishing into it safely.
        """
        self._held = None

    def __enter__(self) -> Telemetry:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._held is None:
            return "<Telemetry closed>"
        return f"<Telemetry capacity={self.capacity} probes={len(self.probes)} avail={self.avail}>"

    # -- probes ----------------------------------------------------------------------------

    def probe(self, name: str, decim: int = 1) -> int:
        """Register ``name`` (at most 31 bytes of UTF-8) and return its id.

        Every ``decim``-th publication on the probe becomes an event, starting with the next
        one. Registering a known name keeps its id and sets the new decimation.
        """
        self._hold()
        raw = _name_bytes(name)
        decim = _decimation(decim)
        if len(raw) > _NAME_MAX or b"\0" in raw:
            raise ValueError(f"probe name must be at most {_NAME_MAX} bytes without NUL, got {name!r}")
        held = self._hold()
        pid = int(_lib.kv_tlm_probe(held[1], raw, decim))
        if pid < 0:
            raise ValueError(f"probe {name!r} refused: the context already has {MAX_PROBES} probes")
        return pid

    def probe_id(self, name: str) -> int:
        """Id of a registered probe; KeyError if there is none of that name."""
        self._hold()
        raw = _name_bytes(name)
        held = self._hold()
        pid = int(_lib.kv_tlm_probe_id(held[1], raw))
        if pid < 0:
            raise KeyError(name)
        return pid

    def set_decim(self, name: str, decim: int) -> None:
        """New decimation for a registered probe; its next publication becomes an event."""
        self._hold()
        raw = _name_bytes(name)
        decim = _decimation(decim)
        held = self._hold()
        if _lib.kv_tlm_set_decim(held[1], raw, decim) != 0:
            raise KeyError(name)

    @property
    def probes(self) -> tuple[str, ...]:
        """Registered probe names in id order."""
        return _names(self._hold()[1])

    def _resolve(self, probe: int | str) -> tuple[tuple[object, int], int]:
        # The probe's id with the hold it is valid under; conversions run before the hold.
        self._hold()
        key: bytes | int = _name_bytes(probe) if isinstance(probe, str) else operator.index(probe)
        held = self._hold()
        if isinstance(key, bytes):
            pid = int(_lib.kv_tlm_probe_id(held[1], key))
        else:
            pid = key if 0 <= key < _lib.kv_tlm_probe_count(held[1]) else -1
        if pid < 0:
            raise KeyError(probe)
        return held, pid

    def emit(self, probe: int | str, value: float) -> None:
        """Publish ``value`` on a probe (id or name), subject to its decimation."""
        self._hold()
        value = float(value)
        held, pid = self._resolve(probe)
        _lib.kv_tlm_emit_checked(held[1], pid, value)

    def emitted(self, probe: int | str) -> int:
        """Events written for a probe (id or name)."""
        held, pid = self._resolve(probe)
        return int(_lib.kv_tlm_emitted(held[1], pid))

    # -- counters --------------------------------------------------------------------------

    @property
    def capacity(self) -> int:
        """Ring capacity in events."""
        return int(_lib.kv_tlm_capacity(self._hold()[1]))

    @property
    def avail(self) -> int:
        """Events waiting to be read."""
        return int(_lib.kv_tlm_avail(self._hold()[1]))

    @property
    def dropped(self) -> int:
        """Events dropped by a full ring since creation or the last growing resize."""
        return int(_lib.kv_tlm_dropped(self._hold()[1]))

    @property
    def stamp(self) -> int:
        """The value copied into the stamp field of every event written from now on.

        The context never changes it; a typical owner stores a sample or frame counter here
        between blocks.
        """
        held = self._hold()
        return int(_ContextHead.from_address(held[1]).stamp)

    @stamp.setter
    def stamp(self, value: int) -> None:
        self._hold()
        value = _count(value, "stamp")
        held = self._hold()
        _ContextHead.from_address(held[1]).stamp = value

    def stats(self) -> TelemetryStats:
        """Dropped and emitted counts, capacity and probe count at once."""
        record = _lib.kv_tlm_stats(self._hold()[1])
        return TelemetryStats(*(int(getattr(record, f)) for f in TelemetryStats._fields))

    def block_bound(self, updates: int) -> int:
        """Most events ``updates`` loop updates can add when every probe publishes once per update
        (saturated at 2**64 - 1); useful to size the ring with :meth:`resize`."""
        self._hold()
        updates = _count(updates, "updates")
        return int(_lib.kv_tlm_block_bound(self._hold()[1], updates))

    def resize(self, capacity: int) -> None:
        """Grow the ring to at least ``capacity`` events (rounded up to a power of two).

        A capacity at or below the current one changes nothing. A real growth discards the
        waiting events and clears the dropped count; probes, decimations and emitted counts
        stay. MemoryError when the larger ring cannot be built (the old one stays in use).
        """
        self._hold()
        wanted = _count(capacity, "capacity")
        held = self._hold()
        if _lib.kv_tlm_resize(held[1], wanted) != 0:
            raise MemoryError(f"kv_tlm_resize could not build a ring of {capacity} events")

    # -- reading ---------------------------------------------------------------------------

    def read(self, max_events: int = 0) -> np.ndarray:
        """Take up to ``max_events`` waiting events (0 = all) out of the ring, oldest first.

        Returns a 1-D structured array of :data:`EVENT_DTYPE` with fields ``stamp`` (uint64),
        ``value`` (float32) and ``probe`` (uint16).
        """
        self._hold()
        max_events = _count(max_events, "max_events")
        held = self._hold()
        want = int(_lib.kv_tlm_read_max_out(held[1]))
        if max_events:
            want = min(want, max_events)
        events = np.empty(want, EVENT_DTYPE)
        got = int(_lib.kv_tlm_read(held[1], max_events, events.ctypes.data, want)) if want else 0
        return events[:got]

    def split(self, events: np.ndarray) -> dict[str, ProbeSeries]:
        """Split a block of events per registered probe, in publication order.

        Returns ``{name: ProbeSeries(values, stamps)}`` for every registered probe (empty arrays
        for probes without events in the block); events of unknown probes are ignored.
        """
        self._hold()
        block = np.ascontiguousarray(events)
        if block.dtype != EVENT_DTYPE:
            raise TypeError(f"events must be an array of EVENT_DTYPE, got dtype {block.dtype}")
        block = block.reshape(-1)
        held = self._hold()
        ctx = held[1]
        names = _names(ctx)
        k = len(names)
        if k == 0:
            return {}
        n = block.size
        counts = np.zeros(k, np.uint64)
        _lib.kv_tlm_demux_counts(block.ctypes.data, n, counts.ctypes.data, k)
        values = [np.empty(int(c), np.float32) for c in counts]
        stamps = [np.empty(int(c), np.uint64) for c in counts]
        value_ptrs = (ctypes.c_void_p * k)(*(v.ctypes.data for v in values))
        stamp_ptrs = (ctypes.c_void_p * k)(*(s.ctypes.data for s in stamps))
        _lib.kv_tlm_demux(block.ctypes.data, n, value_ptrs, stamp_ptrs, counts.ctypes.data, k)
        return {name: ProbeSeries(values[p], stamps[p]) for p, name in enumerate(names)}

    def read_split(self, max_events: int = 0) -> dict[str, ProbeSeries]:
        """:meth:`read` then :meth:`split`."""
        return self.split(self.read(max_events))
