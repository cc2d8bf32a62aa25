"""One measurement over many recordings, one task per recording: :func:`campaign`."""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from .. import io as kio
from .. import measure
from ..measure import _parts
from ..measure._source import doc
from ._cluster import CLUSTER_DOC, RAISES_DOC, Opened, PathLike, Where, client_for, where_recording

# -- campaigns --------------------------------------------------------------------------------


def _summary(kind: str, result: Any) -> dict[str, Any]:
    """The scalar columns of one recording's row."""
    if kind == "spectrum":
        peaks = result.peaks(1)
        return {
            "frames": result.frames,
            "noise_floor_dbfs": result.noise_floor_db if result.frames else None,
            "peak_freq_hz": peaks[0][0] if peaks else None,
            "peak_level_dbfs": peaks[0][1] if peaks else None,
            "rbw_hz": result.rbw,
        }
    if kind == "detect":
        d = result.detections
        return {
            "detections": len(d),
            "first_time_s": d[0].time if d else None,
            "max_stat": max((x.stat for x in d), default=None),
        }
    if kind == "spectrogram":
        return {"rows": int(result.db.shape[0]), "frames_per_row": result.frames_per_row}
    return {k: v for k, v in result.to_dict().items() if isinstance(v, (int, float, str, bool)) or v is None}


_MEASUREMENTS: dict[str, Callable[..., Any]] = {
    "spectrum": measure.spectrum,
    "spectrogram": measure.spectrogram,
    "detect": measure.detect,
    "ber": measure.ber,
    "agc": measure.agc,
}


def _campaign_row(kind: str, where: Where, kwargs: dict[str, Any]) -> dict[str, Any]:
    where.check()  # still the file the campaign was given, and after the measurement too
    with where.open() as rec:
        result = _MEASUREMENTS[kind](rec, **kwargs)
        where.check()
        row: dict[str, Any] = {
            "recording": rec.name,
            "path": where.path,
            "samples": rec.num_samples,
            "rate_hz": rec.rate,
        }
    row.update(_summary(kind, result))
    return row


@dataclass
class Campaign:
    """One measurement over many recordings: one row per recording, in the order given.

    Attributes
    ----------
    measurement : str
        What was measured ("spectrum", "spectrogram", "detect", "ber", "agc").
    rows : list of dict
        Per recording: ``recording``, ``path``, ``samples``, ``rate_hz`` and the
        measurement's scalar results.
    """

    measurement: str
    rows: list[dict[str, Any]] = field(default_factory=list)

    @property
    def columns(self) -> list[str]:
        """Every key of the rows, in the order they first appear."""
        seen: dict[str, None] = {}
        for r in self.rows:
            seen.update(dict.fromkeys(r))
        return list(seen)

    def to_dict(self) -> dict[str, Any]:
        """The table as JSON-ready values.

        Returns
        -------
        dict
            ``measurement``, ``columns`` and ``rows``.
        """
        return {"measurement": self.measurement, "columns": self.columns, "rows": self.rows}

    def to_csv(self, path: PathLike) -> None:
        """Write the table as CSV by kvaro's CSV policy: one header line, empty cells for missing
        or non-finite values.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        """
        from kvaro._csv import csv_text

        with open(path, "w", newline="") as f:
            f.write(csv_text(self.rows, self.columns))

    def to_json(self, path: PathLike) -> None:
        """Write :meth:`to_dict` as JSON.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        """
        with open(path, "w") as f:
            json.dump(self.to_dict(), f, indent=1, allow_nan=False, default=str)


@doc(cluster=CLUSTER_DOC, raises=RAISES_DOC)
def campaign(
    recordings: Sequence[Opened],
    measurement: str = "spectrum",
    *,
    format: str | None = None,
    rate: float | None = None,
    center: float | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Any = None,
    **kwargs: Any,
) -> Campaign:
    """Runs ``kvaro.measure.<measurement>(recording, **kwargs)`` on every recording, one task
    per recording on a Dask cluster, and returns the table of their summaries. The
    ``if __name__ == "__main__":`` guard applies as for :func:`spectrum`.

    Parameters
    ----------
    recordings : sequence of str, os.PathLike or kvaro.io.Recording
        The recordings; the workers open them by their paths.
    measurement : {"spectrum", "spectrogram", "detect", "ber", "agc"}
        The :mod:`kvaro.measure` function to run on each.
    {cluster}
    **kwargs
        The measurement's own arguments, the same for every recording.

    Returns
    -------
    Campaign

    Raises
    ------
    {raises}
    """
    if measurement not in _MEASUREMENTS:
        raise ValueError(f"measurement must be one of {', '.join(sorted(_MEASUREMENTS))}, got {measurement!r}")
    wheres = []
    for r in recordings:
        if isinstance(r, kio.Recording):
            wheres.append(where_recording(r))
        else:
            path = os.path.abspath(os.fspath(r))
            if not os.path.exists(path):
                raise FileNotFoundError(f"{path}: no such recording")
            wheres.append(Where(path, format, rate, center, _parts.identity_at(path)))
    with client_for(client, workers, scheduler) as c:
        rows = c.gather(c.map(_campaign_row, [measurement] * len(wheres), wheres, [kwargs] * len(wheres), pure=False))
    return Campaign(measurement, list(rows))
