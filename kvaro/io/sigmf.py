"""SigMF recordings: pairs read, the metadata checked and validated by the ``sigmf`` library
(archives, in :mod:`kvaro.io.archive`, share that); recordings written (:func:`write_sigmf`) and
annotated (:func:`annotate`)."""

from __future__ import annotations

import json
import math
import os
import shutil
from collections.abc import Iterable
from typing import IO, Any

import numpy as np

from ..errors import RecordingError
from ._files import atomic_write
from .names import recording_kind, sigmf_names
from .raw import _DTYPES, Layout, _agree, _capture, _check_format, _format_list, _not_found, _positive, _store
from .text import printable

__all__ = ["annotate", "write_sigmf"]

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
    header = sum(int(c.get("core:header_bytes", 0)) for c in captures)
    return {
        "format": datatype,
        "rate": rate,
        "center": center,
        "captures": captures,
        "annotations": annotations,
        "metadata": dict(glob),
        "header": header,
        "trailing": int(glob.get("core:trailing_bytes", 0)),
        "channels": channels,
    }


def _layout(path: str, data_path: str, offset: int, nbytes: int, d: dict[str, Any], temporary: bool = False) -> Layout:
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
        channels=d["channels"],
    )


def _sample_bounds(where: str, size: int, start: int, d: dict[str, Any]) -> tuple[int, int]:
    offset = start + d["header"]
    nbytes = size - d["header"] - d["trailing"]
    if nbytes < 0:
        raise RecordingError(
            f"{where}: the data holds {size} bytes, fewer than the header and trailing bytes the metadata declares"
        )
    return offset, nbytes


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
    offset, nbytes = _sample_bounds(data_path, os.path.getsize(data_path), 0, d)
    return _layout(meta_path, data_path, offset, nbytes, d)


def _verify(handle: Any, data_path: str, offset: int, size: int, where: str) -> None:
    from sigmf.hashing import calculate_sha512

    expected = handle.get_global_info().get("core:sha512")
    if expected is None:
        raise RecordingError(f"{where}: verify=True, but the metadata holds no core:sha512", "verify")
    if calculate_sha512(filename=data_path, offset=offset, size=size) != expected:
        raise RecordingError(f"{where}: the data does not match core:sha512 in the metadata (changed or damaged)")


# ------------------------------------------------------------------------------------------
# write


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


def _meta_writer(handle: Any) -> Any:
    def write(f: Any) -> None:
        f.write(handle.dumps(pretty=True).encode() + b"\n")

    return write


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
        ``core:label``, ...).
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
        annotation without ``core:sample_start``, an unusable rate or centre, an unknown
        datatype, or metadata the sigmf library refuses. Nothing is left behind.
    OSError
        When the folder cannot be written.
    """
    p = os.fspath(path)
    _check_format(datatype, p, "datatype")
    names = sigmf_names(p, {})  # what is written is a conforming pair
    rate_v = _positive(rate, "rate", p)
    center_v = _positive(center, "center", p)
    import hashlib  # here, not at the top: reading a recording needs no OpenSSL

    from sigmf import SigMFFile

    info: dict[str, Any] = {"core:datatype": datatype, "core:sample_rate": rate_v, "core:recorder": "kvaro"}
    if description is not None:
        info["core:description"] = str(description)
    handle = SigMFFile(global_info=info)
    handle.add_capture(0, metadata=_capture(center_v) if center_v is not None else None)
    for a in _annotation_list(annotations):
        start = a.pop("core:sample_start")
        count = a.pop("core:sample_count", None)
        handle.add_annotation(start, length=count, metadata=a)
    _validate(handle, names.meta)

    parts: Iterable[np.ndarray] = [samples] if isinstance(samples, np.ndarray) else samples

    digest = hashlib.sha512()

    def write_data(f: Any) -> None:
        block = 1 << 20
        for part in parts:
            a = np.asarray(part)
            if a.ndim != 1:
                raise RecordingError(f"samples must be 1-D, got shape {a.shape}", "samples")
            for i in range(0, a.shape[0], block):
                stored = _store(a[i : i + block], datatype).tobytes()
                digest.update(stored)
                f.write(stored)

    atomic_write(names.data, write_data)
    handle.set_global_field("core:sha512", digest.hexdigest())  # so that open(verify=True) can check it
    atomic_write(names.meta, _meta_writer(handle))
    return names.meta


def annotate(
    path: str | os.PathLike[str],
    annotations: Iterable[dict[str, Any]],
    out: str | os.PathLike[str] | None = None,
) -> str:
    """Add annotations (SigMF dicts) to a SigMF recording's metadata.

    In place, or, with ``out``, into a new recording there: a copy of the data with the
    annotated metadata. A non-conforming dataset (named by ``core:dataset``) keeps its name:
    its copy goes beside ``out``'s metadata, and in the same folder the two recordings share
    the one data file. Validated before anything is written; written atomically.

    Parameters
    ----------
    path : str or os.PathLike
        The recording: its metadata file, its data file or its base name.
    annotations : iterable of dict
        SigMF annotations, each with at least ``core:sample_start`` (samples).
    out : str or os.PathLike, optional
        Base name or file name of the new recording; None annotates in place.

    Returns
    -------
    str
        The path of the metadata file written.

    Raises
    ------
    RecordingError
        For an archive or a file that is not SigMF, an annotation without
        ``core:sample_start`` or one the sigmf library refuses, and metadata that is not valid.
    FileNotFoundError
        When the metadata file, or (with ``out``) the data file, does not exist.
    """
    p = os.fspath(path)
    kind = recording_kind(p)
    if kind in ("archive", "compressed"):
        raise RecordingError(f"{p}: annotate works on .sigmf-meta/.sigmf-data pairs, not archives")
    if kind == "file" and os.path.isfile(p):
        raise RecordingError(
            f"{p}: not a SigMF recording, so it has no metadata to annotate; write it as "
            "one first (kvaro.io.write_sigmf)"
        )
    meta_path = sigmf_names(p, {}).meta
    handle = _read_meta(meta_path)
    for a in _annotation_list(annotations):
        start = a.pop("core:sample_start")
        count = a.pop("core:sample_count", None)
        try:
            handle.add_annotation(start, length=count, metadata=a)
        except Exception as exc:
            raise RecordingError(f"{meta_path}: annotation at {start} refused: {exc}", "annotations") from None
    _validate(handle, meta_path)
    if out is None:
        atomic_write(meta_path, _meta_writer(handle))
        return meta_path
    glob = handle.get_global_info()
    data_path = sigmf_names(p, glob).data
    target = sigmf_names(out, glob)
    if not os.path.isfile(data_path):
        raise _not_found(data_path, "SigMF data file")
    if not (os.path.exists(target.data) and os.path.samefile(data_path, target.data)):

        def copy(f: IO[bytes]) -> None:
            with open(data_path, "rb") as src:
                shutil.copyfileobj(src, f, 1 << 20)

        atomic_write(target.data, copy)
    atomic_write(target.meta, _meta_writer(handle))
    return target.meta
