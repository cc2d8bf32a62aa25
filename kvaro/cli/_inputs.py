"""The files a command reads besides its recording options' meaning: the recording itself, a
detector reference, the known symbols of an error-rate run."""

from __future__ import annotations

import argparse
from typing import Any

import numpy as np

from kvaro.errors import KvaroError


def open_recording(args: argparse.Namespace, path: str | None = None) -> Any:
    """:func:`kvaro.io.open` with the raw-file options.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``file``, ``format``, ``rate``, ``center``.
    path : str, optional
        Open this instead of ``args.file``.

    Returns
    -------
    kvaro.io.Recording
        The recording, open.

    Raises
    ------
    kvaro.errors.RecordingError, OSError
        As :func:`kvaro.io.open`.
    """
    from kvaro import io

    own = path is None  # --channel and --iq choose of the recording, not of a reference beside it
    return io.open(
        args.file if path is None else path,
        format=args.format,
        rate=args.rate,
        center=args.center,
        channel=getattr(args, "channel", None) if own else None,
        iq=getattr(args, "iq", None) if own else None,
    )


def inputs_of(args: argparse.Namespace) -> list[str]:
    """The files a command reads, which none of its outputs may replace: the recording (a SigMF
    recording's metadata and data), the reference, the truth, a campaign's recordings.

    Parameters
    ----------
    args : argparse.Namespace
        The command's arguments (``file``, ``ref``, ``truth``, ``files``, where it has them).

    Returns
    -------
    list of str
        The files named (existing or not).
    """
    from kvaro.errors import RecordingError
    from kvaro.io.names import recording_kind, sigmf_names

    named = [getattr(args, k, None) for k in ("file", "ref", "truth")] + list(getattr(args, "files", None) or [])
    paths: list[str] = []
    for p in (str(p) for p in named if p):
        paths.append(p)
        if recording_kind(p) == "pair":
            try:
                names = sigmf_names(p)
            except RecordingError:  # opening it says what is wrong with it
                continue
            paths += [names.meta, names.data]
    return paths


def _load_npy(path: str) -> np.ndarray:
    try:
        a: np.ndarray = np.load(path, allow_pickle=False)
    except (ValueError, EOFError) as e:  # np.load's words for a file that is no whole .npy of numbers
        raise KvaroError(f"{path}: not a readable .npy file ({e})") from None
    return a


def load_reference(path: str, args: argparse.Namespace) -> np.ndarray:
    """A detector reference from a .npy of complex samples or from a recording.

    Parameters
    ----------
    path : str
        ``.npy`` file, or a recording opened with the raw-file options of `args`.
    args : argparse.Namespace
        As :func:`open_recording`.

    Returns
    -------
    ndarray of complex64
        The reference, not empty.

    Raises
    ------
    KvaroError
        The file is no .npy of a 1-D complex array, or the reference is empty.
    kvaro.errors.RecordingError, OSError
        As :func:`open_recording`.
    """
    if path.endswith(".npy"):
        ref = _load_npy(path)
        if ref.ndim != 1 or ref.dtype.kind != "c":
            raise KvaroError(
                f"{path}: the reference must be a 1-D array of complex samples, got {ref.dtype} of shape {ref.shape}"
            )
    else:
        with open_recording(args, path) as r:
            ref = r.read()
    if ref.size == 0:
        raise KvaroError(f"{path}: the reference is empty")
    return np.asarray(ref, np.complex64)


def load_truth(path: str) -> np.ndarray:
    """The transmitted symbol indices from a .npy of integers.

    Parameters
    ----------
    path : str
        The file.

    Returns
    -------
    ndarray of int
        1-D, not empty (their range is checked against the modulation by the caller).

    Raises
    ------
    KvaroError
        The file is no .npy of a non-empty 1-D integer array.
    OSError
        It cannot be read.
    """
    truth = _load_npy(path)
    if truth.ndim != 1 or truth.dtype.kind not in "iub" or truth.size == 0:
        raise KvaroError(
            f"{path}: the truth must be a non-empty 1-D array of symbol indices, "
            f"got {truth.dtype} of shape {truth.shape}"
        )
    return np.asarray(truth)
