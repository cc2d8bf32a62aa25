"""The byte string an accumulator's ``get_state()`` returns and ``set_state()`` takes."""

from __future__ import annotations

import json
import struct
from collections.abc import Sequence
from typing import (
    Any,
)

import numpy as np

from ._source import CF32

_MAGIC = b"KVMA"


_VERSION = 1


def _pack_state(kind: str, config: dict[str, Any], fields: dict[str, Any], blobs: Sequence[bytes]) -> bytes:
    """Header ("KVMA", version), a JSON record of kind/config/fields, then length-prefixed blobs."""
    meta = json.dumps({"kind": kind, "config": config, "fields": fields}, sort_keys=True).encode()
    parts = [_MAGIC, struct.pack("<HI", _VERSION, len(meta)), meta, struct.pack("<I", len(blobs))]
    for b in blobs:
        parts.append(struct.pack("<Q", len(b)))
        parts.append(bytes(b))
    return b"".join(parts)


def _unpack_state(blob: bytes, kind: str, config: dict[str, Any]) -> tuple[dict[str, Any], list[bytes]]:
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


def _samples_blob(x: CF32) -> bytes:
    return np.ascontiguousarray(x, np.complex64).tobytes()


def _blob_samples(b: bytes) -> CF32:
    return np.frombuffer(b, np.complex64).copy()
