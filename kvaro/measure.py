"""Measurements over recordings, arrays and streams of chunks.

Every function takes a *source*: a :class:`kvaro.io.Recording` (which also gives the sample
rate and the centre frequency), a 1-D complex ndarray, or an iterable of such arrays (chunks of
one stream, any lengths). The work streams chunk by chunk; partial frames are carried from one
chunk to the next, so a result does not depend on how the stream was cut.

Input rule, the same everywhere: samples are complex64. complex128 is rounded to complex64
(the core computes in single precision). Real or integer arrays are refused, because raw
interleaved I/Q read with ``np.fromfile`` looks like that and must not be taken as samples: pass
them through ``kvaro.io.convert(raw, "ci16_le")`` (or the format they have) or open the file with
``kvaro.io.open(path, format=...)``. A 2-D array is refused too (an (N, 2) array of I/Q columns
is converted with ``kvaro.io.convert(x.ravel(), format)``).

Levels: 0 dBFS is a complex tone of amplitude ``full_scale`` (default 1.0, the full scale of
samples that ``kvaro.io.convert`` produced from an integer format) centred on a bin.

Each function is a loop over a streaming accumulator, which a caller may drive itself (for
example to checkpoint a long run and resume it):

=========================  ===================  ==========================================
function                   accumulator          result
=========================  ===================  ==========================================
:func:`spectrum`           SpectrumAccumulator  :class:`Spectrum`
:func:`spectrogram`        SpectrogramAccumulator :class:`Spectrogram`
:func:`detect`             DetectAccumulator    :class:`DetectResult` of :class:`Detection`
:func:`ber`                BerAccumulator       :class:`BerResult`
:func:`agc`                AgcAccumulator       :class:`AgcResult`
=========================  ===================  ==========================================

An accumulator has ``push(chunk)`` (any length), ``samples_seen``, ``result()`` (which does not
end the accumulation) and ``get_state()`` / ``set_state(blob)``: the state is a byte string that
holds the core objects' own snapshots, the carried partial frame and the positions, so that an
accumulator restored into one built with the same arguments continues exactly as the original
would have. Every result is a dataclass with ``to_dict()`` (JSON-ready, units in the key names)
and ``plot(ax=None)`` (needs matplotlib).
"""
from __future__ import annotations

import hashlib
import json
import math
import struct
import sys
from dataclasses import dataclass, field
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Protocol,
    Sequence,
    Tuple,
    Union,
)

import numpy as np
from numpy.typing import NDArray

from . import spectral

__all__ = [
    "Source",
    "Spectrum",
    "SpectrumAccumulator",
    "spectrum",
    "Detection",
    "DetectResult",
    "DetectAccumulator",
    "detect",
]

CF32 = NDArray[np.complex64]
F64 = NDArray[np.float64]


class RecordingLike(Protocol):
    """What the measurements use of a :class:`kvaro.io.Recording`."""

    @property
    def rate(self) -> float: ...
    @property
    def center(self) -> Optional[float]: ...
    @property
    def num_samples(self) -> int: ...
    def chunks(self, size: int, start: int = 0, stop: Optional[int] = None,
               overlap: int = 0) -> Iterator[Tuple[int, NDArray[np.complex64]]]: ...


Source = Union[RecordingLike, NDArray[Any], Iterable[NDArray[Any]]]

#: Samples per chunk when a function reads a Recording or cuts an array.
CHUNK = 1 << 20

_PLOT_HINT = 'figures need matplotlib: pip install "kvaro[plot]"'


# -- input ------------------------------------------------------------------------------------

def as_samples(x: Any, what: str = "samples") -> CF32:
    """``x`` as a 1-D complex64 array, by the module's input rule (see the module docstring)."""
    if isinstance(x, (str, bytes)):
        raise TypeError(f"{what}: got a {type(x).__name__}; open a file with kvaro.io.open(path) and pass the Recording")
    arr = x if isinstance(x, np.ndarray) else np.asarray(x)
    if arr.ndim != 1:
        hint = " for (N, 2) I/Q columns use kvaro.io.convert(x.ravel(), format)" if arr.ndim == 2 and arr.shape[-1] == 2 else ""
        raise ValueError(f"{what}: pass a 1-D complex array, got shape {arr.shape};{hint or ' flatten it first if it is one stream'}")
    if arr.dtype == np.complex64:
        return arr
    if arr.dtype == np.complex128:
        return arr.astype(np.complex64)
    if arr.dtype.kind in "biuf":
        raise TypeError(
            f"{what}: got real-valued {arr.dtype} samples, which would be read as I/Q wrongly; convert raw "
            "interleaved I/Q with kvaro.io.convert(raw, 'ci16_le') (or its format: ci8, cu8, cf32_le), or open "
            "the file with kvaro.io.open(path, format=...)"
        )
    raise TypeError(f"{what}: need complex samples, got dtype {arr.dtype}")


def _is_recording(source: Any) -> bool:
    return hasattr(source, "chunks") and hasattr(source, "num_samples") and hasattr(source, "rate")


def _describe(source: Any, rate: Optional[float], center: Optional[float]) -> Tuple[float, Optional[float], Optional[int]]:
    """Sample rate, centre frequency and length (if known) of a source; arguments win."""
    total: Optional[int] = None
    if _is_recording(source):
        rate = float(source.rate) if rate is None else rate
        center = source.center if center is None else center
        total = int(source.num_samples)
    elif isinstance(source, np.ndarray):
        total = int(source.shape[0]) if source.ndim >= 1 else None
    return (1.0 if rate is None else float(rate)), (None if center is None else float(center)), total


def _chunks(source: Any, size: int = CHUNK) -> Iterator[CF32]:
    if isinstance(source, (str, bytes)):
        as_samples(source)
    if _is_recording(source):
        for _, x in source.chunks(size):
            yield as_samples(x)
    elif isinstance(source, np.ndarray):
        x = as_samples(source)
        for i in range(0, x.shape[0], size):
            yield x[i:i + size]
    else:
        try:
            it = iter(source)
        except TypeError:
            raise TypeError(f"source must be a Recording, a 1-D complex ndarray or an iterable of them, got {type(source).__name__}") from None
        for chunk in it:
            yield as_samples(chunk, "chunk")


class _Progress:
    """A tqdm bar on stderr, or nothing."""

    def __init__(self, enabled: bool, total: Optional[int], desc: str) -> None:
        self._bar: Any = None
        if enabled:
            import importlib

            tqdm = importlib.import_module("tqdm").tqdm
            self._bar = tqdm(total=total, unit="S", unit_scale=True, desc=desc, file=sys.stderr)

    def update(self, n: int) -> None:
        if self._bar is not None:
            self._bar.update(n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _drive(acc: Any, source: Any, progress: bool, total: Optional[int], desc: str,
           stop: Optional[Callable[[], bool]] = None) -> None:
    bar = _Progress(progress, total, desc)
    try:
        for chunk in _chunks(source):
            acc.push(chunk)
            bar.update(chunk.shape[0])
            if stop is not None and stop():
                break
    finally:
        bar.close()


# -- state ------------------------------------------------------------------------------------

_MAGIC = b"KVMA"
_VERSION = 1


def _pack_state(kind: str, config: Dict[str, Any], fields: Dict[str, Any], blobs: Sequence[bytes]) -> bytes:
    """Header ("KVMA", version), a JSON record of kind/config/fields, then length-prefixed blobs."""
    meta = json.dumps({"kind": kind, "config": config, "fields": fields}, sort_keys=True).encode()
    parts = [_MAGIC, struct.pack("<HI", _VERSION, len(meta)), meta, struct.pack("<I", len(blobs))]
    for b in blobs:
        parts.append(struct.pack("<Q", len(b)))
        parts.append(bytes(b))
    return b"".join(parts)


def _unpack_state(blob: bytes, kind: str, config: Dict[str, Any]) -> Tuple[Dict[str, Any], List[bytes]]:
    if not isinstance(blob, (bytes, bytearray, memoryview)):
        raise TypeError("set_state expects bytes")
    b = bytes(blob)
    try:
        if b[:4] != _MAGIC:
            raise ValueError("not a kvaro.measure state")
        version, n = struct.unpack_from("<HI", b, 4)
        if version != _VERSION:
            raise ValueError(f"state version {version} is not {_VERSION}")
        pos = 10
        meta = json.loads(b[pos:pos + n].decode())
        pos += n
        (count,) = struct.unpack_from("<I", b, pos)
        pos += 4
        blobs = []
        for _ in range(count):
            (length,) = struct.unpack_from("<Q", b, pos)
            pos += 8
            if pos + length > len(b):
                raise ValueError("state is truncated")
            blobs.append(b[pos:pos + length])
            pos += length
    except (struct.error, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"state is damaged: {exc}") from None
    if meta.get("kind") != kind:
        raise ValueError(f"state of a {meta.get('kind')} accumulator, not of a {kind} one")
    if meta.get("config") != json.loads(json.dumps(config)):
        raise ValueError(f"state was taken from an accumulator built with {meta.get('config')}, this one has {config}")
    return meta["fields"], blobs


def _samples_blob(x: CF32) -> bytes:
    return np.ascontiguousarray(x, np.complex64).tobytes()


def _blob_samples(b: bytes) -> CF32:
    return np.frombuffer(b, np.complex64).copy()


def _matplotlib_axes(ax: Any) -> Any:
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError(_PLOT_HINT) from None
    return plt.subplots()[1]


def _jsonable(v: Any) -> Any:
    if isinstance(v, float) and not math.isfinite(v):
        return None if math.isnan(v) else ("inf" if v > 0 else "-inf")
    return v


# -- frames -----------------------------------------------------------------------------------

class _Lane:
    """Cuts a stream into consecutive frames of ``n`` samples that start ``offset`` samples in,
    and hands whole runs of them to ``fold`` without copying where the chunk allows."""

    def __init__(self, n: int, offset: int, fold: Callable[[CF32], None]) -> None:
        self.n = n
        self.skip = offset
        self.carry = np.empty(0, np.complex64)
        self.fold = fold

    def push(self, x: CF32) -> None:
        if self.skip:
            k = min(self.skip, x.shape[0])
            self.skip -= k
            x = x[k:]
        n = self.n
        if self.carry.shape[0]:
            need = n - self.carry.shape[0]
            if x.shape[0] < need:
                self.carry = np.concatenate([self.carry, x])
                return
            self.fold(np.concatenate([self.carry, x[:need]]))
            x = x[need:]
        whole = x.shape[0] - x.shape[0] % n
        if whole:
            self.fold(np.ascontiguousarray(x[:whole]))
        self.carry = x[whole:].copy()


def _window(name: str, n: int, beta: float) -> NDArray[np.float32]:
    w = np.zeros(n, np.float32)
    if name == "hann":
        spectral.hann_window(w)
    elif name == "blackman-harris":
        spectral.blackman_harris_window(w)
    elif name == "kaiser":
        spectral.kaiser_window(w, beta)
    else:
        raise ValueError(f'window must be one of "hann", "kaiser", "blackman-harris", got {name!r}')
    return w


_AVERAGES = {"mean": "mean", "max": "maxhold", "min": "minhold"}


# -- spectrum ---------------------------------------------------------------------------------

@dataclass
class Spectrum:
    """An averaged power spectrum, DC-centred.

    ``power`` is the linear power per bin normalised so that a complex tone of amplitude A
    centred on a bin reads A**2 there (full scale not applied); for a mean it is the
    frame-weighted mean, so two spectra over disjoint parts of a stream merge as
    ``(p1 * f1 + p2 * f2) / (f1 + f2)`` with their ``frames``.
    """

    freqs: F64  #: absolute frequency of each bin, Hz (centre frequency added when known)
    dbfs: F64  #: level per bin, dBFS
    dbfs_per_hz: F64  #: density per bin, dBFS/Hz (dbfs minus 10*log10(rbw))
    power: F64  #: linear power per bin (see above)
    rbw: float  #: resolution (equivalent noise) bandwidth, Hz
    rate: float  #: sample rate, Hz
    center: Optional[float]  #: centre frequency, Hz, or None
    nfft: int
    hop: int  #: samples between frame starts
    window: str
    average: str
    full_scale: float
    frames: int  #: frames folded in
    samples_used: int  #: samples inside at least one folded frame
    samples_unused: int  #: trailing samples after the last whole frame (not measured)
    enbw_bins: float  #: equivalent noise bandwidth of the window, bins
    sum_w2: float  #: sum of the squared window, for band integration

    @property
    def noise_floor_db(self) -> float:
        """Median level over all bins, dBFS."""
        return float(spectral.noise_floor_db(self.dbfs.astype(np.float32)))

    def _offset(self) -> float:
        return 0.0 if self.center is None else self.center

    def _bin(self, f_hz: float) -> int:
        # Nearest bin, halves away from zero, as the PSD type maps band edges.
        x = (f_hz - self._offset()) * (self.nfft / self.rate) + self.nfft // 2
        return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))

    def _band(self, lo: float, hi: float) -> Optional[Tuple[int, int]]:
        lo, hi = min(lo, hi), max(lo, hi)
        kl, kh = self._bin(lo), self._bin(hi)
        if kh < 0 or kl >= self.nfft:
            return None
        kl, kh = max(kl, 0), min(kh, self.nfft - 1)
        return (kl, kh) if kl <= kh else None

    def peaks(self, k: int = 5, min_db: float = -200.0) -> List[Tuple[float, float]]:
        """Up to ``k`` local maxima above ``min_db``, highest first, as (frequency Hz, level
        dBFS), the frequency and level interpolated by a parabola through the three bins."""
        found = spectral.find_peaks_f32(self.dbfs.astype(np.float32), k, min_db)
        return [(self._offset() + f * self.rate, lvl) for f, lvl in found]

    def snr(self, lo: float, hi: float) -> float:
        """Highest level in the band [lo, hi] Hz (edges included) minus the noise floor, dB;
        -inf for a band outside the spectrum."""
        band = self._band(lo, hi)
        if band is None or self.frames == 0:
            return -math.inf
        return float(np.max(self.dbfs[band[0]:band[1] + 1])) - self.noise_floor_db

    def band_power(self, lo: float, hi: float) -> float:
        """Power integrated over the band [lo, hi] Hz (edge bins included), dBFS: a white signal
        of variance s**2 integrates to s**2 over the whole spectrum. -200 for an empty band."""
        band = self._band(lo, hi)
        if band is None or self.frames == 0:
            return -200.0
        # Integrated noise power P / (FS**2 * S2 * nfft), with power = P / S1**2 and
        # enbw = nfft * S2 / S1**2: power / (FS**2 * enbw).
        total = math.fsum(self.power[band[0]:band[1] + 1].tolist()) / (self.full_scale ** 2 * self.enbw_bins)
        return 10.0 * math.log10(max(total, 1e-20))

    def occupied_bw(self, fraction: float = 0.99) -> float:
        """Width in Hz of the band holding ``fraction`` of the power, centred on the power's
        median (equal shares left out below and above)."""
        return float(spectral.obw_from_power(self.power, self.rate, fraction))

    def to_dict(self) -> Dict[str, Any]:
        return {
            "freq_hz": self.freqs.tolist(),
            "level_dbfs": self.dbfs.tolist(),
            "density_dbfs_per_hz": self.dbfs_per_hz.tolist(),
            "rbw_hz": self.rbw,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "nfft": self.nfft,
            "hop": self.hop,
            "window": self.window,
            "average": self.average,
            "full_scale": self.full_scale,
            "frames": self.frames,
            "samples_used": self.samples_used,
            "samples_unused": self.samples_unused,
            "noise_floor_dbfs": _jsonable(self.noise_floor_db) if self.frames else None,
        }

    def plot(self, ax: Any = None) -> Any:
        ax = _matplotlib_axes(ax)
        scale, unit = _freq_unit(self.freqs)
        ax.plot(self.freqs / scale, self.dbfs, lw=0.8)
        ax.set_xlabel(f"frequency ({unit})")
        ax.set_ylabel("level (dBFS)")
        ax.set_title(f"spectrum: {self.frames} frames of {self.nfft}, RBW {self.rbw:.3g} Hz")
        ax.grid(True, alpha=0.3)
        return ax


def _freq_unit(f: F64) -> Tuple[float, str]:
    top = float(np.max(np.abs(f))) if f.size else 0.0
    for scale, unit in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")):
        if top >= scale:
            return scale, unit
    return 1.0, "Hz"


def _hop(nfft: int, overlap: float) -> int:
    if not 0.0 <= overlap < 1.0:
        raise ValueError(f"overlap must lie in [0, 1), got {overlap}")
    return max(1, nfft - int(round(overlap * nfft)))


class SpectrumAccumulator:
    """Welch's averaged spectrum over a stream: frames of ``nfft`` samples every ``hop`` =
    nfft - round(overlap * nfft) samples, each windowed and transformed by a
    :class:`kvaro.spectral.PSD`.

    When hop divides nfft, frames are fed without copying through nfft/hop PSD estimators, the
    j-th seeing the stream from sample j*hop on (its consecutive frames are every (nfft/hop)-th
    frame of the Welch sequence); their means are combined weighted by their frame counts, in
    float64. With one estimator (``overlap=0``) the levels are the PSD's own. Otherwise the
    overlapping frames are copied into one estimator.

    ``average``: "mean" (Welch), "max" or "min" (hold per bin).
    """

    def __init__(self, nfft: int = 4096, window: str = "hann", overlap: float = 0.5, average: str = "mean",
                 rate: float = 1.0, center: Optional[float] = None, full_scale: float = 1.0, beta: float = 8.0) -> None:
        nfft = int(nfft)
        if nfft < 2 or nfft & (nfft - 1):
            raise ValueError(f"nfft must be a power of two >= 2 (the transform length of the PSD), got {nfft}")
        if average not in _AVERAGES:
            raise ValueError(f'average must be one of "mean", "max", "min", got {average!r}')
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        if not full_scale > 0:
            raise ValueError(f"full_scale must be > 0, got {full_scale}")
        self.nfft, self.window, self.average = nfft, window, average
        self.rate, self.center, self.full_scale, self.beta = float(rate), center, float(full_scale), float(beta)
        self.hop = _hop(nfft, overlap)
        w = _window(window, nfft, beta).astype(np.float64)
        self._s1, self._s2 = float(np.sum(w)), float(np.sum(w * w))
        lanes = nfft // self.hop if nfft % self.hop == 0 else 1
        self._psds = [spectral.PSD(n=nfft, fs=self.rate, window=window, beta=beta, full_scale=full_scale,
                                   mode=_AVERAGES[average]) for _ in range(lanes)]
        self._strided = nfft % self.hop != 0
        if self._strided:
            self._buf = np.empty(0, np.complex64)
        else:
            self._lanes = [_Lane(nfft, j * self.hop, p.accumulate) for j, p in enumerate(self._psds)]
        self.samples_seen = 0

    def _config(self) -> Dict[str, Any]:
        return {"nfft": self.nfft, "hop": self.hop, "window": self.window, "average": self.average,
                "rate": self.rate, "full_scale": self.full_scale, "beta": self.beta}

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        if self._strided:
            self._push_strided(x)
        else:
            for lane in self._lanes:
                lane.push(x)
        self.samples_seen += x.shape[0]

    def _push_strided(self, x: CF32) -> None:
        buf = np.concatenate([self._buf, x]) if self._buf.shape[0] else x
        if buf.shape[0] >= self.nfft:
            frames = (buf.shape[0] - self.nfft) // self.hop + 1
            view = np.lib.stride_tricks.sliding_window_view(buf, self.nfft)[::self.hop][:frames]
            self._psds[0].accumulate(np.ascontiguousarray(view))
            buf = buf[frames * self.hop:]
        self._buf = buf.copy()

    @property
    def frames(self) -> int:
        return sum(p.count for p in self._psds)

    def _trace(self) -> Tuple[Optional[F64], Optional[NDArray[np.float32]]]:
        """The combined linear power P/S1**2 (float64), and the PSD's own dBFS trace when there
        is one estimator."""
        psds = [p for p in self._psds if p.count]
        if not psds:
            return None, None
        if len(self._psds) == 1:
            power = self._psds[0].power_twosided()
            db = self._psds[0].psd_db()
            assert power is not None and db is not None
            return power.astype(np.float64), db
        states = [(p.count, np.frombuffer(p.get_state(), np.float64, count=self.nfft, offset=40)) for p in psds]
        if self.average == "mean":
            total = sum(c for c, _ in states)
            acc = np.zeros(self.nfft)
            for c, m in states:
                acc += c * m
            trace = acc / total
        else:
            pick = np.maximum if self.average == "max" else np.minimum
            trace = states[0][1].copy()
            for _, m in states[1:]:
                trace = pick(trace, m)
        return trace.astype(np.float32).astype(np.float64) / self._s1 ** 2, None

    def result(self) -> Spectrum:
        power, db32 = self._trace()
        nfft = self.nfft
        k = np.arange(nfft, dtype=np.float64)
        freqs = (k - nfft // 2) * (self.rate / nfft) + (0.0 if self.center is None else float(self.center))
        rbw = self.rate * self._s2 / self._s1 ** 2
        if power is None:
            power = np.zeros(nfft)
            dbfs = np.full(nfft, -200.0)
        elif db32 is not None:
            dbfs = db32.astype(np.float64)
        else:
            # As the PSD computes its dBFS trace: from the float32 trace, in float64, stored as float32.
            p = power * self._s1 ** 2
            dbfs = (10.0 * np.log10(np.maximum(p / (self._s1 * self.full_scale) ** 2, 1e-20))).astype(np.float32).astype(np.float64)
        frames = self.frames
        used = (frames - 1) * self.hop + nfft if frames else 0
        return Spectrum(
            freqs=freqs, dbfs=dbfs, dbfs_per_hz=(dbfs - 10.0 * math.log10(rbw)).astype(np.float32).astype(np.float64),
            power=power, rbw=rbw, rate=self.rate, center=self.center, nfft=nfft, hop=self.hop, window=self.window,
            average=self.average, full_scale=self.full_scale, frames=frames, samples_used=used,
            samples_unused=self.samples_seen - used, enbw_bins=nfft * self._s2 / self._s1 ** 2, sum_w2=self._s2,
        )

    def get_state(self) -> bytes:
        blobs = [p.get_state() for p in self._psds]
        if self._strided:
            fields: Dict[str, Any] = {"seen": self.samples_seen, "skip": []}
            blobs.append(_samples_blob(self._buf))
        else:
            fields = {"seen": self.samples_seen, "skip": [lane.skip for lane in self._lanes]}
            blobs += [_samples_blob(lane.carry) for lane in self._lanes]
        return _pack_state("spectrum", self._config(), fields, blobs)

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "spectrum", self._config())
        k = len(self._psds)
        expect = k + (1 if self._strided else k)
        if len(blobs) != expect:
            raise ValueError("state does not match this accumulator")
        for p, b in zip(self._psds, blobs[:k]):
            p.set_state(b)
        if self._strided:
            self._buf = _blob_samples(blobs[k])
        else:
            for lane, skip, b in zip(self._lanes, fields["skip"], blobs[k:]):
                lane.skip, lane.carry = int(skip), _blob_samples(b)
        self.samples_seen = int(fields["seen"])


def spectrum(source: Source, nfft: int = 4096, window: str = "hann", overlap: float = 0.5, average: str = "mean",
             rate: Optional[float] = None, center: Optional[float] = None, full_scale: float = 1.0,
             beta: float = 8.0, progress: bool = False) -> Spectrum:
    """Welch's averaged power spectrum of a source (see :class:`SpectrumAccumulator`).

    ``rate`` and ``center`` (Hz) default to the Recording's; without them the rate is 1.0 (the
    frequencies are then in cycles per sample) and the frequencies are relative to the centre.
    """
    rate_, center_, total = _describe(source, rate, center)
    acc = SpectrumAccumulator(nfft, window, overlap, average, rate_, center_, full_scale, beta)
    _drive(acc, source, progress, total, "spectrum")
    return acc.result()


# -- detection --------------------------------------------------------------------------------

@dataclass
class Detection:
    """One burst: where the reference starts in the stream and how strongly it correlated."""

    sample: int  #: absolute index of the burst's first sample (where the reference starts)
    time: float  #: sample / rate, seconds
    stat: float  #: peak / noise
    peak: float  #: correlation magnitude at the peak
    noise: float  #: noise estimate of the frame the peak lies in

    def to_dict(self) -> Dict[str, Any]:
        return {"sample": self.sample, "time_s": self.time, "stat": self.stat, "peak": self.peak, "noise": self.noise}


@dataclass
class DetectResult:
    """The detections in stream order and, for plotting, the largest statistic of each frame."""

    detections: List[Detection]
    threshold: float
    rate: float
    frame: int  #: correlation frame length
    hop: int  #: samples between frame starts; lags 0 .. hop-1 of each frame are kept
    frame_starts: NDArray[np.int64]  #: first sample of each frame
    frame_stat: NDArray[np.float32]  #: largest peak/noise over the kept lags of each frame
    samples_seen: int

    def to_dict(self) -> Dict[str, Any]:
        return {
            "detections": [d.to_dict() for d in self.detections],
            "threshold": self.threshold,
            "rate_hz": self.rate,
            "frame": self.frame,
            "hop": self.hop,
            "samples_seen": self.samples_seen,
        }

    def plot(self, ax: Any = None) -> Any:
        ax = _matplotlib_axes(ax)
        t = (self.frame_starts + self.hop / 2) / self.rate
        ax.plot(t, self.frame_stat, lw=0.8, label="largest peak/noise per frame")
        ax.axhline(self.threshold, color="k", ls="--", lw=0.8, label="threshold")
        for d in self.detections:
            ax.plot([d.time], [d.stat], "rv")
        ax.set_xlabel("time (s)")
        ax.set_ylabel("peak / noise")
        ax.set_title(f"{len(self.detections)} detections")
        ax.legend(loc="upper right")
        return ax


def _next_pow2(n: int) -> int:
    return 1 << max(0, (n - 1).bit_length())


class DetectAccumulator:
    """Finds every burst of ``reference`` in a stream, once, at its exact sample.

    The stream is correlated in frames of ``frame`` samples (default the power of two at least
    4 x the reference length) starting every hop = frame - len + 1 samples, the reference
    zero-padded to the frame. The correlation of a frame at lags 0 .. hop-1 involves only
    samples inside the frame, and those lags of consecutive frames tile the stream: every burst
    start falls at a kept lag of exactly one frame, whole, whatever its offset. A kept lag whose
    peak/noise exceeds ``threshold`` is a candidate; candidates less than the reference length
    apart belong to one burst, reported once at its largest statistic (the first on ties).

    ``noise``, ``noise_lo`` and ``noise_hi`` choose the noise estimate of each frame as
    :class:`kvaro.spectral.CorrDetector` does ("mean", "median", "min", "max" over the lags
    noise_lo .. noise_hi of the frame's correlation; by default the whole frame).

    ``dwell`` > 1 integrates that many back-to-back repetitions of the reference, ``period``
    samples apart (default its length), coherently: it correlates with the repeated reference.

    After the last chunk, :meth:`result` also searches the trailing partial frame (zero-padded)
    for bursts that lie wholly inside the samples seen.
    """

    def __init__(self, reference: Any, threshold: float, dwell: int = 1, noise: str = "mean", rate: float = 1.0,
                 frame: Optional[int] = None, period: Optional[int] = None, noise_lo: int = 0,
                 noise_hi: Optional[int] = None) -> None:
        ref = as_samples(reference, "reference")
        if ref.shape[0] == 0:
            raise ValueError("reference is empty")
        dwell = int(dwell)
        if dwell < 1:
            raise ValueError(f"dwell must be >= 1, got {dwell}")
        period = ref.shape[0] if period is None else int(period)
        if period < 1:
            raise ValueError(f"period must be >= 1, got {period}")
        length = (dwell - 1) * period + ref.shape[0]
        tiled = np.zeros(length, np.complex64)
        for d in range(dwell):
            tiled[d * period:d * period + ref.shape[0]] += ref
        frame = _next_pow2(4 * length) if frame is None else int(frame)
        if frame <= length:
            raise ValueError(f"frame must exceed the reference length {length}, got {frame}")
        if not rate > 0:
            raise ValueError(f"rate must be > 0 Hz, got {rate}")
        self.length, self.frame, self.hop = length, frame, frame - length + 1
        self.threshold, self.rate = float(threshold), float(rate)
        self._config_ = {"length": length, "frame": frame, "threshold": self.threshold, "noise": noise,
                         "noise_lo": int(noise_lo), "noise_hi": -1 if noise_hi is None else int(noise_hi),
                         "rate": self.rate, "ref": hashlib.sha256(tiled.tobytes()).hexdigest()}
        padded = np.zeros(frame, np.complex64)
        padded[:length] = tiled
        kwargs: Dict[str, Any] = {"noise_lo": int(noise_lo), "noise_mode": noise, "threshold": 0.0}
        if noise_hi is not None:
            kwargs["noise_hi"] = int(noise_hi)
        self._det = spectral.CorrDetector(padded, 1, **kwargs)
        self._buf = np.empty(0, np.complex64)
        self._back = 0  # samples of _buf before the next frame start
        self._start = 0  # absolute index of the next frame start
        self.samples_seen = 0
        self._pending: Optional[List[Any]] = None  # [sample, stat, peak, noise, last candidate]
        self._found: List[Detection] = []
        self._starts: List[int] = []
        self._stats: List[float] = []

    def _frame(self, x: CF32, start: int, kept: int, pending: Optional[List[Any]], out: List[Detection]) -> Tuple[Optional[List[Any]], float]:
        """Correlate one whole frame; fold its candidates among lags < kept into the pending
        burst; return the new pending burst and the frame's largest statistic."""
        (_, _, noise, _), = self._det.push(x)
        c = self._det.last_corr
        assert c is not None
        return self._candidates(c[:kept], noise, start, pending, out)

    def _candidates(self, c: CF32, noise: float, start: int, pending: Optional[List[Any]],
                    out: List[Detection]) -> Tuple[Optional[List[Any]], float]:
        """Fold the lags of ``c`` (lag 0 at sample ``start``) that pass the threshold into the
        pending burst."""
        mag = np.sqrt(c.real * c.real + c.imag * c.imag)  # as the detector forms magnitudes
        stat = mag / np.float32(noise) if noise > 0 else np.zeros_like(mag)
        best = float(stat.max()) if stat.size else 0.0
        for lag in np.flatnonzero(stat > self.threshold).tolist():
            pos, s = start + lag, float(stat[lag])
            if pending is not None and pos - pending[4] < self.length:
                if s > pending[1]:
                    pending[:4] = [pos, s, float(mag[lag]), float(noise)]
                pending[4] = pos
            else:
                if pending is not None:
                    out.append(self._detection(pending))
                pending = [pos, s, float(mag[lag]), float(noise), pos]
        return pending, best

    def _detection(self, p: List[Any]) -> Detection:
        return Detection(sample=int(p[0]), time=p[0] / self.rate, stat=p[1], peak=p[2], noise=p[3])

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        buf = np.concatenate([self._buf, x]) if self._buf.shape[0] else x
        n, hop = self.frame, self.hop
        i = self._back
        while buf.shape[0] - i >= n:
            self._pending, best = self._frame(buf[i:i + n], self._start, hop, self._pending, self._found)
            self._starts.append(self._start)
            self._stats.append(best)
            self._start += hop
            i += hop
            if self._pending is not None and self._start - self._pending[4] >= self.length:
                self._found.append(self._detection(self._pending))  # no later candidate can join it
                self._pending = None
        keep = max(0, i - n)  # up to a frame of history before the next frame start, for the last frame
        self._buf, self._back = buf[keep:].copy(), i - keep

    def result(self) -> DetectResult:
        found = list(self._found)
        pending = None if self._pending is None else list(self._pending)
        starts, stats = list(self._starts), list(self._stats)
        tail = self._buf.shape[0] - self._back
        if tail >= self.length:
            # Bursts that start after the last whole frame's kept lags and end inside the data: the
            # frame that ends with the data (zero-padded only when the stream is shorter than it).
            frame = np.zeros(self.frame, np.complex64)
            have = min(self._buf.shape[0], self.frame)
            frame[:have] = self._buf[self._buf.shape[0] - have:]
            begin = self.samples_seen - have
            lo = self._start - begin
            (_, _, noise, _), = self._det.push(frame)
            c = self._det.last_corr
            assert c is not None
            pending, best = self._candidates(c[lo:have - self.length + 1], noise, self._start, pending, found)
            starts.append(self._start)
            stats.append(best)
        if pending is not None:
            found.append(self._detection(pending))
        return DetectResult(detections=found, threshold=self.threshold, rate=self.rate, frame=self.frame,
                            hop=self.hop, frame_starts=np.array(starts, np.int64),
                            frame_stat=np.array(stats, np.float32), samples_seen=self.samples_seen)

    def get_state(self) -> bytes:
        # Between frames the core detector holds nothing: each frame is pushed whole and dumped.
        fields = {"seen": self.samples_seen, "start": self._start, "back": self._back, "pending": self._pending,
                  "found": [[d.sample, d.stat, d.peak, d.noise] for d in self._found]}
        blobs = [_samples_blob(self._buf), np.array(self._starts, np.int64).tobytes(),
                 np.array(self._stats, np.float32).tobytes()]
        return _pack_state("detect", self._config_, fields, blobs)

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "detect", self._config_)
        if len(blobs) != 3:
            raise ValueError("state does not match this accumulator")
        self.samples_seen, self._start, self._back = int(fields["seen"]), int(fields["start"]), int(fields["back"])
        self._pending = fields["pending"]
        self._found = [self._detection(p + [p[0]]) for p in fields["found"]]
        self._buf = _blob_samples(blobs[0])
        self._starts = np.frombuffer(blobs[1], np.int64).tolist()
        self._stats = np.frombuffer(blobs[2], np.float32).tolist()


def detect(source: Source, reference: Any, threshold: float, dwell: int = 1, noise: str = "mean",
           rate: Optional[float] = None, frame: Optional[int] = None, period: Optional[int] = None,
           noise_lo: int = 0, noise_hi: Optional[int] = None, progress: bool = False) -> DetectResult:
    """Every burst of ``reference`` in a source whose peak/noise exceeds ``threshold``
    (see :class:`DetectAccumulator`)."""
    rate_, _, total = _describe(source, rate, None)
    acc = DetectAccumulator(reference, threshold, dwell, noise, rate_, frame, period, noise_lo, noise_hi)
    _drive(acc, source, progress, total, "detect")
    return acc.result()
