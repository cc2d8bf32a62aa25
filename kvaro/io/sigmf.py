"""SigMF recordings: pairs, archives read in place and compressed archives read, the metadata
validated by the ``sigmf`` library; recordings written (:func:`write_sigmf`) and annotated
(:func:`annotate`)."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import tarfile
import zipfile
from collections.abc import Iterable, Sequence
from typing import IO, Any

import numpy as np

from ..errors import RecordingError
from ._files import atomic_write, scratch
from .names import DATA, META, recording_kind, sigmf_names
from .raw import _DTYPES, Layout, _agree, _capture, _check_format, _format_list, _not_found, _positive, _store

__all__ = ["annotate", "write_sigmf"]


# ------------------------------------------------------------------------------------------
# read


def _validated(meta: Any, where: str) -> Any:
    """A sigmf.SigMFFile of the metadata (a dict), validated by the sigmf library."""
    from sigmf import SigMFFile
    from sigmf.error import SigMFError

    try:
        handle = SigMFFile(metadata=meta)
    except (SigMFError, ValueError, TypeError, KeyError, AttributeError) as exc:
        raise RecordingError(f"{where}: not valid SigMF metadata: {exc}") from None
    return _validate(handle, where)


def _validate(handle: Any, where: str) -> Any:
    import jsonschema
    from sigmf.error import SigMFError

    try:
        handle.validate()
    except jsonschema.ValidationError as exc:
        at = "/".join(str(k) for k in exc.absolute_path) or "the top level"
        raise RecordingError(f"{where}: not valid SigMF metadata (at {at}): {exc.message}") from None
    except SigMFError as exc:
        raise RecordingError(f"{where}: not valid SigMF metadata: {exc}") from None
    return handle


def _load_json(text: str | bytes, where: str) -> dict[str, Any]:
    try:
        meta = json.loads(text)
    except ValueError as exc:
        raise RecordingError(f"{where}: not a SigMF metadata file (bad JSON: {exc})") from None
    if not isinstance(meta, dict):
        raise RecordingError(f"{where}: not a SigMF metadata file (the JSON is no object)")
    return meta


def _sigmf_description(
    handle: Any, where: str, format: str | None, rate: float | None, center: float | None
) -> dict[str, Any]:
    """Format, rate, centre, captures, annotations and the byte bounds the metadata sets."""
    glob = handle.get_global_info()
    datatype = glob.get("core:datatype")
    channels = glob.get("core:num_channels", 1)
    if channels != 1:
        raise RecordingError(
            f"{where}: {channels}-channel recordings are not supported (core:num_channels); "
            "kvaro reads one complex channel"
        )
    if datatype not in _DTYPES:
        kind = "real-valued" if isinstance(datatype, str) and datatype.startswith("r") else "not supported"
        raise RecordingError(
            f"{where}: core:datatype {datatype!r} is {kind}; kvaro reads complex I/Q ({_format_list()})"
        )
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


def _open_archive(path: str, format: str | None, rate: float | None, center: float | None, verify: bool) -> Layout:
    """An uncompressed archive, through the sigmf library's reader: samples read in place."""
    import jsonschema
    from sigmf import SigMFArchiveReader
    from sigmf.error import SigMFError

    if not os.path.isfile(path):
        raise _not_found(path, "SigMF archive")
    try:
        handle = SigMFArchiveReader(path, skip_checksum=not verify).sigmffile
    except jsonschema.ValidationError as exc:
        at = "/".join(str(k) for k in exc.absolute_path) or "the top level"
        raise RecordingError(f"{path}: not valid SigMF metadata (at {at}): {exc.message}") from None
    except (SigMFError, tarfile.TarError) as exc:
        if "hash" in str(exc).lower():
            raise RecordingError(f"{path}: the data does not match core:sha512 in the metadata ({exc})") from None
        raise RecordingError(f"{path}: not a readable SigMF archive: {exc}") from None
    d = _sigmf_description(handle, path, format, rate, center)
    # The reader has already taken the header and trailing bytes off the data member.
    return _layout(path, path, int(handle.data_offset), int(handle.data_size_bytes), d)


def _archive_members(members: Sequence[Any], path: str) -> tuple[Any, Any]:
    def name(m: Any) -> str:
        return str(m.name if hasattr(m, "name") else m.filename)

    metas = [m for m in members if name(m).endswith(META)]
    datas = [m for m in members if name(m).endswith(DATA)]
    if len(metas) != 1 or len(datas) != 1:
        raise RecordingError(
            f"{path}: a SigMF archive holds one {META} and one {DATA} member; this one has "
            f"{len(metas)} and {len(datas)} (collections of recordings are not read)"
        )
    return metas[0], datas[0]


def _open_compressed(path: str, format: str | None, rate: float | None, center: float | None) -> Layout:
    """A compressed archive: metadata read, data unpacked into a temporary file."""
    if not os.path.isfile(path):
        raise _not_found(path, "SigMF archive")
    handles: list[Any] = []  # the validated metadata, read on the way to the data

    def unpack(out: IO[bytes]) -> None:
        if path.lower().endswith(".zip"):
            with zipfile.ZipFile(path) as zf:
                meta_info, data_info = _archive_members(zf.infolist(), path)
                handles.append(_validated(_load_json(zf.read(meta_info), path), path))
                with zf.open(data_info) as src:
                    shutil.copyfileobj(src, out, 1 << 20)
        else:
            with tarfile.open(path, "r:*") as tar:
                meta_member, data_member = _archive_members(tar.getmembers(), path)
                mf, df = tar.extractfile(meta_member), tar.extractfile(data_member)
                assert mf is not None and df is not None
                handles.append(_validated(_load_json(mf.read(), path), path))
                shutil.copyfileobj(df, out, 1 << 20)

    try:
        tmp = scratch(unpack, suffix=DATA)
    except (tarfile.TarError, zipfile.BadZipFile, EOFError, OSError) as exc:
        if isinstance(exc, FileNotFoundError):
            raise
        raise RecordingError(f"{path}: not a readable compressed SigMF archive: {exc}") from None
    try:
        d = _sigmf_description(handles[0], path, format, rate, center)
        offset, nbytes = _sample_bounds(path, os.path.getsize(tmp), 0, d)
        return _layout(path, tmp, offset, nbytes, d, temporary=True)
    except BaseException:
        os.unlink(tmp)
        raise


# ------------------------------------------------------------------------------------------
# write


def _annotation_list(annotations: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    out = []
    for a in annotations:
        if not isinstance(a, dict) or "core:sample_start" not in a:
            raise RecordingError(f"an annotation is a dict with at least 'core:sample_start'; got {a!r}", "annotations")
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
