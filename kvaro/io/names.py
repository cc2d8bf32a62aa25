"""File names, read in one place: SigMF's metadata, data and archive names from any of them, and
the values other programs write into the names of their recordings (:func:`name_values`).

A SigMF recording is a pair ``name.sigmf-meta`` + ``name.sigmf-data``, or an archive
``name.sigmf`` (possibly compressed: ``.sigmf.gz``, ``.sigmf.xz``, ``.sigmf.zip``). A
non-conforming dataset keeps its samples in a file of another name, which the metadata names in
``core:dataset`` of its global object; that file lies beside the metadata. Reading, writing,
:func:`kvaro.io.annotate` and the identity of a recording in checkpoints all take their names
from :func:`sigmf_names`.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Literal

from ..errors import RecordingError
from .text import printable

__all__ = ["NameValues", "SigmfNames", "name_values", "recording_identity", "recording_kind", "sigmf_names", "stem"]

META, DATA, ARCHIVE = ".sigmf-meta", ".sigmf-data", ".sigmf"
COMPRESSED = (".sigmf.gz", ".sigmf.xz", ".sigmf.zip")

Kind = Literal["compressed", "archive", "pair", "file"]


@dataclass(frozen=True)
class SigmfNames:
    """The file names of one SigMF recording.

    Attributes
    ----------
    base : str
        The name without its SigMF extension.
    meta : str
        The metadata file, ``base + ".sigmf-meta"``.
    data : str
        The data file: ``base + ".sigmf-data"``, or the file the metadata names in
        ``core:dataset``, beside the metadata.
    archive : str
        The archive: the name given when it was an archive's, else ``base + ".sigmf"``.
    dataset : str or None
        The metadata's ``core:dataset`` when it names a non-conforming dataset, else None.
    """

    base: str
    meta: str
    data: str
    archive: str
    dataset: str | None


def _ends(path: str, extensions: str | tuple[str, ...]) -> bool:
    return path.lower().endswith(extensions)


def recording_kind(path: str) -> Kind:
    """What a name is, by its extension: a compressed or plain SigMF archive, one file of a
    SigMF pair (or its base name, when only the metadata exists), or any other file.

    Parameters
    ----------
    path : str
        A file name.

    Returns
    -------
    {"compressed", "archive", "pair", "file"}
        ``"pair"`` for ``.sigmf-meta`` / ``.sigmf-data`` names and for a base name that is no
        file itself but has a ``.sigmf-meta`` beside it.
    """
    if _ends(path, COMPRESSED):
        return "compressed"
    if _ends(path, ARCHIVE):
        return "archive"
    if _ends(path, (META, DATA)) or (not os.path.exists(path) and os.path.exists(path + META)):
        return "pair"
    return "file"


def _dataset_of(meta: str) -> str | None:
    """``core:dataset`` of a metadata file, or None (no file, no such field, or no readable JSON:
    reading the metadata itself then says what is wrong with it)."""
    try:
        with open(meta, "rb") as f:
            doc = json.load(f)
    except (OSError, ValueError, RecursionError):
        return None
    glob = doc.get("global") if isinstance(doc, dict) else None
    dataset = glob.get("core:dataset") if isinstance(glob, dict) else None
    return dataset if isinstance(dataset, str) and dataset else None


def _beside(dataset: str, meta: str) -> str:
    """``core:dataset`` when it names a file beside the metadata; anything else (a folder, a
    path up or elsewhere) could make a crafted recording read or write any file."""
    if dataset in (".", "..") or any(c in dataset for c in "/\\\0"):
        raise RecordingError(
            f"{meta}: core:dataset '{printable(dataset)}' is not the name of a file beside the metadata; "
            "kvaro reads a dataset only from the metadata's own folder: move the file there and name it "
            "without a folder"
        )
    return dataset


def sigmf_names(path: str | os.PathLike[str], global_info: Mapping[str, Any] | None = None) -> SigmfNames:
    """Every file name of the SigMF recording that ``path`` names.

    Parameters
    ----------
    path : str or os.PathLike
        The metadata file, the data file, the base name, or an archive (``.sigmf``,
        ``.sigmf.gz``, ``.sigmf.xz``, ``.sigmf.zip``).
    global_info : mapping, optional
        The metadata's global object, when the caller holds it (read, or about to be written);
        its ``core:dataset`` decides the data file's name. None reads ``core:dataset`` from the
        metadata file, when there is one. An archive's members are not renamed by it.

    Returns
    -------
    SigmfNames
        The base name and the metadata, data and archive names.

    Raises
    ------
    RecordingError
        When ``core:dataset`` is not a plain file name (it holds a folder, or is ``..``).
    """
    p = os.fspath(path)
    for ext in COMPRESSED + (ARCHIVE, META, DATA):
        if _ends(p, ext):
            base = p[: -len(ext)]
            break
    else:
        base = p
    is_archive = _ends(p, COMPRESSED + (ARCHIVE,))
    meta = base + META
    dataset = None
    if not is_archive:
        found = global_info.get("core:dataset") if global_info is not None else _dataset_of(meta)
        dataset = _beside(found, meta) if isinstance(found, str) and found else None
    data = os.path.join(os.path.dirname(meta), dataset) if dataset else base + DATA
    return SigmfNames(base, meta, data, p if is_archive else base + ARCHIVE, dataset)


def stem(path: str) -> str:
    """The file name without its directory and its extensions, for titles.

    Parameters
    ----------
    path : str
        Any recording's file name.

    Returns
    -------
    str
        ``"tone"`` for ``dir/tone.sigmf-meta``, ``dir/tone.sigmf.gz`` or ``dir/tone.cs16``.
    """
    base = os.path.basename(path)
    for ext in COMPRESSED + (META, DATA, ARCHIVE):
        if _ends(base, ext):
            return base[: -len(ext)]
    return os.path.splitext(base)[0]


def recording_identity(path: str | os.PathLike[str]) -> dict[str, Any]:
    """What tells one recording from another in a checkpoint: the files' sizes and times.

    Parameters
    ----------
    path : str or os.PathLike
        The recording's file (what :attr:`kvaro.io.Recording.path` holds: for a SigMF pair its
        metadata file); a SigMF base name stands for its metadata file.

    Returns
    -------
    dict
        ``path`` (absolute), ``size`` (bytes) and ``mtime_ns`` (modification time, ns since the
        epoch) of that file; for SigMF metadata also ``data_size`` (bytes) and
        ``data_mtime_ns`` (ns) of its data file (``core:dataset`` honoured), when it exists.

    Raises
    ------
    FileNotFoundError
        When the file does not exist.
    RecordingError
        When the metadata's ``core:dataset`` is not a plain file name.
    """
    p = os.fspath(path)
    if recording_kind(p) == "pair" and not os.path.isfile(p):
        p = sigmf_names(p).meta
    st = os.stat(p)
    ident: dict[str, Any] = {"path": os.path.abspath(p), "size": st.st_size, "mtime_ns": st.st_mtime_ns}
    if _ends(p, META):
        data = sigmf_names(p).data
        if os.path.isfile(data):
            d = os.stat(data)
            ident.update(data_size=d.st_size, data_mtime_ns=d.st_mtime_ns)
    return ident


# ------------------------------------------------------------------------------------------
# values that recording programs write into their file names


@dataclass(frozen=True)
class NameValues:
    """What a recording's file name says about it, and which program's pattern said it.

    Attributes
    ----------
    pattern : str or None
        The program whose naming matched (``"rtl_433"``, ``"gqrx"``, ``"SDR#"``, ...), None
        when none did.
    rate, center : float or None
        Sample rate and centre frequency, Hz.
    format : str or None
        The storage format the name implies (gqrx's ``_fc.raw``: cf32_le).
    start_time : str or None
        The start, ISO 8601 in UTC (``Z``), where the name says it is UTC.
    """

    pattern: str | None = None
    rate: float | None = None
    center: float | None = None
    format: str | None = None
    start_time: str | None = None


_SI = r"\d+(?:\.\d+)?[kKMG]?"
_HZ = r"\d+(?:\.\d+)?[kMG]?Hz"
# rtl_433 -w / -W: g001_433.92M_1024k.cu8 (frequency, then rate, each with an SI prefix).
_RTL_433 = re.compile(rf"^g\d+_(?P<center>{_SI})_(?P<rate>{_SI})\.(?:cu8|cs8|cs16|cf32|cs32|sc16|sc8|sc32)$")
# gqrx's I/Q recording: gqrx_YYYYMMDD_HHMMSS_FREQ_RATE_fc.raw (Hz, complex float32).
_GQRX = re.compile(r"^gqrx_\d{8}_\d{6}_(?P<center>\d+)_(?P<rate>\d+)_fc\.raw$")
# SDR# and HDSDR: NAME_YYYYMMDD_HHMMSSZ_FREQ..., the time in UTC.
_UTC = re.compile(r"(?:^|_)(?P<date>\d{8})_(?P<time>\d{6})Z(?:_|\.|$)")
_PROGRAMS = (("SDRSharp", "SDR#"), ("HDSDR", "HDSDR"), ("SDRuno", "SDRuno"), ("SDRconnect", "SDRconnect"))
# A centre frequency in WAV names of the SDR programs: _433920000Hz_, _433920kHz_, _433.92MHz.
_FREQUENCY = re.compile(rf"(?:^|[_\-\s])(?P<center>{_HZ})(?=$|[_\-\s.])")


def _utc(m: re.Match[str] | None) -> str | None:
    if m is None:
        return None
    d, t = m["date"], m["time"]
    return f"{d[:4]}-{d[4:6]}-{d[6:]}T{t[:2]}:{t[2:4]}:{t[4:]}Z"


def name_values(path: str) -> NameValues:
    """The rate, centre frequency, format and start time a file's name gives, by the naming of
    the programs that write recordings: rtl_433 (``g001_433.92M_1024k.cu8``), gqrx
    (``gqrx_20240501_123456_433920000_2400000_fc.raw``), and the SDR programs that name WAV
    files by their centre frequency (SDR#, HDSDR, SDR++, SDRuno: ``..._433920000Hz_...``,
    ``..._433920kHz...``), their UTC start where the name ends it with ``Z``.

    Parameters
    ----------
    path : str
        The recording's file name (its folder is ignored).

    Returns
    -------
    NameValues
        All None when no pattern matches; a WAV name with two frequencies gives none (which
        would it be?).
    """
    from .._units import si_value

    name = os.path.basename(path)
    m = _RTL_433.match(name)
    if m:
        return NameValues("rtl_433", si_value(m["rate"], "Hz"), si_value(m["center"], "Hz"))
    m = _GQRX.match(name)
    if m:
        return NameValues("gqrx", float(m["rate"]), float(m["center"]), "cf32_le")
    if not name.lower().endswith(".wav"):
        return NameValues()
    found = _FREQUENCY.findall(name)
    if len(found) != 1:
        return NameValues()
    program = next((label for prefix, label in _PROGRAMS if name.startswith(prefix)), None)
    if program is None:
        program = "SDR++" if name.startswith("baseband_") else "a frequency in the name"
    return NameValues(program, None, si_value(found[0], "Hz"), None, _utc(_UTC.search(name)))
