"""The result of :func:`kvaro.measure.energy`: bursts found by their energy, with their time and
frequency extent, and their SigMF annotations."""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any

from ._source import TO_DICT_DOC, doc


def _db(p: float) -> float:
    return 10.0 * math.log10(p) if p > 0 else -math.inf


@dataclass
class EnergyBurst:
    """One burst: the time-frequency cells of a short-time spectrum above the running noise floor
    that touch one another.

    Attributes
    ----------
    sample_start, sample_stop : int
        Absolute samples [start, stop) of the time steps the burst spans.
    time_start, time_stop : float
        The same in seconds from the first sample.
    freq_lower, freq_upper : float
        The outer edges of the bins it occupies, Hz: absolute when the centre is known, otherwise
        relative to it.
    peak_power : float
        The highest power of one time step in the burst's cells, dBFS.
    mean_power : float
        Its power in its cells averaged over its duration, dBFS.
    snr : float
        Signal over noise in the cells it occupies (band and duration), dB.
    """

    sample_start: int
    sample_stop: int
    time_start: float
    time_stop: float
    freq_lower: float
    freq_upper: float
    peak_power: float
    mean_power: float
    snr: float

    @property
    def duration(self) -> float:
        """Seconds from start to stop."""
        return self.time_stop - self.time_start

    @doc(returns=TO_DICT_DOC)
    def to_dict(self) -> dict[str, Any]:
        """The burst's extent, levels and SNR.

        {returns}
        """
        return {
            "sample_start": self.sample_start,
            "sample_stop": self.sample_stop,
            "sample_count": self.sample_stop - self.sample_start,
            "time_start_s": self.time_start,
            "time_stop_s": self.time_stop,
            "duration_s": self.duration,
            "freq_lower_edge_hz": self.freq_lower,
            "freq_upper_edge_hz": self.freq_upper,
            "peak_power_dbfs": self.peak_power,
            "mean_power_dbfs": self.mean_power,
            "snr_db": self.snr,
        }


@dataclass
class EnergyResult:
    """The bursts found by :func:`kvaro.measure.energy`, in order of their start, and the
    settings and resolution they were found with.

    Attributes
    ----------
    bursts : list of EnergyBurst
        The bursts.
    on_db, off_db : float
        The thresholds over the noise floor a burst starts at and holds above, dB.
    min_rows, gap_rows : int
        Time steps a burst lasts at least, and the longest gap of steps inside one burst.
    nfft, hop, frames_per_row : int
        The transform length, the samples between frames and the frames averaged per time step.
    rate : float
        Sample rate, Hz.
    center : float or None
        Centre frequency, Hz (None: the frequencies are relative to it).
    rbw : float
        Resolution bandwidth (the window's noise bandwidth), Hz.
    rejected_short : int
        Groups of cells above the start threshold that lasted fewer than ``min_rows`` steps.
    rows : int
        Time steps measured.
    rows_not_finite : int
        Time steps skipped because their spectrum was not finite (NaN or infinite samples).
    samples_seen : int
        Samples read.
    samples_measured : int
        Samples the time steps cover; the rest, fewer than a step, ends the stream unmeasured.
    """

    bursts: list[EnergyBurst]
    on_db: float
    off_db: float
    min_rows: int
    gap_rows: int
    nfft: int
    hop: int
    frames_per_row: int
    rate: float
    center: float | None
    rbw: float
    rejected_short: int
    rows: int
    rows_not_finite: int
    samples_seen: int
    samples_measured: int

    @property
    def step(self) -> int:
        """Samples from one time step to the next."""
        return self.hop * self.frames_per_row

    @doc(returns=TO_DICT_DOC)
    def to_dict(self) -> dict[str, Any]:
        """The bursts with the thresholds, the resolution and what was measured.

        {returns}
        """
        return {
            "bursts": [b.to_dict() for b in self.bursts],
            "on_db": self.on_db,
            "off_db": self.off_db,
            "min_length_s": self.min_rows * self.step / self.rate,
            "min_gap_s": self.gap_rows * self.step / self.rate,
            "nfft": self.nfft,
            "hop": self.hop,
            "frames_per_step": self.frames_per_row,
            "step_s": self.step / self.rate,
            "bin_hz": self.rate / self.nfft,
            "rbw_hz": self.rbw,
            "rate_hz": self.rate,
            "center_hz": self.center,
            "rejected_short": self.rejected_short,
            "steps": self.rows,
            "steps_not_finite": self.rows_not_finite,
            "samples_seen": self.samples_seen,
            "samples_measured": self.samples_measured,
        }

    def from_sample(self, first: int) -> EnergyResult:
        """The bursts with their samples and times counted from ``first`` samples earlier (the
        recording's first sample, for a result measured over a range of it).

        Parameters
        ----------
        first : int
            Where the samples measured begin.

        Returns
        -------
        EnergyResult
            Itself when ``first`` is 0.
        """
        if not first:
            return self
        moved = [
            dataclasses.replace(
                b,
                sample_start=b.sample_start + first,
                sample_stop=b.sample_stop + first,
                time_start=(b.sample_start + first) / self.rate,
                time_stop=(b.sample_stop + first) / self.rate,
            )
            for b in self.bursts
        ]
        return dataclasses.replace(self, bursts=moved)

    def rows_table(self) -> list[dict[str, Any]]:
        """One row per burst for a CSV table: its :meth:`EnergyBurst.to_dict`, numbered.

        Returns
        -------
        list of dict
            ``burst`` (from 1) and the burst's keys.
        """
        return [{"burst": i + 1, **b.to_dict()} for i, b in enumerate(self.bursts)]

    def annotations(self, label: str = "burst") -> list[dict[str, Any]]:
        """One SigMF annotation per burst, for :func:`kvaro.io.annotate`.

        Parameters
        ----------
        label : str
            Their ``core:label``.

        Returns
        -------
        list of dict
            ``core:sample_start``, ``core:sample_count``, ``core:label``, ``core:comment`` and the
            levels under ``kvaro:`` keys; ``core:freq_lower_edge`` / ``core:freq_upper_edge``
            (absolute Hz) only when the centre frequency is known, else the edges relative to
            the centre as ``kvaro:freq_lower_offset_hz`` / ``kvaro:freq_upper_offset_hz``.
        """
        out = []
        for b in self.bursts:
            a: dict[str, Any] = {
                "core:sample_start": b.sample_start,
                "core:sample_count": b.sample_stop - b.sample_start,
                "core:label": label,
                "core:comment": f"kvaro bursts: SNR {b.snr:.1f} dB over the noise floor (start {self.on_db:g} dB, "
                f"hold {self.off_db:g} dB)",
            }
            if self.center is not None:
                a["core:freq_lower_edge"] = b.freq_lower
                a["core:freq_upper_edge"] = b.freq_upper
            else:
                a["kvaro:freq_lower_offset_hz"] = b.freq_lower
                a["kvaro:freq_upper_offset_hz"] = b.freq_upper
            for key, v in (("snr_db", b.snr), ("peak_power_dbfs", b.peak_power), ("mean_power_dbfs", b.mean_power)):
                if math.isfinite(v):  # metadata holds no NaN or infinity
                    a[f"kvaro:{key}"] = v
            out.append(a)
        return out

    def boxes(self) -> list[tuple[float, float, float, float, str]]:
        """The bursts as boxes for :meth:`kvaro.measure.Spectrogram.plot`.

        Returns
        -------
        list of (float, float, float, float, str)
            Start and stop (s), lower and upper edge (Hz, as :attr:`EnergyBurst.freq_lower`) and
            a label ("1", "2", ...).
        """
        return [(b.time_start, b.time_stop, b.freq_lower, b.freq_upper, str(i + 1)) for i, b in enumerate(self.bursts)]


def burst_levels(cells_power: float, cells_floor: float, rows: int, peak_row: float, enbw: float) -> tuple[float, ...]:
    """Peak and mean power (dBFS) and SNR (dB) of a burst from its cells' sums.

    Parameters
    ----------
    cells_power, cells_floor : float
        The power and the noise floor summed over the burst's cells (per-bin units).
    rows : int
        Time steps from its first to its last.
    peak_row : float
        The highest power summed over one step's cells.
    enbw : float
        The window's noise bandwidth in bins: a band's power is its bins' sum over it.

    Returns
    -------
    tuple of float
        Peak power, mean power, SNR.
    """
    snr = _db((cells_power - cells_floor) / cells_floor) if cells_floor > 0 else math.inf
    return _db(peak_row / enbw), _db(cells_power / max(rows, 1) / enbw), snr
