"""The averaged power spectrum of a source (Welch): :func:`spectrum`."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from typing import (
    Any,
)

import numpy as np

from .. import spectral
from . import _parts
from ._captures import one_centre
from ._frames import Framer, flattop_window, hop_of, window_of
from ._one_sided import as_measured
from ._run import nothing
from ._source import (
    ACCUMULATOR_RATE_CENTER_DOC,
    F64,
    INPUT_RAISES_DOC,
    PROGRESS_DOC,
    RATE_CENTER_DOC,
    SOURCE_DOC,
    Source,
    as_samples,
    describe,
    doc,
)
from ._spectrum_result import Spectrum as Spectrum
from ._spectrum_result import SpectrumSummary as SpectrumSummary
from ._state import StateCheck, accumulator_docs, pack_state, samples_blob, unpack_state

#: Fewest samples per thread worth a part of its own (:func:`useful_threads`): every part costs
#: its estimators, a thread and a merge, and parts of 2**20 samples measured slower on 15 threads
#: than on 4 (a 2**22-sample array: 19 ms on 15, 10 ms on 4, 23 ms in one pass).
MIN_PART = 1 << 21

_AVERAGES = {"mean": "mean", "max": "maxhold", "min": "minhold"}  # to the PSD's modes
#: Other names of the holds (the command's before they were max and min), accepted everywhere.
AVERAGE_ALIASES = {"maxhold": "max", "minhold": "min"}

#: The parameters of the Welch estimate, shared by the accumulator, :func:`spectrum` and
#: :func:`kvaro.parallel.spectrum`.
WELCH_DOC = """
nfft : int
    Frame (transform) length, a power of two >= 2; bins of rate / nfft Hz.
window : {"hann", "blackman-harris", "kaiser", "flattop"}
    The window each frame is weighted by; "flattop" (5 terms, a main lobe 10 bins wide) reads
    a tone's amplitude at its peak bin within 0.02 dB wherever it falls between bins.
overlap : float
    Share of a frame that the next overlaps, in [0, 1): frames start every
    nfft - round(overlap * nfft) samples.
average : {"mean", "max", "min"}
    How the frames combine per bin: Welch's mean, or the highest or lowest level seen (hold).
    "maxhold" and "minhold" are accepted for "max" and "min".
full_scale : float
    The amplitude of a complex tone that reads 0 dBFS (> 0).
beta : float
    The Kaiser window's shape parameter (larger: lower side lobes, wider main lobe); used only
    with ``window="kaiser"``.
"""


@accumulator_docs
@doc(welch=WELCH_DOC, rate_center=ACCUMULATOR_RATE_CENTER_DOC)
class SpectrumAccumulator:
    """Welch's averaged spectrum over a stream: frames of ``nfft`` samples every ``hop`` =
    nfft - round(overlap * nfft) samples, each windowed and transformed by a
    :class:`kvaro.spectral.PSD`.

    When hop divides nfft, frames are fed without copying through nfft/hop PSD estimators, the
    j-th seeing the stream from sample j*hop on (its consecutive frames are every (nfft/hop)-th
    frame of the Welch sequence); their means are combined weighted by their frame counts, in
    float64. With one estimator (``overlap=0``) the levels are the PSD's own. Otherwise the
    overlapping frames are copied into one estimator.

    There is no exponential average: it would depend on where each frame stands in the whole
    stream, so parts measured apart could not merge into it.

    Parameters
    ----------
    {welch}
    {rate_center}

    Raises
    ------
    ValueError
        An ``nfft`` that is not a power of two, an ``overlap`` outside [0, 1), another window
        or average (``"exp"`` included, with why), a rate or full scale <= 0.
    """

    def __init__(
        self,
        nfft: int = 4096,
        window: str = "hann",
        overlap: float = 0.5,
        average: str = "mean",
        rate: float = 1.0,
        center: float | None = None,
        full_scale: float = 1.0,
        beta: float = 8.0,
    ) -> None:
        nfft = int(nfft)
        if nfft < 2 or nfft & (nfft - 1):
            raise ValueError(f"nfft must be a power of two >= 2 (the transform length of the PSD), got {nfft}")
        if average in ("exp", "exponential"):
            raise ValueError(
                'average="exp" is not offered here: an exponential average weighs every frame by its '
                "place in the whole stream, so runs measured apart (workers=, kvaro.parallel, "
                'partials) could not merge into it; use "mean", "max" or "min", or '
                'kvaro.spectral.PSD(mode="exp") on one stream'
            )
        average = AVERAGE_ALIASES.get(average, average)
        if average not in _AVERAGES:
            raise ValueError(f'average must be one of "mean", "max", "min" ("maxhold", "minhold"), got {average!r}')
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        if not full_scale > 0:
            raise ValueError(f"full_scale must be > 0, got {full_scale}")
        self.nfft, self.window, self.average = nfft, window, average
        self.rate, self.center, self.full_scale, self.beta = float(rate), center, float(full_scale), float(beta)
        self.overlap, self.hop = float(overlap), hop_of(nfft, overlap)
        # The flat top is not a window of the core: frames are weighted here and handed to a PSD of
        # rectangular frames (Kaiser of beta 0: ones exactly), whose traces then hold |X|**2 of the
        # weighted frames as for the core's windows.
        w32 = flattop_window(nfft) if window == "flattop" else window_of(window, nfft, beta)
        self._weights = w32 if window == "flattop" else None
        w = w32.astype(np.float64)
        self._s1, self._s2 = float(np.sum(w)), float(np.sum(w * w))
        lanes = nfft // self.hop if nfft % self.hop == 0 else 1
        self._psds = [self._psd() for _ in range(lanes)]
        self._strided = nfft % self.hop != 0
        # Strided: every frame, overlapping, into one estimator; else lane j frames back to back from j*hop.
        self._framers = (
            [Framer(nfft, self.hop)] if self._strided else [Framer(nfft, offset=j * self.hop) for j in range(lanes)]
        )
        self.samples_seen = 0

    def _psd(self) -> spectral.PSD:
        """One estimator of the Welch sequence (a lane)."""
        return spectral.PSD(
            n=self.nfft,
            fs=self.rate,
            window="kaiser" if self._weights is not None else self.window,
            beta=0.0 if self._weights is not None else self.beta,
            full_scale=self.full_scale,
            mode=_AVERAGES[self.average],
        )

    def _config(self) -> dict[str, Any]:
        return {
            "nfft": self.nfft,
            "hop": self.hop,
            "window": self.window,
            "average": self.average,
            "rate": self.rate,
            "full_scale": self.full_scale,
            "beta": self.beta,
        }

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        for framer, psd in zip(self._framers, self._psds, strict=True):
            for frames in framer.push(x):
                psd.accumulate(np.ascontiguousarray(frames) if self._weights is None else frames * self._weights)
        self.samples_seen += x.shape[0]

    @property
    def frames(self) -> int:
        """Frames folded in so far."""
        return sum(p.count for p in self._psds)

    def partials(self) -> list[tuple[int, F64]]:
        """What each estimator that folded a frame holds, for merging with the estimators of
        accumulators over other parts of the stream (:meth:`result`, ``extra=``).

        Returns
        -------
        list of (int, ndarray of float64)
            Its frame count and its trace: the mean, maximum or minimum of the frames' power
            per bin (before normalisation).
        """
        return [
            (p.count, np.frombuffer(p.get_state(), np.float64, count=self.nfft, offset=40).copy())
            for p in self._psds
            if p.count
        ]

    def _combine(self, parts: list[tuple[int, F64]]) -> F64:
        if self.average == "mean":
            total = sum(c for c, _ in parts)
            acc = np.zeros(self.nfft)
            for c, m in parts:
                acc += c * m
            return acc / total
        pick = np.maximum if self.average == "max" else np.minimum
        trace = parts[0][1].copy()
        for _, m in parts[1:]:
            trace = pick(trace, m)
        return trace

    def result(self, extra: Sequence[tuple[int, F64]] = (), extra_samples: int = 0) -> Spectrum:
        """The spectrum so far (the accumulation goes on).

        Parameters
        ----------
        extra : sequence of (int, ndarray)
            The :meth:`partials` of accumulators built alike over other, disjoint runs of whole
            frames of the same stream, merged in.
        extra_samples : int
            The samples those accumulators saw.

        Returns
        -------
        Spectrum
        """
        parts = self.partials() + list(extra)
        nfft = self.nfft
        k = np.arange(nfft, dtype=np.float64)
        freqs = (k - nfft // 2) * (self.rate / nfft) + (0.0 if self.center is None else float(self.center))
        rbw = self.rate * self._s2 / self._s1**2
        if not parts:
            power, dbfs = np.zeros(nfft), np.full(nfft, -200.0)
        elif len(self._psds) == 1 and not extra and self._weights is None:
            p32, db32 = self._psds[0].power_twosided(), self._psds[0].psd_db()  # the PSD's own levels
            assert p32 is not None and db32 is not None
            power, dbfs = p32.astype(np.float64), db32.astype(np.float64)
        else:
            # As the PSD forms its levels: the trace rounded to float32, then dB in float64, stored as float32.
            trace = self._combine(parts).astype(np.float32).astype(np.float64)
            power = trace / self._s1**2
            dbfs = (
                (10.0 * np.log10(np.maximum(trace / (self._s1 * self.full_scale) ** 2, 1e-20)))
                .astype(np.float32)
                .astype(np.float64)
            )
        frames = sum(c for c, _ in parts)
        used = (frames - 1) * self.hop + nfft if frames else 0
        seen = self.samples_seen + extra_samples
        return Spectrum(
            freqs=freqs,
            dbfs=dbfs,
            dbfs_per_hz=(dbfs - 10.0 * math.log10(rbw)).astype(np.float32).astype(np.float64),
            power=power,
            rbw=rbw,
            rate=self.rate,
            center=self.center,
            nfft=nfft,
            hop=self.hop,
            window=self.window,
            average=self.average,
            full_scale=self.full_scale,
            frames=frames,
            samples_used=used,
            samples_unused=seen - used,
            enbw_bins=nfft * self._s2 / self._s1**2,
            sum_w2=self._s2,
            beta=self.beta,
        )

    def get_state(self) -> bytes:
        blobs = [p.get_state() for p in self._psds] + [samples_blob(f.carry) for f in self._framers]
        fields = {"seen": self.samples_seen, "skip": [] if self._strided else [f.back for f in self._framers]}
        return pack_state("spectrum", self._config(), fields, blobs)

    def set_state(self, blob: bytes) -> None:
        fields, blobs = unpack_state(blob, "spectrum", self._config())
        lanes = range(len(self._psds))
        check = StateCheck(
            "spectrum",
            fields,
            blobs,
            ("seen", "skip"),
            [f"psd[{j}]" for j in lanes] + [f"carry[{j}]" for j in lanes],
        )
        seen = check.whole("seen")
        skips = check.items("skip", length=0 if self._strided else len(self._framers))
        carries = []
        for j, framer in enumerate(self._framers):
            frames, back, carried = framer.reached(seen)
            if not self._strided:
                check.reached(f"skip[{j}]", back, seen, skips[j])
            carries.append(check.samples(f"carry[{j}]", carried))
            psd = check.native(f"psd[{j}]", self._psd)
            check.require(
                psd.count == frames, f"psd[{j}]", f"holds {psd.count} frames, {seen} samples give this lane {frames}"
            )
        for j, (psd, framer) in enumerate(zip(self._psds, self._framers, strict=True)):
            psd.set_state(check.blobs[f"psd[{j}]"])
            frames, back, _ = framer.reached(seen)
            framer.restore(back, carries[j], frames)
        self.samples_seen = seen


class SpectrumJob:
    """:func:`spectrum` of ``total`` samples in parts (:mod:`kvaro.measure._parts`): runs of whole
    frames, whose traces merge as :meth:`SpectrumAccumulator.result` combines estimators (mean:
    frame-weighted, equal to one pass within float32 rounding; max and min hold: exact).

    Parameters
    ----------
    args : dict
        The :class:`SpectrumAccumulator`'s arguments (checked here, before any work starts).
    total : int
        Samples of the recording.
    """

    def __init__(self, args: dict[str, Any], total: int) -> None:
        acc = SpectrumAccumulator(**args)
        self.args, self.total = args, total
        self.nfft, self.hop = acc.nfft, acc.hop

    def spans(self, parts: int) -> list[_parts.Span]:
        """[start, stop) of up to ``parts`` runs of whole frames (none without one frame)."""
        frames = _parts.frame_count(self.total, self.nfft, self.hop)
        return [(b * self.hop, (e - 1) * self.hop + self.nfft) for b, e in _parts.runs(frames, parts)] if frames else []

    def part(self, source: Any, span: _parts.Span, seen: _parts.Seen = nothing) -> list[tuple[int, F64]]:
        """The :meth:`SpectrumAccumulator.partials` of the samples ``span`` of ``source``."""
        acc = SpectrumAccumulator(**self.args)
        # A recording's file is read, converted and folded by the core in one pass per run.
        # (Not for the flat top: its frames are weighted here, before the PSD sees them.)
        if acc._strided or acc._weights is not None or not _parts.fold_stored(acc._psds, acc.hop, source, span, seen):
            _parts.fill(acc, source, span, seen)
        return acc.partials()

    def one_part(self, source: Any) -> bool:
        """Whether one part over ``source`` is the one pass to the last bit and gains on it:
        the core reads its file itself (:func:`kvaro.measure._parts.fold_stored`), and the
        levels are the lanes' merged means either way (more than one lane)."""
        acc = SpectrumAccumulator(**self.args)
        fused = acc._weights is None and not acc._strided
        return fused and len(acc._psds) > 1 and _parts.stored_file(source) is not None

    def merge(self, results: Sequence[list[tuple[int, F64]]]) -> Spectrum:
        """The spectrum of the whole recording from the parts' partials."""
        acc = SpectrumAccumulator(**self.args)
        return acc.result([p for ps in results for p in ps], self.total)


@doc(source=SOURCE_DOC, welch=WELCH_DOC, rate_center=RATE_CENTER_DOC, progress=PROGRESS_DOC, raises=INPUT_RAISES_DOC)
def spectrum(
    source: Source,
    nfft: int = 4096,
    window: str = "hann",
    overlap: float = 0.5,
    average: str = "mean",
    rate: float | None = None,
    center: float | None = None,
    full_scale: float = 1.0,
    beta: float = 8.0,
    progress: bool = False,
    workers: int = 1,
) -> Spectrum:
    """Welch's averaged power spectrum of a source (see :class:`SpectrumAccumulator`).

    A real recording (``source.is_real``: a real storage format such as ``ri16_le``) gets a
    one-sided spectrum over [0, rate/2], levels referred to a full-scale real sine (see
    :class:`Spectrum`); its centre frequency is not added to the frequencies.

    ``workers`` > 1 measures a Recording or an array in runs of whole frames on that many
    threads of this process (``workers`` <= 0: one per logical CPU); their traces are combined
    as :meth:`SpectrumAccumulator.result` does, so the levels agree with one pass to float32
    rounding, though not always bit for bit (max and min hold: exactly). An iterable of chunks
    is measured in one pass whatever ``workers`` says: its parts cannot be read apart. The
    threads read, convert and transform in parallel (each call handles a whole chunk without
    the interpreter lock); they share the lock only between those calls
    (:func:`kvaro.parallel.spectrum`: processes). ``kvaro psd --workers N`` runs this, on
    :func:`useful_threads` of the N. Each part checks before it reads and after that the
    recording's file is the one whose length the call took, as the parts of
    :mod:`kvaro.parallel` do.

    Parameters
    ----------
    {source}
    {welch}
    {rate_center}
    {progress}
    workers : int
        Threads to measure a Recording or an array on, in parts (<= 0: one per logical CPU).

    Returns
    -------
    Spectrum
        The levels per bin; :meth:`Spectrum.summary` gives the peaks, floor and occupied band.

    Raises
    ------
    {raises}
    RecordingError
        With ``workers``: the recording's file was replaced, rewritten or removed during the run.
        A Recording whose captures lie at different centre frequencies (measure it with
        :func:`kvaro.measure.by_capture`).
    """
    one_centre(source, "spectrum")
    rate_, center_, total = describe(source, rate, center)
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
    sp = _parts.measured(
        lambda n: SpectrumJob(args, n),
        lambda: SpectrumAccumulator(**args),
        source,
        total,
        workers,
        progress,
        "spectrum",
    )
    return as_measured(sp, source)


def useful_threads(total: int, workers: int) -> int:
    """Threads worth measuring ``total`` samples on when ``workers`` are offered (<= 0: one per
    logical CPU): no more than there are runs of :data:`MIN_PART` samples, so that a short
    recording is measured in one pass and more workers are never slower than fewer.

    Parameters
    ----------
    total : int
        Samples of the recording.
    workers : int
        Threads offered.

    Returns
    -------
    int
        Between 1 and ``workers`` (or the CPU count).
    """
    offered = int(workers) if workers > 0 else (os.cpu_count() or 1)
    return max(1, min(offered, int(total) // MIN_PART))
