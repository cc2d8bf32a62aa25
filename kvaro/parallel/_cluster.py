"""The Dask cluster behind :mod:`kvaro.parallel`, and the recordings its workers open."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, TypeVar, Union

from .. import io as kio
from ..measure import _parts

_HINT = 'parallel measurement needs Dask: pip install "kvaro[dask]"'

PathLike = Union[str, "os.PathLike[str]"]
Opened = Union[PathLike, "kio.Recording"]
R = TypeVar("R")

#: Where a recording is and where it is measured, for every function here.
RECORDING_DOC = """
recording : str, os.PathLike or kvaro.io.Recording
    The recording; the workers open it by its path, so they must see that path.
"""
CLUSTER_DOC = """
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
PARTS_DOC = """
parts : int, optional
    Parts to cut the recording into (default four per worker).
"""
RAISES_DOC = """
ImportError
    Without the ``distributed`` package (``pip install "kvaro[dask]"``).
FileNotFoundError
    A recording that does not exist.
ValueError
    An argument out of its range, or a recording that cannot be read as asked
    (:class:`kvaro.errors.RecordingError`), also one whose file is replaced, rewritten or
    removed while it is measured.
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
def client_for(client: Any, workers: int | None, scheduler: str | None) -> Iterator[Any]:
    if client is not None:
        yield client
    else:
        with cluster(workers, scheduler) as c:
            yield c


def worker_count(client: Any) -> int:
    return max(1, len(client.scheduler_info().get("workers", {})))


# -- recordings on the workers ----------------------------------------------------------------


@dataclass(frozen=True)
class Where:
    """How a worker opens the recording: path and the arguments a raw file needs, and what
    identified the file when its length was taken (a worker refuses another file put there)."""

    path: str
    format: str | None
    rate: float | None
    center: float | None
    identity: _parts.Identity | None = None
    options: tuple[tuple[str, Any], ...] = ()  # the other keywords of kvaro.io.open (channel=, iq=)

    def open(self) -> kio.Recording:
        return kio.open(self.path, self.format, self.rate, self.center, **dict(self.options))

    def check(self) -> None:
        """Raise RecordingError when the file is no longer the one of :attr:`identity`."""
        _parts.unchanged(self.path, self.identity)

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


_SHARED: dict[tuple[Where, int, int], kio.Recording] = {}


def where_of(
    recording: Opened, format: str | None, rate: float | None, center: float | None, what: str
) -> tuple[Where, int, float, float | None]:
    """Where a recording lives, with the identity of its file, its length, rate and centre. A
    Recording gives its own path, format and length; a path is opened here once to read its
    length, after its identity is taken (a change in between then fails the parts). A recording
    whose captures lie at different centres is refused, as one pass refuses it (``what``: the
    measurement, for the message)."""
    from ..measure._captures import one_centre

    if isinstance(recording, kio.Recording):
        one_centre(recording, what)
        where = where_recording(recording)
        return where, recording.num_samples, float(recording.rate), recording.center
    path = os.path.abspath(os.fspath(recording))
    where = Where(path, format, rate, center, _parts.identity_at(path) if os.path.exists(path) else None)
    with where.open() as rec:
        one_centre(rec, what)
        return where, rec.num_samples, float(rec.rate), rec.center


def where_recording(recording: kio.Recording) -> Where:
    """How a worker opens an open Recording again as it was opened (the channel it reads)."""
    path = os.path.abspath(recording.path)
    o = dict(recording.open_options)
    format, rate, center = o.pop("format", None), o.pop("rate", None), o.pop("center", None)
    return Where(path, format, rate, center, _parts.identity_at(path), tuple(sorted(o.items())))


def measure_part(job: _parts.Job[Any], where: Where, span: _parts.Span) -> Any:
    return job.part(_parts.Pinned(where.shared(), where.identity, job.total), span)


def measured(
    job: _parts.Job[R],
    where: Where,
    parts: int | None,
    client: Any,
    workers: int | None,
    scheduler: str | None,
) -> R:
    """``job`` in ``parts`` parts (default a few per worker), one task each, merged here."""
    with client_for(client, workers, scheduler) as c:
        spans = job.spans(parts or _parts.PARTS_PER_WORKER * worker_count(c))
        n = len(spans)
        return job.merge(c.gather(c.map(measure_part, [job] * n, [where] * n, spans, pure=False)))
