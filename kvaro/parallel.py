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

The parts are cut so that the results are those of one pass over the whole recording:

- spectrum: runs of whole frames; the part traces merge as :meth:`kvaro.measure.SpectrumAccumulator.result`
  combines estimators (mean: frame-weighted, equal to one pass within float32 rounding; max and
  min hold: exact);
- spectrogram: runs of whole rows; each row's frames lie inside one part;
- detect: runs of whole correlation frames, each read with the samples its frames overlap into;
  the candidates of all parts are grouped into bursts in stream order, as one pass groups them,
  so no burst is lost or doubled at a part edge.

Everything here needs the ``distributed`` package: ``pip install "kvaro[dask]"``.
"""
from __future__ import annotations

import contextlib
import csv
import json
import math
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import io as kio
from . import measure

__all__ = ["cluster", "spectrum", "spectrogram", "detect", "campaign", "Campaign"]

_HINT = 'parallel measurement needs Dask: pip install "kvaro[dask]"'

PathLike = Union[str, "os.PathLike[str]"]
Opened = Union[PathLike, "kio.Recording"]


# -- the cluster ------------------------------------------------------------------------------

def _distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise ImportError(_HINT) from None
    return distributed


@contextlib.contextmanager
def cluster(workers: Optional[int] = None, scheduler: Optional[str] = None) -> Iterator[Any]:
    """A :class:`distributed.Client`: on the cluster at ``scheduler``, or on a local cluster of
    ``workers`` processes (default: one per core) that is stopped when the block ends."""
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
def _client(client: Any, workers: Optional[int], scheduler: Optional[str]) -> Iterator[Any]:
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
    format: Optional[str]
    rate: Optional[float]
    center: Optional[float]

    def open(self) -> "kio.Recording":
        return kio.open(self.path, self.format, self.rate, self.center)

    def shared(self) -> "kio.Recording":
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


_SHARED: Dict[Tuple[_Where, int, int], "kio.Recording"] = {}


def _where(recording: Opened, format: Optional[str], rate: Optional[float], center: Optional[float]) -> Tuple[_Where, int, float, Optional[float]]:
    """Where a recording lives, its length, rate and centre. A Recording gives its own path
    and format; a path is opened here once to read its length."""
    if isinstance(recording, kio.Recording):
        where = _Where(os.path.abspath(recording.path), recording.format, recording.rate, recording.center)
        return where, recording.num_samples, float(recording.rate), recording.center
    where = _Where(os.path.abspath(os.fspath(recording)), format, rate, center)
    with where.open() as rec:
        return where, rec.num_samples, float(rec.rate), rec.center


def _read(rec: "kio.Recording", start: int, stop: int) -> Iterator[np.ndarray]:
    for _, x in rec.chunks(measure.CHUNK, start, stop):
        yield measure.as_samples(x)


def _runs(count: int, parts: int) -> List[Tuple[int, int]]:
    """[begin, end) of `parts` nearly equal runs over `count` items (fewer when count is small)."""
    parts = max(1, min(parts, count))
    edges = [p * count // parts for p in range(parts + 1)]
    return [(edges[p], edges[p + 1]) for p in range(parts)]


# -- spectrum ---------------------------------------------------------------------------------

def _spectrum_part(where: _Where, args: Dict[str, Any], span: Tuple[int, int]) -> Tuple[List[Tuple[int, np.ndarray]], int]:
    acc = measure.SpectrumAccumulator(**args)
    for x in _read(where.shared(), *span):
        acc.push(x)
    return acc.partials(), acc.samples_seen


def spectrum(recording: Opened, nfft: int = 4096, window: str = "hann", overlap: float = 0.5,
             average: str = "mean", full_scale: float = 1.0, beta: float = 8.0, *, format: Optional[str] = None,
             rate: Optional[float] = None, center: Optional[float] = None, workers: Optional[int] = None,
             scheduler: Optional[str] = None, client: Any = None, parts: Optional[int] = None) -> "measure.Spectrum":
    """:func:`kvaro.measure.spectrum` of one recording, measured in ``parts`` runs of whole frames
    (default four per worker) on a Dask cluster. ``format``, ``rate`` and ``center`` are what
    :func:`kvaro.io.open` needs for a raw file."""
    where, total, rate_, center_ = _where(recording, format, rate, center)
    args: Dict[str, Any] = dict(nfft=nfft, window=window, overlap=overlap, average=average, rate=rate_,
                                center=center_, full_scale=full_scale, beta=beta)
    acc = measure.SpectrumAccumulator(**args)  # checks the arguments before any work starts
    frames = (total - acc.nfft) // acc.hop + 1 if total >= acc.nfft else 0
    with _client(client, workers, scheduler) as c:
        runs = _runs(frames, parts or 4 * _worker_count(c)) if frames else []
        spans = [(b * acc.hop, (e - 1) * acc.hop + acc.nfft) for b, e in runs]
        results = c.gather(c.map(_spectrum_part, [where] * len(spans), [args] * len(spans), spans, pure=False))
    extra = [p for ps, _ in results for p in ps]
    return acc.result(extra, total)


# -- spectrogram ------------------------------------------------------------------------------

def _spectrogram_part(where: _Where, args: Dict[str, Any], span: Tuple[int, int], per_row: int) -> Tuple[List[np.ndarray], List[int]]:
    acc = measure.SpectrogramAccumulator(**dict(args, max_rows=1 << 62))
    acc.frames_per_row = per_row
    for x in _read(where.shared(), *span):
        acc.push(x)
    rows, counts = list(acc._rows), [per_row] * len(acc._rows)
    if acc._count:
        rows.append(acc._sum)
        counts.append(acc._count)
    return rows, counts


def spectrogram(recording: Opened, nfft: int = 1024, hop: Optional[int] = None, window: str = "hann",
                max_rows: int = 512, full_scale: float = 1.0, beta: float = 8.0, *, format: Optional[str] = None,
                rate: Optional[float] = None, center: Optional[float] = None, workers: Optional[int] = None,
                scheduler: Optional[str] = None, client: Any = None, parts: Optional[int] = None) -> "measure.Spectrogram":
    """:func:`kvaro.measure.spectrogram` of one recording, measured in runs of whole rows on a
    Dask cluster. The rows hold the frames one pass puts in them; their levels agree with one
    pass within float32 rounding (the frames of a row are summed in one run here, in pairs of
    rows there)."""
    where, total, rate_, center_ = _where(recording, format, rate, center)
    args: Dict[str, Any] = dict(nfft=nfft, hop=hop, window=window, rate=rate_, center=center_,
                                full_scale=full_scale, beta=beta)
    acc = measure.SpectrogramAccumulator(**dict(args, max_rows=max_rows))
    frames = (total - acc.nfft) // acc.hop + 1 if total >= acc.nfft else 0
    per_row = _one_pass_row_length(frames, acc.max_rows)
    rows_total = -(-frames // per_row) if frames else 0
    with _client(client, workers, scheduler) as c:
        runs = _runs(rows_total, parts or 4 * _worker_count(c)) if rows_total else []
        spans = []
        for b, e in runs:
            first, last = b * per_row, min(e * per_row, frames) - 1
            spans.append((first * acc.hop, last * acc.hop + acc.nfft))
        results = c.gather(c.map(_spectrogram_part, [where] * len(spans), [args] * len(spans), spans,
                                 [per_row] * len(spans), pure=False))
    rows = [r for rs, _ in results for r in rs]
    counts = [n for _, ns in results for n in ns]
    acc.frames_per_row, acc.frames, acc.samples_seen = per_row, frames, total
    acc._rows = rows[:-1] if rows and counts[-1] < per_row else rows
    acc._sum, acc._count = (rows[-1], counts[-1]) if rows and counts[-1] < per_row else (np.zeros(acc.nfft), 0)
    return acc.result()


def _one_pass_row_length(frames: int, max_rows: int) -> int:
    """The frames per row of one pass over `frames` frames (found by replaying its rule)."""
    per_row, rows, count = 1, 0, 0
    # Rows complete every per_row frames; reaching max_rows full rows halves their number.
    done = 0
    while done < frames:
        step = min(per_row - count, frames - done)
        done += step
        count += step
        if count == per_row:
            rows += 1
            count = 0
            if rows >= max_rows:
                count = per_row if rows % 2 else 0
                rows //= 2
                per_row *= 2
    return per_row


# -- detect -----------------------------------------------------------------------------------

class _Candidates(measure.DetectAccumulator):
    """A DetectAccumulator that keeps every passing lag instead of grouping them, for grouping
    across parts afterwards."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.candidates: List[Tuple[int, float, float, float]] = []

    def _group(self, candidates: Sequence[Tuple[int, float, float, float]], pending: Optional[List[Any]],
               out: List["measure.Detection"]) -> Optional[List[Any]]:
        self.candidates.extend(candidates)
        return None


def _detect_part(where: _Where, args: Dict[str, Any], span: Tuple[int, int], last: bool) -> Tuple[List[Tuple[int, float, float, float]], List[int], List[float]]:
    acc = _Candidates(**args)
    for x in _read(where.shared(), *span):
        acc.push(x)
    if last:
        r = acc.result()  # also the frame that ends with the data
        starts, stats = r.frame_starts.tolist(), r.frame_stat.tolist()
    else:
        starts, stats = list(acc._starts), list(acc._stats)
    at = span[0]
    return [(at + p, s, k, n) for p, s, k, n in acc.candidates], [at + s for s in starts], stats


def detect(recording: Opened, reference: Any, threshold: float, dwell: int = 1, noise: str = "mean",
           frame: Optional[int] = None, period: Optional[int] = None, noise_lo: int = 0,
           noise_hi: Optional[int] = None, *, format: Optional[str] = None, rate: Optional[float] = None,
           center: Optional[float] = None, workers: Optional[int] = None, scheduler: Optional[str] = None,
           client: Any = None, parts: Optional[int] = None) -> "measure.DetectResult":
    """:func:`kvaro.measure.detect` of one recording in runs of whole correlation frames on a
    Dask cluster; the detections are those of one pass, sample for sample."""
    where, total, rate_, _ = _where(recording, format, rate, center)
    args: Dict[str, Any] = dict(reference=measure.as_samples(reference, "reference"), threshold=threshold,
                                dwell=dwell, noise=noise, rate=rate_, frame=frame, period=period,
                                noise_lo=noise_lo, noise_hi=noise_hi)
    acc = measure.DetectAccumulator(**args)
    frames = (total - acc.frame) // acc.hop + 1 if total >= acc.frame else 0
    with _client(client, workers, scheduler) as c:
        runs = _runs(frames, parts or 4 * _worker_count(c)) if frames else [(0, 0)]
        spans = [(b * acc.hop, (e - 1) * acc.hop + acc.frame) for b, e in runs[:-1]]
        spans.append((runs[-1][0] * acc.hop, total))
        last = [False] * (len(spans) - 1) + [True]
        results = c.gather(c.map(_detect_part, [where] * len(spans), [args] * len(spans), spans, last, pure=False))
    found: List[measure.Detection] = []
    pending = acc._group([cand for cands, _, _ in results for cand in cands], None, found)
    if pending is not None:
        found.append(acc._detection(pending))
    starts = [s for _, ss, _ in results for s in ss]
    stats = [s for _, _, ss in results for s in ss]
    return measure.DetectResult(detections=found, threshold=acc.threshold, rate=acc.rate, frame=acc.frame, hop=acc.hop,
                                frame_starts=np.array(starts, np.int64), frame_stat=np.array(stats, np.float32),
                                samples_seen=total)


# -- campaigns --------------------------------------------------------------------------------

def _summary(kind: str, result: Any) -> Dict[str, Any]:
    """The scalar columns of one recording's row."""
    if kind == "spectrum":
        peaks = result.peaks(1)
        return {"frames": result.frames, "noise_floor_dbfs": result.noise_floor_db if result.frames else None,
                "peak_freq_hz": peaks[0][0] if peaks else None, "peak_level_dbfs": peaks[0][1] if peaks else None,
                "rbw_hz": result.rbw}
    if kind == "detect":
        d = result.detections
        return {"detections": len(d), "first_time_s": d[0].time if d else None,
                "max_stat": max((x.stat for x in d), default=None)}
    if kind == "spectrogram":
        return {"rows": int(result.db.shape[0]), "frames_per_row": result.frames_per_row}
    return {k: v for k, v in result.to_dict().items() if isinstance(v, (int, float, str, bool)) or v is None}


_MEASUREMENTS: Dict[str, Callable[..., Any]] = {
    "spectrum": measure.spectrum, "spectrogram": measure.spectrogram, "detect": measure.detect,
    "ber": measure.ber, "agc": measure.agc,
}


def _campaign_row(kind: str, where: _Where, kwargs: Dict[str, Any]) -> Dict[str, Any]:
    with where.open() as rec:
        result = _MEASUREMENTS[kind](rec, **kwargs)
        row: Dict[str, Any] = {"recording": rec.name, "path": where.path, "samples": rec.num_samples,
                               "rate_hz": rec.rate}
    row.update(_summary(kind, result))
    return row


@dataclass
class Campaign:
    """One measurement over many recordings: one row per recording, in the order given."""

    measurement: str
    rows: List[Dict[str, Any]] = field(default_factory=list)

    @property
    def columns(self) -> List[str]:
        seen: Dict[str, None] = {}
        for r in self.rows:
            seen.update(dict.fromkeys(r))
        return list(seen)

    def to_dict(self) -> Dict[str, Any]:
        return {"measurement": self.measurement, "columns": self.columns, "rows": self.rows}

    def to_csv(self, path: PathLike) -> None:
        """The table as CSV, one header line; empty cells for missing values."""
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=self.columns)
            w.writeheader()
            for r in self.rows:
                w.writerow({k: ("" if v is None else v) for k, v in r.items()})

    def to_json(self, path: PathLike) -> None:
        with open(path, "w") as f:
            json.dump(self.to_dict(), f, indent=1, allow_nan=False, default=str)


def campaign(recordings: Sequence[Opened], measurement: str = "spectrum", *, format: Optional[str] = None,
             rate: Optional[float] = None, center: Optional[float] = None, workers: Optional[int] = None,
             scheduler: Optional[str] = None, client: Any = None, **kwargs: Any) -> Campaign:
    """Runs ``kvaro.measure.<measurement>(recording, **kwargs)`` on every recording, one task
    per recording on a Dask cluster, and returns the table of their summaries."""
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
