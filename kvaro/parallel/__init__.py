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

Each part makes sure that it reads the recording whose length the call took: before it reads and
after, it compares the file's size and modification time (and its SigMF data file's, as
:func:`kvaro.io.names.recording_identity` gives them) and the recording's length with what they
were then. A recording replaced or rewritten meanwhile fails the call with
:class:`kvaro.errors.RecordingError`, naming the file and what changed, instead of coming back
with fewer frames or other samples; a campaign checks each recording so before and after its
measurement.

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

from typing import Any

from .. import measure
from ..measure._one_sided import as_measured
from ..measure._source import doc
from ..measure.detect import SEARCH_DOC, DetectJob
from ..measure.spectrogram import FRAMES_DOC, SpectrogramJob
from ..measure.spectrum import WELCH_DOC, SpectrumJob
from ._campaign import Campaign, campaign
from ._cluster import CLUSTER_DOC, PARTS_DOC, RAISES_DOC, RECORDING_DOC, Opened, cluster, measured, where_of

__all__ = ["cluster", "spectrum", "spectrogram", "detect", "campaign", "Campaign"]


# -- spectrum, spectrogram, detect --------------------------------------------------------------


@doc(recording=RECORDING_DOC, welch=WELCH_DOC, cluster=CLUSTER_DOC, parts=PARTS_DOC, raises=RAISES_DOC)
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
    where, total, rate_, center_ = where_of(recording, format, rate, center, "spectrum")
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
    sp = measured(SpectrumJob(args, total), where, parts, client, workers, scheduler)
    with where.open() as rec:  # a real recording's spectrum is one-sided
        return as_measured(sp, rec)


@doc(recording=RECORDING_DOC, frames=FRAMES_DOC, cluster=CLUSTER_DOC, parts=PARTS_DOC, raises=RAISES_DOC)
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
    where, total, rate_, center_ = where_of(recording, format, rate, center, "spectrogram")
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
    return measured(SpectrogramJob(args, total), where, parts, client, workers, scheduler)


@doc(recording=RECORDING_DOC, search=SEARCH_DOC, cluster=CLUSTER_DOC, parts=PARTS_DOC, raises=RAISES_DOC)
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
    where, total, rate_, _ = where_of(recording, format, rate, center, "detect")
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
    return measured(DetectJob(args, total), where, parts, client, workers, scheduler)
