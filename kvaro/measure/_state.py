"""The byte string an accumulator's ``get_state()`` returns and ``set_state()`` takes."""

from __future__ import annotations

import json
import struct
from collections.abc import Sequence
from typing import (
    Any,
    TypeVar,
)

import numpy as np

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


def unpack_state(blob: bytes, kind: str, config: dict[str, Any]) -> tuple[dict[str, Any], list[bytes]]:
    """The fields and blobs of a :func:`pack_state` state.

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
    except (struct.error, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"state is damaged: {exc}") from None
    if meta.get("kind") != kind:
        raise ValueError(f"state of a {meta.get('kind')} accumulator, not of a {kind} one")
    if meta.get("config") != json.loads(json.dumps(config)):
        raise ValueError(f"state was taken from an accumulator built with {meta.get('config')}, this one has {config}")
    return meta["fields"], blobs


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
            A damaged state, or one of another kind or of other arguments.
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
