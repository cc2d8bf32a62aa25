"""A spectrum summary as one table (``kvaro psd --csv``): a row per peak, band, channel,
adjacent channel, tone and harmonic, the row's kind in its first column."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._spectrum_result import SpectrumSummary

#: The table's columns, named as the JSON keys they hold (a row leaves the others empty).
COLUMNS = [
    "kind",
    "freq_hz",
    "low_hz",
    "high_hz",
    "bw_hz",
    "offset_hz",
    "level_dbfs",
    "power_dbfs",
    "noise_dbfs",
    "snr_db",
    "snr_per_bin_db",
    "snr_db_hz",
    "prominence_db",
    "dbc",
    "sfdr_dbc",
    "thd_dbc",
    "sinad_db",
    "order",
    "masked_by",
]

#: The columns an absolute reference adds.
DBM_COLUMNS = ["level_dbm", "power_dbm", "noise_dbm"]


def _dbm(row: dict[str, Any], offset: float | None) -> dict[str, Any]:
    if offset is not None:
        for key in ("level", "power", "noise"):
            v = row.get(f"{key}_dbfs")
            if v is not None:
                row[f"{key}_dbm"] = v + offset
    return row


def summary_rows(s: SpectrumSummary) -> tuple[list[dict[str, Any]], list[str]]:
    """The rows and the columns of :meth:`SpectrumSummary.rows`.

    Parameters
    ----------
    s : SpectrumSummary
        The summary.

    Returns
    -------
    rows : list of dict
    columns : list of str
    """
    off = s.dbm_offset_db
    rows: list[dict[str, Any]] = []
    for p in s.peaks:
        keep = ("freq_hz", "level_dbfs", "snr_per_bin_db", "snr_db_hz", "prominence_db")
        rows.append({"kind": "peak"} | {k: p[k] for k in keep})
    for b in s.bands:
        rows.append(
            {"kind": "band", "low_hz": b.low_hz, "high_hz": b.high_hz, "bw_hz": b.bw_hz}
            | {"power_dbfs": b.power_dbfs, "noise_dbfs": b.noise_dbfs, "snr_db": b.snr_db}
        )
    for c in s.channels:
        half = c.bw_hz / 2
        edges = {"low_hz": c.center_hz - half, "high_hz": c.center_hz + half, "bw_hz": c.bw_hz}
        rows.append({"kind": "channel", "freq_hz": c.center_hz} | edges | {"power_dbfs": c.power_dbfs})
        for a in c.adjacent:
            for sign, power, dbc in ((-1, a.lower_dbfs, a.lower_dbc), (1, a.upper_dbfs, a.upper_dbc)):
                f = c.center_hz + sign * a.offset_hz
                rows.append(
                    {"kind": "adjacent", "freq_hz": f, "low_hz": f - half, "high_hz": f + half, "bw_hz": c.bw_hz}
                    | {"offset_hz": sign * a.offset_hz, "power_dbfs": power, "dbc": dbc}
                )
    t = s.tone
    if t is not None:
        rows.append(
            {"kind": "tone", "freq_hz": t.freq_hz, "level_dbfs": t.level_dbfs, "noise_dbfs": t.noise_dbfs}
            | {"snr_db": t.snr_db, "sinad_db": t.sinad_db, "sfdr_dbc": t.sfdr_dbc, "thd_dbc": t.thd_dbc}
        )
        for h in t.harmonics:
            rows.append(
                {"kind": "harmonic", "freq_hz": h.freq_hz, "dbc": h.level_dbc, "order": h.order}
                | {"masked_by": h.masked_by}
            )
    return [_dbm(r, off) for r in rows], COLUMNS + (DBM_COLUMNS if off is not None else [])
