"""The byte string an accumulator's ``get_state()`` returns and ``set_state()`` takes."""

from __future__ import annotations

import json
import math
import struct
from collections.abc import Callable, Sequence
from typing import Any, Protocol, TypeVar

import numpy as np
from numpy.typing import NDArray

from ._source import CF32

_MAGIC = b"KVMA"


_VERSION = 1


def pack_state(kind: str, config: dict[str, Any], fields: dict[str, Any], blobs: Sequence[bytes]) -> bytes:
    """An accumulator's state as bytes: header ("KVMA", version), a JSON record of
    kind/config/fields, then length-prefixed blobs.

    Parameters
    ----------
    kind : str
        The accumulator's kind ("spectrum", "detect", ...).
    config : dict
        JSON-ready arguments it was built with; a state is only restored into one built alike.
    fields : dict
        JSON-ready positions and counters.
    blobs : sequence of bytes
        The core objects' snapshots, carried samples, traces.

    Returns
    -------
    bytes
    """
    meta = json.dumps({"kind": kind, "config": config, "fields": fields}, sort_keys=True).encode()
    parts = [_MAGIC, struct.pack("<HI", _VERSION, len(meta)), meta, struct.pack("<I", len(blobs))]
    for b in blobs:
        parts.append(struct.pack("<Q", len(b)))
        parts.append(bytes(b))
    return b"".join(parts)


def unpack_state(blob: bytes, kind: str, config: dict[str, Any]) -> tuple[Any, list[bytes]]:
    """The fields and blobs of a :func:`pack_state` state (the fields as stored: :class:`StateCheck`
    checks them).

    Raises
    ------
    TypeError
        ``blob`` is not bytes.
    ValueError
        Not a state, damaged or truncated, of another version or kind, or taken from an
        accumulator built with another ``config``.
    """
    if not isinstance(blob, (bytes, bytearray, memoryview)):
        raise TypeError("set_state expects bytes")
    b = bytes(blob)
    try:
        if b[:4] != _MAGIC:
            raise ValueError("not a kvaro.measure state")
        version, n = struct.unpack_from("<HI", b, 4)
        if version != _VERSION:
            raise ValueError(f"state version {version} is not {_VERSION}")
        pos = 10
        if pos + n > len(b):
            raise ValueError("state is truncated")
        meta = json.loads(b[pos : pos + n].decode())
        pos += n
        (count,) = struct.unpack_from("<I", b, pos)
        pos += 4
        blobs = []
        for _ in range(count):
            (length,) = struct.unpack_from("<Q", b, pos)
            pos += 8
            if pos + length > len(b):
                raise ValueError("state is truncated")
            blobs.append(b[pos : pos + length])
            pos += length
    except (struct.error, UnicodeDecodeError, json.JSONDecodeError, RecursionError) as exc:
        raise ValueError(f"state is damaged: {exc}") from None
    if pos != len(b):
        raise ValueError(f"state is damaged: {len(b) - pos} bytes follow its last blob")
    if not isinstance(meta, dict) or set(meta) != {"kind", "config", "fields"}:
        raise ValueError("state is damaged: its record is not kind, config and fields")
    if meta["kind"] != kind:
        raise ValueError(f"state of a {meta['kind']} accumulator, not of a {kind} one")
    # Compared as JSON text: a NaN argument (a Kaiser beta, say) is then equal to itself.
    if json.dumps(meta["config"], sort_keys=True) != json.dumps(config, sort_keys=True):
        raise ValueError(f"state was taken from an accumulator built with {meta['config']}, this one has {config}")
    return meta["fields"], blobs


_MISSING: Any = object()


class Restorable(Protocol):
    """A core object with a snapshot (a PSD, a meter, an AGC)."""

    def set_state(self, blob: bytes, /) -> None: ...


_R = TypeVar("_R", bound=Restorable)


class StateCheck:
    """A state on its way into an accumulator, read field by field with every type and range
    checked. Whatever it refuses raises ValueError naming the field, so that ``set_state`` can
    check the whole state before it stores anything: a refused state leaves the accumulator as
    it was.

    Parameters
    ----------
    kind : str
        The accumulator's kind, for the messages.
    fields, blobs
        What :func:`unpack_state` gave.
    names : sequence of str
        The fields the state must have, no more.
    blob_names : sequence of str
        A name for each blob, in order.
    """

    def __init__(
        self, kind: str, fields: Any, blobs: Sequence[bytes], names: Sequence[str], blob_names: Sequence[str]
    ) -> None:
        self.kind = kind
        if not isinstance(fields, dict) or set(fields) != set(names):
            got = sorted(fields) if isinstance(fields, dict) else type(fields).__name__
            raise self.refuse("fields", f"are {got}, not {sorted(names)}")
        if len(blobs) != len(blob_names):
            raise self.refuse("blobs", f"{len(blobs)} of them, not {len(blob_names)} ({', '.join(blob_names)})")
        self.fields: dict[str, Any] = fields
        self.blobs = dict(zip(blob_names, blobs, strict=True))

    def refuse(self, name: str, why: str) -> ValueError:
        """The error that refuses the state for field ``name``."""
        return ValueError(f"{self.kind} state refused: {name}: {why}")

    def require(self, ok: bool, name: str, why: str) -> None:
        """Refuse the state unless ``ok``."""
        if not ok:
            raise self.refuse(name, why)

    def _value(self, name: str, value: Any) -> Any:
        return self.fields[name] if value is _MISSING else value

    def whole(self, name: str, value: Any = _MISSING, lo: int | None = 0, hi: int | None = None) -> int:
        """A whole number in [lo, hi] (None: unbounded); the field ``name`` unless ``value`` is given."""
        v = self._value(name, value)
        if not isinstance(v, int) or isinstance(v, bool):
            raise self.refuse(name, f"must be a whole number, got {v!r}")
        if (lo is not None and v < lo) or (hi is not None and v > hi):
            where = f">= {lo}" if hi is None else f"<= {hi}" if lo is None else f"in [{lo}, {hi}]"
            raise self.refuse(name, f"must be {where}, got {v}")
        return v

    def reached(self, name: str, want: int, seen: int, value: Any = _MISSING) -> int:
        """The whole number ``name``, which a stream of ``seen`` samples leaves at ``want``."""
        got = self.whole(name, value, lo=None)
        if got != want:
            raise self.refuse(name, f"is {got}; a stream of {seen} samples leaves {want}")
        return got

    def number(self, name: str, value: Any = _MISSING, nan: bool = True) -> float:
        """A number (a whole one too); NaN refused unless ``nan``."""
        v = self._value(name, value)
        if not isinstance(v, (int, float)) or isinstance(v, bool):
            raise self.refuse(name, f"must be a number, got {v!r}")
        if not nan and math.isnan(v):
            raise self.refuse(name, "must not be NaN")
        return float(v)

    def flag(self, name: str, value: Any = _MISSING) -> bool:
        """True or False."""
        v = self._value(name, value)
        if not isinstance(v, bool):
            raise self.refuse(name, f"must be true or false, got {v!r}")
        return v

    def choice(self, name: str, choices: Sequence[str], value: Any = _MISSING) -> str:
        """One of ``choices``."""
        v = self._value(name, value)
        if v not in choices:
            raise self.refuse(name, f"must be one of {', '.join(choices)}, got {v!r}")
        return str(v)

    def items(self, name: str, value: Any = _MISSING, length: int | None = None) -> list[Any]:
        """A list, of ``length`` items when given."""
        v = self._value(name, value)
        if not isinstance(v, list):
            raise self.refuse(name, f"must be a list, got {type(v).__name__}")
        if length is not None and len(v) != length:
            raise self.refuse(name, f"must hold {length} items, holds {len(v)}")
        return v

    def array(self, name: str, dtype: Any, count: int | None = None) -> NDArray[Any]:
        """The blob ``name`` as ``count`` values of ``dtype`` (a writable copy)."""
        b, size = self.blobs[name], np.dtype(dtype).itemsize
        if len(b) % size:
            raise self.refuse(name, f"holds {len(b)} bytes, not a whole number of {np.dtype(dtype)} values")
        if count is not None and len(b) != count * size:
            raise self.refuse(name, f"holds {len(b) // size} values, this state needs {count}")
        return np.frombuffer(b, dtype).copy()

    def samples(self, name: str, count: int) -> CF32:
        """The blob ``name`` as ``count`` complex64 samples."""
        out: CF32 = self.array(name, np.complex64, count)
        return out

    def native(self, name: str, make: Callable[[], _R]) -> _R:
        """A new core object from ``make()`` restored from the blob ``name``: the core checks its
        snapshot there, and the caller reads what it holds, before the accumulator's own object
        takes the blob."""
        obj = make()
        try:
            obj.set_state(self.blobs[name])
        except ValueError as exc:
            raise self.refuse(name, str(exc)) from None
        return obj


def samples_blob(x: CF32) -> bytes:
    """Samples as the bytes of a state."""
    return np.ascontiguousarray(x, np.complex64).tobytes()


def blob_samples(b: bytes) -> CF32:
    """Samples back from :func:`samples_blob` (a copy, writable)."""
    return np.frombuffer(b, np.complex64).copy()


_ACCUMULATOR_DOCS = {
    "push": """Fold in the next chunk of the stream; what it leaves of a frame waits for the next chunk.

        Parameters
        ----------
        chunk : ndarray
            The next samples, any length, by the input rule of :func:`kvaro.measure.as_samples`.

        Raises
        ------
        TypeError, ValueError
            A chunk that the input rule refuses.
        """,
    "get_state": """The accumulator's state: the core objects' snapshots, the carried samples and the
        positions, for :meth:`set_state` of an accumulator built with the same arguments.

        Returns
        -------
        bytes
        """,
    "set_state": """Carry on from a :meth:`get_state`, exactly as the accumulator it came from would.

        Parameters
        ----------
        blob : bytes
            A state of an accumulator of this kind built with the same arguments.

        Raises
        ------
        TypeError
            ``blob`` is not bytes.
        ValueError
            A state that no run of this accumulator could have left (the message names the field
            at fault), a damaged one, or one of another kind or of other arguments. The
            accumulator is then unchanged.
        """,
}

_Class = TypeVar("_Class", bound=type)


def accumulator_docs(cls: _Class) -> _Class:
    """Give an accumulator's ``push``, ``get_state`` and ``set_state`` the docstrings they share
    (those without one of their own)."""
    for name, text in _ACCUMULATOR_DOCS.items():
        method = cls.__dict__.get(name)
        if method is not None and not method.__doc__:
            method.__doc__ = text
    return cls
