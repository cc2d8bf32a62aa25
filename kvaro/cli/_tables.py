"""The tables ``--csv`` writes for detect, ber, agc and spectrogram, built from the result each
command writes as JSON, so that the CSV holds the JSON's numbers under the JSON's names."""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

Table = tuple[list[dict[str, Any]], list[str]]

DETECTION_COLUMNS = ["sample", "time_s", "stat", "peak", "noise"]
RATE_COLUMNS = ["rate", "p_hat", "lo", "hi", "conf", "errors", "count", "estimator", "theory"]
GAIN_COLUMNS = ["sample", "time_s", "gain_db", "level_db"]
ROW_COLUMNS = ["time_s", "frames", "noise_floor_dbfs", "peak_freq_hz", "peak_level_dbfs", "power_dbfs"]

#: The error rates a BER result may hold, in the order of the table.
RATES = ("ser", "ber", "fer", "sync_miss")


def per_capture(table: Callable[[dict[str, Any]], Table], result: dict[str, Any]) -> Table:
    """``table`` of a result measured capture by capture (``captures``, one result each): every
    capture's rows, its ``capture`` index first; a single result's own table.

    Parameters
    ----------
    table : callable
        One result -> its rows and columns.
    result : dict
        The command's JSON result.

    Returns
    -------
    rows, columns
    """
    if "captures" not in result:
        return table(result)
    rows: list[dict[str, Any]] = []
    columns = ["capture"]
    for entry in result["captures"]:
        some, names = table(entry)
        rows += [{"capture": entry["capture"]} | r for r in some]
        columns += [n for n in names if n not in columns]
    return rows, columns


def detections(result: dict[str, Any]) -> Table:
    """``kvaro detect``: one row per detection.

    Parameters
    ----------
    result : dict
        The command's JSON result.

    Returns
    -------
    rows, columns
    """
    return [{k: d[k] for k in DETECTION_COLUMNS} for d in result["detections"]], DETECTION_COLUMNS


def rates(result: dict[str, Any]) -> Table:
    """``kvaro ber``: one row per error rate the result has (SER, BER, FER, sync misses), named
    in the ``rate`` column.

    Parameters
    ----------
    result : dict
        The command's JSON result.

    Returns
    -------
    rows, columns
    """
    rows = []
    for name in RATES:
        r = result.get(name)
        if isinstance(r, dict):
            rows.append({"rate": name} | {k: r.get(k) for k in RATE_COLUMNS[1:]})
    return rows, RATE_COLUMNS


def gains(result: dict[str, Any]) -> Table:
    """``kvaro agc``: one row per reported loop update.

    Parameters
    ----------
    result : dict
        The command's JSON result.

    Returns
    -------
    rows, columns
    """
    columns: Sequence[Any] = [result[k] for k in GAIN_COLUMNS]
    return [dict(zip(GAIN_COLUMNS, values, strict=True)) for values in zip(*columns, strict=True)], GAIN_COLUMNS


def spectrogram_rows(result: dict[str, Any]) -> Table:
    """``kvaro spectrogram``: one row per spectrogram row (not per bin, which would be rows x
    nfft lines): its time, frames, noise floor (median level), highest bin and total power.

    Parameters
    ----------
    result : dict
        The command's JSON result.

    Returns
    -------
    rows, columns
    """
    levels = np.asarray(result["level_dbfs"], np.float64).reshape(len(result["time_s"]), -1)
    freqs = np.asarray(result["freq_hz"], np.float64)
    nfft = levels.shape[1] if levels.size else 0
    # A row's levels per bin integrate to its power over the window's noise bandwidth in bins.
    enbw_bins = result["rbw_hz"] * nfft / result["rate_hz"]
    rows = []
    for t, frames, row in zip(result["time_s"], result["frames"], levels, strict=True):
        k = int(np.argmax(row))
        total = math.fsum((10.0 ** (row / 10.0)).tolist()) / enbw_bins
        rows.append(
            {
                "time_s": t,
                "frames": frames,
                "noise_floor_dbfs": float(np.median(row)),
                "peak_freq_hz": float(freqs[k]),
                "peak_level_dbfs": float(row[k]),
                "power_dbfs": 10.0 * math.log10(total) if total > 0 else None,
            }
        )
    return rows, ROW_COLUMNS
