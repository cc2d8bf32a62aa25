"""SigMF recordings: pairs read, the metadata checked and validated by the ``sigmf`` library
(archives, in :mod:`kvaro.io.archive`, share that); recordings written (:func:`write_sigmf`), and
the one writer of metadata and annotations that :mod:`kvaro.io.derive` builds on."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import numpy as np

from .. import __version__
from ..errors import RecordingError
from ._files import atomic_write
from .names import SigmfNames, sigmf_names
from .raw import (
    _DTYPES,
    Layout,
    _agree,
    _capture,
    _check_format,
    _format_list,
    _not_found,
    _positive,
    _sample_bytes,
    _store,
)
from .text import printable

__all__ = ["GENERATOR", "NAMESPACE", "capture_band", "capture_center", "write_sigmf"]

# Metadata nested deeper than this is refused before anything walks it recursively (the schema
# validation, the sigmf library's copies): SigMF metadata is a few levels deep.
_MAX_DEPTH = 32
_TOO_DEEP = f"its JSON is nested deeper than {_MAX_DEPTH} levels"
# At most this many characters of a message from elsewhere (json, jsonschema, the sigmf library)
# are quoted in an error, which stays on one line.
_QUOTED = 300


# ------------------------------------------------------------------------------------------
# read


def _validated(meta: Any, where: str) -> Any:
    """A sigmf.SigMFFile of the metadata (a dict), validated by the sigmf library."""
    from sigmf import SigMFFile
    from sigmf.error import SigMFError

    try:
        handle = SigMFFile(metadata=meta)
    except (SigMFError, ValueError, TypeError, KeyError, AttributeError, RecursionError) as exc:
        raise RecordingError(f"{where}: not valid SigMF metadata: {printable(exc, _QUOTED)}") from None
    return _validate(handle, where)


def _validate(handle: Any, where: str) -> Any:
    import jsonschema
    from sigmf.error import SigMFError

    try:
        handle.validate()
    except jsonschema.ValidationError as exc:
        at = "/".join(printable(k) for k in exc.absolute_path) or "the top level"
        raise RecordingError(
            f"{where}: not valid SigMF metadata (at {at}): {printable(exc.message, _QUOTED)}"
        ) from None
    except (SigMFError, RecursionError) as exc:
        raise RecordingError(f"{where}: not valid SigMF metadata: {printable(exc, _QUOTED)}") from None
    return handle


def _fault(tree: Any) -> str | None:
    """What makes a JSON tree unusable as metadata, or None: a number that is not finite (JSON
    has none, but Python's reader takes NaN, Infinity and 1e999), or nesting deeper than
    _MAX_DEPTH. Walked without recursion, so that no depth can exhaust the stack."""
    stack: list[tuple[Any, tuple[Any, ...]]] = [(tree, ())]
    while stack:
        value, at = stack.pop()
        if isinstance(value, (float, np.floating)) and not math.isfinite(value):
            return f"{'/'.join(printable(k) for k in at)} is {value}, not a finite number (JSON has no NaN or infinity)"
        if isinstance(value, (dict, list)):
            if len(at) >= _MAX_DEPTH:
                return f"{_TOO_DEEP} (at {'/'.join(printable(k) for k in at[:3])}/...)"
            items = value.items() if isinstance(value, dict) else enumerate(value)
            stack.extend((v, (*at, k)) for k, v in items)
    return None


def _load_json(text: str | bytes, where: str) -> dict[str, Any]:
    try:
        meta = json.loads(text)
    except RecursionError:
        raise RecordingError(f"{where}: not usable SigMF metadata: {_TOO_DEEP}") from None
    except ValueError as exc:
        raise RecordingError(f"{where}: not a SigMF metadata file (bad JSON: {printable(exc, _QUOTED)})") from None
    if not isinstance(meta, dict):
        raise RecordingError(f"{where}: not a SigMF metadata file (the JSON is no object)")
    fault = _fault(meta)
    if fault is not None:
        raise RecordingError(f"{where}: not usable SigMF metadata: {fault}")
    return meta


def _sigmf_description(
    handle: Any, where: str, format: str | None, rate: float | None, center: float | None
) -> dict[str, Any]:
    """Format, rate, centre, captures, annotations and the byte bounds the metadata sets."""
    glob = handle.get_global_info()
    datatype = glob.get("core:datatype")
    channels = glob.get("core:num_channels", 1)
    if isinstance(channels, bool) or not isinstance(channels, int) or channels < 1:
        raise RecordingError(f"{where}: core:num_channels = {channels!r} is not a number of channels (1 or more)")
    if datatype not in _DTYPES:
        raise RecordingError(f"{where}: core:datatype {datatype!r} is not supported; kvaro reads {_format_list()}")
    if format is not None and format != datatype:
        raise RecordingError(
            f"{where}: format={format!r} disagrees with core:datatype {datatype!r}; leave format= out", "format"
        )
    captures = [dict(c) for c in handle.get_captures()]
    annotations = [dict(a) for a in handle.get_annotations()]
    file_rate = glob.get("core:sample_rate")
    file_center = captures[0].get("core:frequency") if captures else None
    rate = _agree(where, "rate", rate, file_rate, "core:sample_rate")
    if rate is None:
        raise RecordingError(f"{where}: the metadata has no core:sample_rate: pass rate= (in Hz)", "rate")
    if not rate > 0:  # the schema says so too; the size of every result depends on it
        raise RecordingError(f"{where}: core:sample_rate = {rate:g} Hz is not a usable sample rate (it must be > 0)")
    center = _agree(where, "center", center, file_center, "core:frequency of the first capture")
    return {
        "format": datatype,
        "rate": rate,
        "center": center,
        "captures": captures,
        "annotations": annotations,
        "metadata": dict(glob),
        "trailing": int(glob.get("core:trailing_bytes", 0)),
        "channels": channels,
    }


Bounds = tuple[int, int, list[tuple[int, int]]]  #: first sample's byte, bytes of samples, each capture's run


def _layout(path: str, data_path: str, bounds: Bounds, d: dict[str, Any], temporary: bool = False) -> Layout:
    offset, nbytes, segments = bounds
    return Layout(
        path,
        data_path,
        offset,
        nbytes,
        d["format"],
        d["rate"],
        d["center"],
        d["captures"],
        d["annotations"],
        d["metadata"],
        temporary,
        segments if len(segments) > 1 else None,
        channels=d["channels"],
    )


def _sample_bounds(where: str, size: int, start: int, d: dict[str, Any]) -> Bounds:
    """Where the samples of ``size`` bytes of data at byte ``start`` lie: the first sample's byte,
    the bytes of samples in all, and each capture's (byte offset, bytes).

    Each capture's ``core:header_bytes`` come just before its samples, after the previous
    capture's samples (whose length its successor's ``core:sample_start`` gives); the last
    capture runs to ``core:trailing_bytes`` before the end of the data.
    """
    captures = d["captures"] or [{"core:sample_start": 0}]
    sample = _sample_bytes(d["format"]) * d["channels"]  # a frame: one sample of every channel
    headers = [int(c.get("core:header_bytes", 0)) for c in captures]
    starts = [int(c["core:sample_start"]) for c in captures]
    end = start + size - d["trailing"]  # the byte after the last sample
    if end - start < sum(headers):
        raise RecordingError(
            f"{where}: the data holds {size} bytes, fewer than the header and trailing bytes the metadata declares"
        )
    for k in range(1, len(starts)):
        if starts[k] <= starts[k - 1]:
            raise RecordingError(
                f"{where}: capture {k} starts at sample {starts[k]}, not after capture {k - 1} (at {starts[k - 1]}): "
                "captures must be in order of core:sample_start, one per start"
            )
    offsets, at = [], start
    for k, h in enumerate(headers):
        at += h + (starts[k] - starts[k - 1] if k else 0) * sample
        offsets.append(at)
    # The last capture starts where the samples before it end, which the data must reach.
    held = (end - sum(headers) - start) // sample
    if offsets[-1] > end:
        k = next(k for k in range(len(offsets)) if offsets[k] > end)
        raise RecordingError(
            f"{where}: capture {k} starts at sample {starts[k]}, but the data holds only {held} samples after "
            "its header and trailing bytes: the data file is cut short, or the captures are not its own"
        )
    segments = [(offsets[k], offsets[k + 1] - headers[k + 1] - offsets[k]) for k in range(len(offsets) - 1)]
    segments.append((offsets[-1], end - offsets[-1]))
    return offsets[0], sum(n for _, n in segments), segments


def _read_meta(meta_path: str) -> Any:
    """The validated sigmf.SigMFFile of a .sigmf-meta file."""
    if not os.path.isfile(meta_path):
        raise _not_found(meta_path, "SigMF metadata file")
    with open(meta_path, "rb") as f:
        return _validated(_load_json(f.read(), meta_path), meta_path)


def _open_sigmf(path: str, format: str | None, rate: float | None, center: float | None, verify: bool) -> Layout:
    meta_path = sigmf_names(path, {}).meta  # core:dataset names the data file only
    handle = _read_meta(meta_path)
    d = _sigmf_description(handle, meta_path, format, rate, center)
    data_path = sigmf_names(path, d["metadata"]).data
    if not os.path.isfile(data_path):
        raise _not_found(data_path, "SigMF data file")
    if verify:
        _verify(handle, data_path, 0, os.path.getsize(data_path), meta_path)
    return _layout(meta_path, data_path, _sample_bounds(data_path, os.path.getsize(data_path), 0, d), d)


def _verify(handle: Any, data_path: str, offset: int, size: int, where: str) -> None:
    from sigmf.hashing import calculate_sha512

    expected = handle.get_global_info().get("core:sha512")
    if expected is None:
        raise RecordingError(f"{where}: verify=True, but the metadata holds no core:sha512", "verify")
    if calculate_sha512(filename=data_path, offset=offset, size=size) != expected:
        raise RecordingError(f"{where}: the data does not match core:sha512 in the metadata (changed or damaged)")


# ------------------------------------------------------------------------------------------
# write: the one writer of metadata and of the annotations kvaro makes

#: ``core:generator`` of every annotation kvaro writes; annotating again under a label replaces
#: only annotations whose generator starts with "kvaro".
GENERATOR = f"kvaro {__version__}"
#: The extension namespace of kvaro's own keys (``kvaro:stat``, ``kvaro:processing``, ...),
#: declared in ``core:extensions`` of every recording that uses one.
NAMESPACE = "kvaro"
#: Viewers show labels of up to this many characters (the length SigMF recommends).
LABEL_CHARS = 20

_LOWER, _UPPER = "core:freq_lower_edge", "core:freq_upper_edge"


def _annotation_list(annotations: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    out = []
    for a in annotations:
        if not isinstance(a, dict) or "core:sample_start" not in a:
            raise RecordingError(
                f"an annotation is a dict with at least 'core:sample_start'; got {printable(repr(a), _QUOTED)}",
                "annotations",
            )
        fault = _fault(a)
        if fault is not None:  # metadata that kvaro itself would refuse to read back
            raise RecordingError(f"annotation at {a['core:sample_start']}: {fault}", "annotations")
        out.append(dict(a))
    return out


def capture_center(captures: Sequence[dict[str, Any]], sample: int) -> float:
    """The centre frequency of the capture in force at a sample: the last capture starting at or
    before it.

    Parameters
    ----------
    captures : sequence of dict
        SigMF captures, sorted by ``core:sample_start``.
    sample : int
        A sample of the recording.

    Returns
    -------
    float
        Its ``core:frequency``, Hz; 0 (baseband, as viewers take it) for a capture without one.
    """
    found: dict[str, Any] = captures[0] if captures else {}
    for c in captures:
        if c.get("core:sample_start", 0) > sample:
            break
        found = c
    return float(found.get("core:frequency", 0.0))


def capture_band(captures: Sequence[dict[str, Any]], sample: int, rate: float) -> tuple[float, float]:
    """The band a capture covers, in absolute Hz: its centre frequency +- rate / 2.

    Parameters
    ----------
    captures : sequence of dict
        SigMF captures, sorted by ``core:sample_start``.
    sample : int
        A sample of the recording; the capture in force there is taken.
    rate : float
        Sample rate, Hz.

    Returns
    -------
    (float, float)
        Lower and upper edge, Hz. A capture without ``core:frequency`` is taken at 0 Hz
        (baseband), as viewers take it.
    """
    center = capture_center(captures, sample)
    return center - rate / 2, center + rate / 2


def _stamped(
    annotations: Iterable[dict[str, Any]], captures: Sequence[dict[str, Any]], rate: Any
) -> list[dict[str, Any]]:
    """Annotations as kvaro writes them: checked, ``core:generator`` set, and the band edges
    viewers need (the capture's band where the caller gave none)."""
    out = _annotation_list(annotations)
    for a in out:
        start = a["core:sample_start"]
        for key in ("core:sample_start", "core:sample_count"):
            v = a.get(key, 0)
            if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < 0:
                raise RecordingError(
                    f"annotation at {start} refused: {key} {v!r} is no whole number of samples >= 0", "annotations"
                )
            if key in a:
                a[key] = int(v)
        label = a.get("core:label")
        if label is not None and (not isinstance(label, str) or len(label) > LABEL_CHARS):
            raise RecordingError(
                f"annotation at {start}: core:label {printable(repr(label), _QUOTED)} is not a text of at most "
                f"{LABEL_CHARS} characters, as viewers show them; give a shorter label",
                "annotations",
            )
        a["core:generator"] = GENERATOR
        lo, hi = a.get(_LOWER), a.get(_UPPER)
        if lo is None and hi is None:
            if not (isinstance(rate, (int, float)) and rate > 0):
                raise RecordingError(
                    f"annotation at {start}: the metadata has no core:sample_rate, so the band is unknown; "
                    f"give {_LOWER} and {_UPPER}",
                    "annotations",
                )
            a[_LOWER], a[_UPPER] = capture_band(captures, int(start), float(rate))
        elif lo is None or hi is None or not lo <= hi:
            raise RecordingError(
                f"annotation at {start}: {_LOWER} {lo} and {_UPPER} {hi} are no band (give both, lower <= upper)",
                "annotations",
            )
    return out


def _kvaro_made(a: dict[str, Any], labels: set[str]) -> bool:
    return a.get("core:label") in labels and str(a.get("core:generator", "")).startswith("kvaro")


def _merged(
    existing: Iterable[dict[str, Any]], new: list[dict[str, Any]], labels: Iterable[str] | None, append: bool
) -> tuple[list[dict[str, Any]], int]:
    """The annotations after adding ``new``: unless ``append``, those kvaro made earlier under
    one of ``labels`` (by default the labels of ``new``) are replaced; every other is kept.
    Sorted by ``core:sample_start``, the order SigMF requires (stable: ties keep their order).

    Returns the list and how many earlier annotations were replaced."""
    old = [dict(a) for a in existing]
    if not append:
        named = {str(a["core:label"]) for a in new if "core:label" in a} if labels is None else set(labels)
        kept = [a for a in old if not _kvaro_made(a, named)]
    else:
        kept = old
    return sorted(kept + new, key=lambda a: a["core:sample_start"]), len(old) - len(kept)


def _uses_namespace(meta: dict[str, Any]) -> bool:
    sections = [meta["global"], *meta["captures"], *meta["annotations"]]
    return any(str(k).startswith(NAMESPACE + ":") for s in sections for k in s)


def _handle(glob: dict[str, Any], captures: list[dict[str, Any]], annotations: list[dict[str, Any]], where: str) -> Any:
    """The validated sigmf.SigMFFile of the metadata kvaro writes: the kvaro extension declared
    (once, at this version) when a kvaro key is used."""
    top = dict(glob)
    meta: dict[str, Any] = {"global": top, "captures": captures, "annotations": annotations}
    extensions = [e for e in top.get("core:extensions", []) if e.get("name") != NAMESPACE]
    if _uses_namespace(meta):
        extensions.append({"name": NAMESPACE, "version": __version__, "optional": True})
    if extensions:
        top["core:extensions"] = extensions
    else:
        top.pop("core:extensions", None)
    fault = _fault(meta)
    if fault is not None:  # kvaro writes no metadata it would refuse to read
        raise RecordingError(f"{where}: not writable as SigMF metadata: {fault}")
    return _validated(meta, where)


def _meta_bytes(handle: Any) -> bytes:
    return bytes(handle.dumps(pretty=True).encode() + b"\n")


def _meta_writer(handle: Any) -> Any:
    def write(f: Any) -> None:
        f.write(_meta_bytes(handle))

    return write


def _stored(samples: np.ndarray | Iterable[np.ndarray], datatype: str) -> Iterator[bytes]:
    """The bytes ``datatype`` stores for complex samples (an array or an iterable of them)."""
    block = 1 << 20
    parts: Iterable[np.ndarray] = [samples] if isinstance(samples, np.ndarray) else samples
    for part in parts:
        a = np.asarray(part)
        if a.ndim != 1:
            raise RecordingError(f"samples must be 1-D, got shape {a.shape}", "samples")
        for i in range(0, a.shape[0], block):
            yield _store(a[i : i + block], datatype).tobytes()


def _hashed(blocks: Iterable[bytes], digest: Any) -> Iterator[bytes]:
    for b in blocks:
        digest.update(b)
        yield b


def _write_pair(names: SigmfNames, handle: Any, blocks: Iterable[bytes]) -> str:
    """The data (with its ``core:sha512``) and the metadata of a pair, each written atomically;
    ``handle`` may be a callable that gives the metadata once the data is written."""
    import hashlib  # here, not at the top: reading a recording needs no OpenSSL

    digest = hashlib.sha512()

    def write_data(f: Any) -> None:
        for b in _hashed(blocks, digest):
            f.write(b)

    atomic_write(names.data, write_data)
    if callable(handle):
        handle = handle()
    handle.set_global_field("core:sha512", digest.hexdigest())  # so that open(verify=True) can check it
    atomic_write(names.meta, _meta_writer(handle))
    return names.meta


def write_sigmf(
    path: str | os.PathLike[str],
    samples: np.ndarray | Iterable[np.ndarray],
    rate: float,
    center: float | None = None,
    annotations: Iterable[dict[str, Any]] = (),
    datatype: str = "cf32_le",
    description: str | None = None,
) -> str:
    """Write samples as a SigMF recording: ``<base>.sigmf-meta`` + ``<base>.sigmf-data``.

    The metadata (with the data's ``core:sha512``) is validated by the ``sigmf`` library before
    anything is written; both files are written to temporary names and renamed into place.
    (A recording made from another one keeps that one's metadata: :mod:`kvaro.io.derive`.)

    Parameters
    ----------
    path : str or os.PathLike
        The base name, either file's name, or an archive's name (the pair of its base name is
        written).
    samples : numpy.ndarray or iterable of numpy.ndarray
        A 1-D complex array (full scale 1.0), or an iterable of them, written one after the
        other. Integer datatypes scale by the inverse of :func:`convert` (rounded; |I|, |Q| <= 1
        required, +1.0 saturating at the largest code). An array already of the stored dtype
        (``int16`` for ci16_le, ...) is written as it is.
    rate : float
        Sample rate in Hz, > 0.
    center : float, optional
        Centre frequency in Hz, stored as ``core:frequency`` of the one capture.
    annotations : iterable of dict, optional
        SigMF annotations (``core:sample_start``, ``core:sample_count`` in samples,
        ``core:label``, ...). Each is written with ``core:generator`` = ``"kvaro <version>"`` and,
        unless it has them, ``core:freq_lower_edge`` / ``core:freq_upper_edge`` = the capture's
        band (``center`` +- rate / 2; around 0 Hz without a centre).
    datatype : str, optional
        The storage format, one of :data:`FORMATS`.
    description : str, optional
        ``core:description`` of the recording.

    Returns
    -------
    str
        The path of the metadata file.

    Raises
    ------
    RecordingError
        For samples that are not 1-D complex (or of the stored dtype) or exceed full scale, an
        annotation without ``core:sample_start`` (or with a label of over 20 characters, or one
        band edge only), an unusable rate or centre, an unknown datatype, or metadata the sigmf
        library refuses. Nothing is left behind.
    OSError
        When the folder cannot be written.
    """
    p = os.fspath(path)
    _check_format(datatype, p, "datatype")
    names = sigmf_names(p, {})  # what is written is a conforming pair
    rate_v = _positive(rate, "rate", p)
    center_v = _positive(center, "center", p)
    info: dict[str, Any] = {"core:datatype": datatype, "core:sample_rate": rate_v, "core:recorder": "kvaro"}
    if description is not None:
        info["core:description"] = str(description)
    captures = [_capture(center_v)]
    notes, _ = _merged([], _stamped(annotations, captures, rate_v), (), True)
    handle = _handle(info, captures, notes, names.meta)
    return _write_pair(names, handle, _stored(samples, datatype))


def _added(
    handle: Any, annotations: Iterable[dict[str, Any]], labels: Iterable[str] | None, append: bool
) -> tuple[dict[str, Any], list[dict[str, Any]], list[dict[str, Any]], int]:
    """A recording's global object, captures and annotations with ``annotations`` added (see
    :func:`_merged`), and how many were replaced."""
    glob = dict(handle.get_global_info())
    captures = [dict(c) for c in handle.get_captures()]
    new = _stamped(annotations, captures, glob.get("core:sample_rate"))
    notes, replaced = _merged(handle.get_annotations(), new, labels, append)
    return glob, captures, notes, replaced
