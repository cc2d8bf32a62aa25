"""Power against time and frequency: :func:`spectrogram`."""

from __future__ import annotations

from dataclasses import dataclass
from typing import (
    Any,
)

import numpy as np
from numpy.typing import NDArray

from .. import spectral
from ._frames import Framer, window_of
from ._plot import _freq_unit, _matplotlib_axes
from ._run import feed
from ._source import CF32, F64, Source, as_samples, describe
from ._state import _blob_samples, _pack_state, _samples_blob, _unpack_state


@dataclass
class Spectrogram:
    """Power spectra of successive stretches of a stream: row r averages the frames
    r*frames_per_row .. (r+1)*frames_per_row - 1 (the last row may hold fewer)."""

    times: F64  #: centre of each row's span, seconds from the first sample
    freqs: F64  #: absolute frequency of each bin, Hz
    db: NDArray[np.float32]  #: level, dBFS, shape (rows, nfft)
    frames: NDArray[np.int64]  #: frames averaged in each row
    frames_per_row: int
    nfft: int
    hop: int
    rate: float
    center: float | None
    samples_seen: int

    def to_dict(self) -> dict[str, Any]:
        return {
            "time_s": self.times.tolist(),
            "freq_hz": self.freqs.tolist(),
            "level_dbfs": self.db.tolist(),
            "frames": self.frames.tolist(),
            "frames_per_row": self.frames_per_row,
            "nfft": self.nfft,
            "hop": self.hop,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "samples_seen": self.samples_seen,
        }

    def plot(self, ax: Any = None) -> Any:
        ax = _matplotlib_axes(ax)
        scale, unit = _freq_unit(self.freqs)
        if self.db.shape[0]:
            half_bin = (self.freqs[1] - self.freqs[0]) / 2 if self.nfft > 1 else 0.5
            t_end = self.times[-1] + (self.times[-1] - self.times[0]) / max(1, self.db.shape[0] - 1)
            extent = ((self.freqs[0] - half_bin) / scale, (self.freqs[-1] + half_bin) / scale, t_end, self.times[0])
            image = ax.imshow(self.db, aspect="auto", extent=extent, interpolation="nearest", cmap="viridis")
            ax.figure.colorbar(image, ax=ax, label="level (dBFS)")
        ax.set_xlabel(f"frequency ({unit})")
        ax.set_ylabel("time (s)")
        ax.set_title(f"spectrogram: {self.db.shape[0]} rows of {self.frames_per_row} frames")
        return ax


class SpectrogramAccumulator:
    """Frames of ``nfft`` samples every ``hop`` samples, each windowed and transformed by a
    :class:`kvaro.spectral.PSD`; rows average ``frames_per_row`` consecutive frames. The row
    length starts at one frame and doubles (neighbouring rows merged) whenever there would be
    more than ``max_rows`` rows, so memory stays bounded and a long recording ends with between
    max_rows/2 and max_rows rows, each over the same number of frames."""

    def __init__(
        self,
        nfft: int = 1024,
        hop: int | None = None,
        window: str = "hann",
        max_rows: int = 512,
        rate: float = 1.0,
        center: float | None = None,
        full_scale: float = 1.0,
        beta: float = 8.0,
    ) -> None:
        nfft = int(nfft)
        if nfft < 2 or nfft & (nfft - 1):
            raise ValueError(f"nfft must be a power of two >= 2 (the transform length of the PSD), got {nfft}")
        hop = nfft // 2 if hop is None else int(hop)
        if hop < 1:
            raise ValueError(f"hop must be >= 1, got {hop}")
        if int(max_rows) < 1:
            raise ValueError(f"max_rows must be >= 1, got {max_rows}")
        if not rate > 0 or not full_scale > 0:
            raise ValueError("rate and full_scale must be > 0")
        window_of(window, 2, beta)
        self.nfft, self.hop, self.window, self.max_rows = nfft, hop, window, int(max_rows)
        self.rate, self.center, self.full_scale, self.beta = float(rate), center, float(full_scale), float(beta)
        self._psd = spectral.PSD(n=nfft, fs=self.rate, window=window, beta=beta)
        self.frames_per_row = 1
        self._rows: list[F64] = []  # power sums (P / S1**2) of the finished rows
        self._sum = np.zeros(nfft)  # of the row being filled
        self._count = 0
        self._framer = Framer(nfft, hop)
        self.frames = 0
        self.samples_seen = 0

    def _config(self) -> dict[str, Any]:
        return {
            "nfft": self.nfft,
            "hop": self.hop,
            "window": self.window,
            "max_rows": self.max_rows,
            "rate": self.rate,
            "full_scale": self.full_scale,
            "beta": self.beta,
        }

    def _fold(self, frame: CF32) -> None:
        self._psd.reset()
        self._psd.accumulate(frame)
        p = self._psd.power_twosided()
        assert p is not None
        self._sum += p
        self._count += 1
        self.frames += 1
        if self._count == self.frames_per_row:
            self._rows.append(self._sum)
            self._sum, self._count = np.zeros(self.nfft), 0
            if len(self._rows) >= self.max_rows:  # the next frame would open one row too many
                merged = [self._rows[i] + self._rows[i + 1] for i in range(0, len(self._rows) - 1, 2)]
                if len(self._rows) % 2:
                    self._sum, self._count = self._rows[-1], self.frames_per_row
                self._rows = merged
                self.frames_per_row *= 2

    def push(self, chunk: Any) -> None:
        x = as_samples(chunk, "chunk")
        self.samples_seen += x.shape[0]
        for frames in self._framer.push(x):
            for frame in frames:
                self._fold(frame)

    def result(self) -> Spectrogram:
        rows = list(self._rows)
        counts = [self.frames_per_row] * len(rows)
        if self._count:
            rows.append(self._sum)
            counts.append(self._count)
        c = np.array(counts, np.int64)
        power = np.array(rows).reshape(len(rows), self.nfft) / np.maximum(c, 1)[:, None]
        db = (10.0 * np.log10(np.maximum(power / self.full_scale**2, 1e-20))).astype(np.float32)
        first = np.arange(len(rows), dtype=np.float64) * self.frames_per_row * self.hop
        last_end = first + (c - 1) * self.hop + self.nfft
        k = np.arange(self.nfft, dtype=np.float64)
        freqs = (k - self.nfft // 2) * (self.rate / self.nfft) + (0.0 if self.center is None else float(self.center))
        return Spectrogram(
            times=(first + last_end) / 2 / self.rate,
            freqs=freqs,
            db=db,
            frames=c,
            frames_per_row=self.frames_per_row,
            nfft=self.nfft,
            hop=self.hop,
            rate=self.rate,
            center=self.center,
            samples_seen=self.samples_seen,
        )

    def get_state(self) -> bytes:
        fields = {
            "seen": self.samples_seen,
            "frames": self.frames,
            "per_row": self.frames_per_row,
            "count": self._count,
            "back": self._framer.back,
            "rows": len(self._rows),
        }
        rows = np.array(self._rows, np.float64).tobytes()
        return _pack_state(
            "spectrogram", self._config(), fields, [rows, self._sum.tobytes(), _samples_blob(self._framer.carry)]
        )

    def set_state(self, blob: bytes) -> None:
        fields, blobs = _unpack_state(blob, "spectrogram", self._config())
        if len(blobs) != 3:
            raise ValueError("state does not match this accumulator")
        rows = np.frombuffer(blobs[0], np.float64).reshape(int(fields["rows"]), self.nfft)
        self._rows = [r.copy() for r in rows]
        self._sum = np.frombuffer(blobs[1], np.float64).copy()
        self._framer.restore(int(fields["back"]), _blob_samples(blobs[2]))
        self.samples_seen, self.frames = int(fields["seen"]), int(fields["frames"])
        self.frames_per_row, self._count = int(fields["per_row"]), int(fields["count"])


def spectrogram(
    source: Source,
    nfft: int = 1024,
    hop: int | None = None,
    window: str = "hann",
    max_rows: int = 512,
    rate: float | None = None,
    center: float | None = None,
    full_scale: float = 1.0,
    beta: float = 8.0,
    progress: bool = False,
) -> Spectrogram:
    """Spectrogram of a source (see :class:`SpectrogramAccumulator`); ``hop`` defaults to nfft/2.

    No ``workers``, for the reason :func:`detect` gives (one short native call per frame);
    :func:`kvaro.parallel.spectrogram` measures one recording in parts on processes.
    """
    rate_, center_, total = describe(source, rate, center)
    acc = SpectrogramAccumulator(nfft, hop, window, max_rows, rate_, center_, full_scale, beta)
    feed(acc, source, progress, total, "spectrogram")
    return acc.result()
