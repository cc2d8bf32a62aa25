"""Measurements that outgrow one process, on Dask.

:func:`spectrum`, :func:`spectrogram` and :func:`detect` measure one large recording in parts on
the workers of a Dask cluster, each part read by the worker itself from the recording's path;
:func:`campaign` runs one measurement over many recordings and gathers one table of results.

Where the work runs:

- by default, on a local cluster of worker processes sized to the machine (``workers`` sets the
  count), started for the call and stopped after it: nothing to start beforehand;
- with ``scheduler="tcp://host:8786"``, on an existing ``distributed`` cluster, whose workers
  must be able to open the recording path;
- with ``client=``, on the cluster of an open :class:`distributed.Client` (see :func:`cluster`
  to keep one cluster for several calls).

The parts (each measurement's job, run by kvaro.measure._parts, which :func:`kvaro.measure.spectrum`
also runs on threads with ``workers=``) give the results of one pass over the whole recording:

- spectrum: runs of whole frames; the part traces merge as :meth:`kvaro.measure.SpectrumAccumulator.result`
  combines estimators (mean: frame-weighted, equal to one pass within float32 rounding; max and
  min hold: exact);
- spectrogram: runs of whole rows; each row's frames lie inside one part;
- detect: runs of whole correlation frames, each read with the samples its frames overlap into;
  the candidates of all parts are grouped into bursts in stream order, as one pass groups them,
  so no burst is lost or doubled at a part edge.

On one machine, ``kvaro.measure.spectrum(workers=)`` runs the same spectrum parts on threads,
with no cluster to start and nothing pickled; the threads share the interpreter lock between
their native calls, so processes pay off on all the cores of a large machine, across machines,
for campaigns, and always for detect and spectrogram, which hand the lock over at every frame.

The main guard: the local cluster that :func:`cluster` (and every function here without
``scheduler`` or ``client``) starts runs its workers in processes started by the method of
``distributed.worker.multiprocessing-method`` in the Dask configuration, "spawn" unless changed.
A spawned process (as one from "forkserver") first runs the calling script's module-level code
again, as ``__mp_main__``. A script must therefore keep such a call, and any costly or
side-effecting work, under ``if __name__ == "__main__":``. Without the guard each worker reaches
the call again while it starts, tries to start processes of its own, which multiprocessing
refuses; the workers die and the call fails with ``RuntimeError: Nanny failed to start``. Code
typed at the interpreter, in a notebook or run with ``python -c`` has no script to run again; a
run on a cluster started elsewhere (``scheduler=``, or ``client=`` of such a cluster) starts no
process; neither needs the guard. With the "fork" method nothing is run again either.

Everything here needs the ``distributed`` package: ``pip install "kvaro[dask]"``.
"""

from __future__ import annotations

import contextlib
import csv
import json
import os
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, TypeVar, Union

from . import io as kio
from . import measure
from .measure import _parts
from .measure._source import doc
from .measure.detect import SEARCH_DOC, DetectJob
from .measure.spectrogram import FRAMES_DOC, SpectrogramJob
from .measure.spectrum import WELCH_DOC, SpectrumJob

__all__ = ["cluster", "spectrum", "spectrogram", "detect", "campaign", "Campaign"]

_HINT = 'parallel measurement needs Dask: pip install "kvaro[dask]"'

PathLike = Union[str, "os.PathLike[str]"]
Opened = Union[PathLike, "kio.Recording"]
R = TypeVar("R")

#: Where a recording is and where it is measured, for every function here.
_RECORDING_DOC = """
recording : str, os.PathLike or kvaro.io.Recording
    The recording; the workers open it by its path, so they must see that path.
"""
_CLUSTER_DOC = """
format, rate, center : str, float, float, optional
    What :func:`kvaro.io.open` needs of a raw file: its sample format, sample rate (Hz) and
    centre frequency (Hz); for SigMF and WAV files, when given, they must agree with the file.
workers : int, optional
    Worker processes of the local cluster (default one per core).
scheduler : str, optional
    Address of a running ``distributed`` scheduler ("tcp://host:8786") to use instead.
client : distributed.Client, optional
    An open client whose cluster to use (see :func:`cluster`).
"""
_PARTS_DOC = """
parts : int, optional
    Parts to cut the recording into (default four per worker).
"""
_RAISES_DOC = """
ImportError
    Without the ``distributed`` package (``pip install "kvaro[dask]"``).
FileNotFoundError
    A recording that does not exist.
ValueError
    An argument out of its range, or a recording that cannot be read as asked
    (:class:`kvaro.errors.RecordingError`).
"""


# -- the cluster ------------------------------------------------------------------------------


def _distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise ImportError(_HINT) from None
    return distributed


@contextlib.contextmanager
def cluster(workers: int | None = None, scheduler: str | None = None) -> Iterator[Any]:
    """A :class:`distributed.Client` for a ``with`` block, to run several calls on one cluster.

    A script starting the local cluster needs the ``if __name__ == "__main__":`` guard (see the
    module's notes on the guard).

    Parameters
    ----------
    workers : int, optional
        Processes of a local cluster (default one per core), stopped when the block ends.
    scheduler : str, optional
        Address of a running scheduler to connect to instead.

    Yields
    ------
    distributed.Client

    Raises
    ------
    ImportError
        Without the ``distributed`` package.
    ValueError
        ``workers`` < 1.
    """
    dist = _distributed()
    if scheduler is not None:
        client = dist.Client(scheduler)
        try:
            yield client
        finally:
            client.close()
        return
    n = (os.cpu_count() or 1) if workers is None else int(workers)
    if n < 1:
        raise ValueError(f"workers must be >= 1, got {workers}")
    # Dask's default trim threshold for the workers' heap turns off glibc's adaptive mapping, so
    # every chunk-sized buffer is mapped and faulted in anew: measuring runs about 1.6x slower.
    import dask

    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", default={}) or {})
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        lc = dist.LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None)
    with lc, dist.Client(lc) as client:
        yield client


@contextlib.contextmanager
def _client(client: Any, workers: int | None, scheduler: str | None) -> Iterator[Any]:
    if client is not None:
        yield client
    else:
        with cluster(workers, scheduler) as c:
            yield c


def _worker_count(client: Any) -> int:
    return max(1, len(client.scheduler_info().get("workers", {})))


# -- recordings on the workers ----------------------------------------------------------------


@dataclass(frozen=True)
class _Where:
    """How a worker opens the recording: path and the arguments a raw file needs."""

    path: str
    format: str | None
    rate: float | None
    center: float | None

    def open(self) -> kio.Recording:
        return kio.open(self.path, self.format, self.rate, self.center)

    def shared(self) -> kio.Recording:
        """The recording opened once per worker process for all the parts it measures (opening
        checks the metadata, which costs more than measuring a part); reopened when the file
        changed."""
        st = os.stat(self.path)
        key = (self, st.st_mtime_ns, st.st_size)
        rec = _SHARED.get(key)
        if rec is None:
            for old in _SHARED.values():
                old.close()
            _SHARED.clear()
            rec = _SHARED[key] = self.open()
        return rec


_SHARED: dict[tuple[_Where, int, int], kio.Recording] = {}


def _where(
    recording: Opened, format: str | None, rate: float | None, center: float | None
) -> tuple[_Where, int, float, float | None]:
    """Where a recording lives, its length, rate and centre. A Recording gives its own path
    and format; a path is opened here once to read its length."""
    if isinstance(recording, kio.Recording):
        where = _Where(os.path.abspath(recording.path), recording.format, recording.rate, recording.center)
        return where, recording.num_samples, float(recording.rate), recording.center
    where = _Where(os.path.abspath(os.fspath(recording)), format, rate, center)
    with where.open() as rec:
        return where, rec.num_samples, float(rec.rate), rec.center


def _part(job: _parts.Job[Any], where: _Where, span: _parts.Span) -> Any:
    return job.part(where.shared(), span)


def _measured(
    job: _parts.Job[R],
    where: _Where,
    parts: int | None,
    client: Any,
    workers: int | None,
    scheduler: str | None,
) -> R:
    """``job`` in ``parts`` parts (default a few per worker), one task each, merged here."""
    with _client(client, workers, scheduler) as c:
        spans = job.spans(parts or _parts.PARTS_PER_WORKER * _worker_count(c))
        n = len(spans)
        return job.merge(c.gather(c.map(_part, [job] * n, [where] * n, spans, pure=False)))


# -- spectrum, spectrogram, detect --------------------------------------------------------------


@doc(recording=_RECORDING_DOC, welch=WELCH_DOC, cluster=_CLUSTER_DOC, parts=_PARTS_DOC, raises=_RAISES_DOC)
def spectrum(
    recording: Opened,
    nfft: int = 4096,
    window: str = "hann",
    overlap: float = 0.5,
    average: str = "mean",
    full_scale: float = 1.0,
    beta: float = 8.0,
    *,
    format: str | None = None,
    rate: float | None = None,
    center: float | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Any = None,
    parts: int | None = None,
) -> measure.Spectrum:
    """:func:`kvaro.measure.spectrum` of one recording, measured in runs of whole frames on a Dask
    cluster. A script that uses the default local cluster keeps its work under
    ``if __name__ == "__main__":`` (see the module's notes on the guard).

    Parameters
    ----------
    {recording}
    {welch}
    {cluster}
    {parts}

    Returns
    -------
    kvaro.measure.Spectrum
        That of one pass (mean: within float32 rounding; max and min hold: exactly).

    Raises
    ------
    {raises}
    """
    where, total, rate_, center_ = _where(recording, format, rate, center)
    args: dict[str, Any] = dict(
        nfft=nfft,
        window=window,
        overlap=overlap,
        average=average,
        rate=rate_,
        center=center_,
        full_scale=full_scale,
        beta=beta,
    )
    return _measured(SpectrumJob(args, total), where, parts, client, workers, scheduler)


@doc(recording=_RECORDING_DOC, frames=FRAMES_DOC, cluster=_CLUSTER_DOC, parts=_PARTS_DOC, raises=_RAISES_DOC)
def spectrogram(
    recording: Opened,
    nfft: int = 1024,
    hop: int | None = None,
    window: str = "hann",
    max_rows: int = 512,
    full_scale: float = 1.0,
    beta: float = 8.0,
    *,
    format: str | None = None,
    rate: float | None = None,
    center: float | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Any = None,
    parts: int | None = None,
) -> measure.Spectrogram:
    """:func:`kvaro.measure.spectrogram` of one recording, measured in runs of whole rows on a
    Dask cluster. The rows hold the frames one pass puts in them; their levels agree with one
    pass within float32 rounding (the frames of a row are summed in one run here, in pairs of
    rows there). The ``if __name__ == "__main__":`` guard applies as for :func:`spectrum`.

    Parameters
    ----------
    {recording}
    {frames}
    {cluster}
    {parts}

    Returns
    -------
    kvaro.measure.Spectrogram

    Raises
    ------
    {raises}
    """
    where, total, rate_, center_ = _where(recording, format, rate, center)
    args: dict[str, Any] = dict(
        nfft=nfft,
        hop=hop,
        window=window,
        max_rows=max_rows,
        rate=rate_,
        center=center_,
        full_scale=full_scale,
        beta=beta,
    )
    return _measured(SpectrogramJob(args, total), where, parts, client, workers, scheduler)


@doc(recording=_RECORDING_DOC, search=SEARCH_DOC, cluster=_CLUSTER_DOC, parts=_PARTS_DOC, raises=_RAISES_DOC)
def detect(
    recording: Opened,
    reference: Any,
    threshold: float,
    dwell: int = 1,
    noise: str = "mean",
    frame: int | None = None,
    period: int | None = None,
    noise_lo: int = 0,
    noise_hi: int | None = None,
    *,
    format: str | None = None,
    rate: float | None = None,
    center: float | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Any = None,
    parts: int | None = None,
) -> measure.DetectResult:
    """:func:`kvaro.measure.detect` of one recording in runs of whole correlation frames on a
    Dask cluster; the detections are those of one pass, sample for sample. The
    ``if __name__ == "__main__":`` guard applies as for :func:`spectrum`.

    Parameters
    ----------
    {recording}
    {search}
    {cluster}
    {parts}

    Returns
    -------
    kvaro.measure.DetectResult

    Raises
    ------
    {raises}
    """
    where, total, rate_, _ = _where(recording, format, rate, center)
    args: dict[str, Any] = dict(
        reference=measure.as_samples(reference, "reference"),
        threshold=threshold,
        dwell=dwell,
        noise=noise,
        rate=rate_,
        frame=frame,
        period=period,
        noise_lo=noise_lo,
        noise_hi=noise_hi,
    )
    return _measured(DetectJob(args, total), where, parts, client, workers, scheduler)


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


def _campaign_row(kind: str, where: _Where, kwargs: dict[str, Any]) -> dict[str, Any]:
    with where.open() as rec:
        result = _MEASUREMENTS[kind](rec, **kwargs)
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
        """Write the table as CSV: one header line, empty cells for missing values.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        """
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=self.columns)
            w.writeheader()
            for r in self.rows:
                w.writerow({k: ("" if v is None else v) for k, v in r.items()})

    def to_json(self, path: PathLike) -> None:
        """Write :meth:`to_dict` as JSON.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        """
        with open(path, "w") as f:
            json.dump(self.to_dict(), f, indent=1, allow_nan=False, default=str)


@doc(cluster=_CLUSTER_DOC, raises=_RAISES_DOC)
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
            wheres.append(_Where(os.path.abspath(r.path), r.format, r.rate, r.center))
        else:
            path = os.path.abspath(os.fspath(r))
            if not os.path.exists(path):
                raise FileNotFoundError(f"{path}: no such recording")
            wheres.append(_Where(path, format, rate, center))
    with _client(client, workers, scheduler) as c:
        rows = c.gather(c.map(_campaign_row, [measurement] * len(wheres), wheres, [kwargs] * len(wheres), pure=False))
    return Campaign(measurement, list(rows))
