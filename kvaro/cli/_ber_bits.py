"""``kvaro ber --bits FILE``: bits already sliced, scored against a PRBS or an array of bits."""

from __future__ import annotations

import argparse
import math
import os
from dataclasses import asdict
from typing import TYPE_CHECKING, Any

import numpy as np

from kvaro.errors import KvaroError, UsageError

from ._ber_lines import claim_lines, no_sync, rate_line, sync_line
from ._inputs import load_truth
from ._output import Context, Outcome
from ._tables import rates

if TYPE_CHECKING:
    from .ber import BerSettings


def read_bits(path: str, packed: bool) -> np.ndarray:
    """Sliced bits from a file: raw bytes or a .npy, one bit a byte (or 8 with ``packed``).

    Parameters
    ----------
    path : str
        The file.
    packed : bool
        Bytes of 8 bits, the first the most significant.

    Returns
    -------
    ndarray of uint8
        The bits, each 0 or 1 (memory-mapped where the file allows).

    Raises
    ------
    KvaroError
        An empty file, a .npy that is not 1-D integers, or a byte other than 0 and 1.
    OSError
        The file cannot be read.
    """
    if path.endswith(".npy"):
        try:
            raw = np.load(path, mmap_mode="r", allow_pickle=False)
        except ValueError as e:
            raise KvaroError(f"{path}: not a readable .npy file ({e})") from None
        if raw.ndim != 1 or raw.dtype.kind not in "iub":
            raise KvaroError(f"{path}: bits must be a 1-D array of integers, got {raw.dtype} of shape {raw.shape}")
    else:
        raw = np.memmap(path, np.uint8, "r") if os.path.getsize(path) else np.zeros(0, np.uint8)
    if raw.size == 0:
        raise KvaroError(f"{path}: no bits in it")
    if packed:
        return np.unpackbits(np.asarray(raw, np.uint8))
    top = int(np.max(raw))
    if top > 1 or int(np.min(raw)) < 0:
        raise KvaroError(
            f"{path}: holds a byte of {top}, not a bit; for 8 bits a byte (first the most significant) pass --packed"
        )
    return np.asarray(raw)


def sliced_bits(args: argparse.Namespace, ctx: Context, s: BerSettings) -> Outcome:
    """``kvaro ber --bits FILE``: bits already sliced, scored as BPSK symbols (bit b is the point
    of index b).

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.
    s : BerSettings
        The settings.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.BerResult.to_dict`, ``claim`` added; no recording.

    Raises
    ------
    KvaroError
        Unreadable bits, or the truth not found in them.
    """
    from kvaro import measure

    assert s.bits is not None
    bits = read_bits(s.bits, s.packed)
    pattern = s.pattern if s.pattern is not None else load_truth(args.truth)
    where: dict[str, Any] = {"t0": s.marker[0], "n_marker": s.marker[1]} if s.marker != (0, 0) else {}
    try:
        acc = measure.BerAccumulator(pattern, "bpsk", s.target_errors, s.conf, stop=True, **where)
    except ValueError as e:
        raise UsageError(f"{e}; name a marker of 8 or more bits inside the truth with --marker T0:N") from None
    step = int(args.chunk)
    for i in range(0, bits.shape[0], step):
        acc.push((1.0 - 2.0 * np.asarray(bits[i : i + step], np.float32)).astype(np.complex64))
        if acc.done:
            break
    r = acc.result()
    d = r.to_dict()
    if not r.aligned:
        raise no_sync(s.bits, acc, r, s)
    # Hard bits carry no Es/N0, so no theory either.
    d.update(esn0_db=None, ser_theory=None, ber_theory=None, implementation_loss_db=None)
    d["ser"]["theory"] = d["ber"]["theory"] = None
    pct = f"{100 * s.conf:g}%"
    inverted = "; the bits are inverted" if abs(r.phase) > math.pi / 2 else ""
    lines = [
        f"{s.bits}: {sync_line(r, 'bits')}{inverted}{'' if r.enough else '; fewer errors than --target-errors'}",
        rate_line("ber", d["ber"], "bits", pct),
    ]
    lines += claim_lines(s, d, r)
    return Outcome("ber", asdict(s), d, lines, None, [], [], *rates(d))
