"""The averaged spectrum of a stream, published every N frames."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from ..measure import Spectrum, SpectrumAccumulator
from ._buffers import ask_for_long_buffers, new_items
from ._pmt import listened, to_pmt

__all__ = ["spectrum_probe"]

PORT = "spectrum"
#: The stream tag a tuned source (UHD, gr-osmosdr, SoapySDR) puts at the first sample of a new
#: centre frequency; its value is the frequency in Hz.
RETUNE_TAG = "rx_freq"


def _bands(bands: Sequence[Sequence[float]]) -> list[tuple[float, float]]:
    out = []
    for band in bands:
        if len(band) != 2:
            raise ValueError(f"bands: each band is (low Hz, high Hz), got {band!r}")
        out.append((float(band[0]), float(band[1])))
    return out


class spectrum_probe(gr.basic_block):  # type: ignore[misc]
    """Welch's averaged spectrum of a complex stream (:class:`kvaro.measure.SpectrumAccumulator`),
    published on the message port ``spectrum`` every ``frames`` frames.

    Report k averages frames k*frames ... (k+1)*frames - 1 of the stream (frame i starts at
    sample i*hop, hop = nfft - round(overlap*nfft)), so it equals
    ``kvaro.measure.spectrum(x[k*frames*hop : (k*frames + frames - 1)*hop + nfft], ...)`` with
    the same arguments; with ``cumulative`` report k averages every frame from the start of the
    stream up to frame (k+1)*frames - 1 instead. A partial interval waits, through stop() and
    start(), for the frames that complete it.

    A stream tag ``rx_freq`` (what tuned sources put at the first sample after a retune; its
    value the new centre in Hz) starts the reports over at its sample with that centre: no report
    mixes two centres. The frames begun before the tag that no report has covered are left out,
    and a message ``{"event": "retune", "sample", "center_hz", "samples_dropped"}`` says so
    (``sample`` counted from the block's first sample, as ``sample_start``). A cumulative probe
    starts its average over at the tag. An ``rx_freq`` value that is not a number is counted in
    :meth:`summary` and otherwise ignored.

    A message is a PMT dict with the keys of :meth:`kvaro.measure.Spectrum.to_dict`
    (``freq_hz`` and ``level_dbfs`` as f64vectors, ``rbw_hz``, ``noise_floor_dbfs``, ...), and
    ``peaks`` (``to_dict(peaks=peaks, min_snr_db=min_snr_db)``: up to ``peaks`` dicts of
    ``freq_hz``, ``level_dbfs``, ``snr_db``, the local maxima at least ``min_snr_db`` above the
    noise floor, highest first), ``occupied_bw_hz``, and ``report`` (k), ``sample_start`` and
    ``time_s`` (the first sample of the report's first frame, counted from the block's first
    sample, and that over the rate) and ``bands`` (a dict of ``low_hz``, ``high_hz``,
    ``power_dbfs``, ``snr_db`` for each band asked for). With no block subscribed to the port
    when the flowgraph starts, the reports are not built (:meth:`last_report` builds the last
    one when asked).

    Parameters
    ----------
    samp_rate : float
        Sample rate of the stream, Hz: the frequency axis and the resolution bandwidth.
    center_freq : float or None
        Centre frequency, Hz, added to the frequency axis; None leaves it relative.
    nfft, window, overlap, average, full_scale, beta
        As :class:`kvaro.measure.SpectrumAccumulator` (``overlap`` defaults to 0.5 there too).
    frames : int
        Frames per report, >= 1.
    peaks : int
        Peaks per report, >= 0.
    min_snr_db : float
        Least height above the noise floor of a reported peak, dB.
    bands : sequence of (float, float)
        Bands (low, high) Hz whose integrated power is reported.
    cumulative : bool
        Average from the start of the stream rather than over each interval.
    vector_out : bool
        Add an output port of float32 vectors of ``nfft`` levels (dBFS, DC-centred), one per
        report, for a QT vector sink.

    Raises
    ------
    ValueError
        For arguments SpectrumAccumulator refuses, ``frames`` < 1, ``peaks`` < 0 or a band
        that is not a pair.
    """

    def __init__(
        self,
        samp_rate: float = 1.0,
        center_freq: float | None = None,
        nfft: int = 4096,
        window: str = "hann",
        overlap: float = 0.5,
        average: str = "mean",
        frames: int = 16,
        full_scale: float = 1.0,
        beta: float = 8.0,
        peaks: int = 5,
        min_snr_db: float = 10.0,
        bands: Sequence[Sequence[float]] = (),
        cumulative: bool = False,
        vector_out: bool = False,
    ) -> None:
        if int(frames) < 1:
            raise ValueError(f"frames must be >= 1, got {frames}")
        self._args: dict[str, Any] = dict(
            nfft=int(nfft),
            window=window,
            overlap=float(overlap),
            average=average,
            rate=float(samp_rate),
            center=None if center_freq is None else float(center_freq),
            full_scale=float(full_scale),
            beta=float(beta),
        )
        first = SpectrumAccumulator(**self._args)  # validates the arguments before GNU Radio sees them
        self.nfft, self.hop, self.frames = first.nfft, first.hop, int(frames)
        self.cumulative, self.vector_out = bool(cumulative), bool(vector_out)
        self.set_peaks(peaks)
        self.set_min_snr_db(min_snr_db)
        self.set_bands(bands)
        gr.basic_block.__init__(
            self,
            name="kvaro_spectrum_probe",
            in_sig=[np.complex64],
            out_sig=[(np.float32, self.nfft)] if self.vector_out else [],
        )
        ask_for_long_buffers(self, outputs=False)  # the vectors are few: their buffer stays as it is
        self.message_port_register_out(pmt.intern(PORT))
        self._fresh = first.get_state()  # an accumulator restored from it starts over, without new plans
        self._pool: list[SpectrumAccumulator] = [first]
        self._open: list[tuple[int, SpectrumAccumulator]] = []  # (first sample, accumulator) being fed
        self._span = (self.frames - 1) * self.hop + self.nfft  # samples of one interval
        self._next_start = 0  # first sample of the next interval to open
        self._seen = 0
        self._reports = 0
        self._last: dict[str, Any] | tuple[Spectrum, int, int] | None = None
        self._listened = True  # until start() asks GNU Radio
        self._vectors: list[np.ndarray] = []
        self._retunes: list[tuple[int, float]] = []  # (block sample, centre Hz) not reached yet
        self._tags_upto = 0  # input items (of this run) whose tags are already taken
        self._retuned = 0
        self._dropped = 0
        self._bad_tags = 0
        self._covered = 0  # samples before this are in a published report, or before a retune
        self._cum_start = 0  # where a cumulative average began (the last retune)
        self._cum_reports = 0  # reports published before it

    # -- callbacks ------------------------------------------------------------------------------

    def set_center_freq(self, center_freq: float | None) -> None:
        """Centre frequency, Hz, of the reports published from now on (None: relative axis)."""
        self._args["center"] = None if center_freq is None else float(center_freq)
        for _, acc in self._open:
            acc.center = self._args["center"]
        for acc in self._pool:
            acc.center = self._args["center"]

    def set_peaks(self, peaks: int) -> None:
        """Peaks per report, >= 0."""
        if int(peaks) < 0:
            raise ValueError(f"peaks must be >= 0, got {peaks}")
        self.peaks = int(peaks)

    def set_min_snr_db(self, min_snr_db: float) -> None:
        """Least height of a reported peak above the noise floor, dB."""
        self.min_snr_db = float(min_snr_db)

    def set_bands(self, bands: Sequence[Sequence[float]]) -> None:
        """Bands (low, high) Hz whose power the reports give."""
        self.bands = _bands(bands)

    # -- results --------------------------------------------------------------------------------

    @property
    def reports(self) -> int:
        """Reports published so far."""
        return self._reports

    def last_report(self) -> dict[str, Any] | None:
        """The last report as a Python dict (the message before conversion), or None."""
        if self._last is None:
            return None
        if isinstance(self._last, tuple):  # published to nobody: described when asked
            self._last = self._describe(*self._last)
        return self._last

    def _describe(self, spectrum: Spectrum, start: int, report: int) -> dict[str, Any]:
        """Report number ``report``: ``spectrum.to_dict()`` with this block's peak settings, the
        report number, its first sample (``start``) and the bands."""
        d = spectrum.to_dict(peaks=self.peaks, min_snr_db=self.min_snr_db)
        # The same numbers as the lists of to_dict(), handed over as arrays: converted at once.
        d.update(freq_hz=spectrum.freqs, level_dbfs=spectrum.dbfs, density_dbfs_per_hz=spectrum.dbfs_per_hz)
        d["report"] = report
        d["sample_start"] = start
        d["time_s"] = start / spectrum.rate
        d["bands"] = [
            {"low_hz": lo, "high_hz": hi, "power_dbfs": spectrum.band_power(lo, hi), "snr_db": spectrum.snr(lo, hi)}
            for lo, hi in self.bands
        ]
        return d

    def summary(self) -> dict[str, Any]:
        """Counts so far: ``samples_in``, ``reports``, ``retunes``, ``samples_dropped`` (at
        retunes) and ``bad_retune_tags``.

        Returns
        -------
        dict
        """
        return {
            "event": "summary",
            "samples_in": self._seen,
            "reports": self._reports,
            "retunes": self._retuned,
            "samples_dropped": self._dropped,
            "bad_retune_tags": self._bad_tags,
        }

    def start(self) -> bool:
        self._listened = listened(self, PORT)
        self._tags_upto = 0  # GNU Radio counts items from 0 again in each run
        return True

    def _publish(self, spectrum: Spectrum, start: int) -> None:
        if self._listened:
            self._last = self._describe(spectrum, start, self._reports)
            self.message_port_pub(pmt.intern(PORT), to_pmt(self._last))
        else:
            self._last = (spectrum, start, self._reports)
        self._reports += 1
        if self.vector_out:
            self._vectors.append(spectrum.dbfs.astype(np.float32))

    # -- stream ---------------------------------------------------------------------------------

    def _take(self) -> SpectrumAccumulator:
        acc = self._pool.pop() if self._pool else SpectrumAccumulator(**self._args)
        acc.set_state(self._fresh)
        acc.center = self._args["center"]
        return acc

    def _feed_intervals(self, x: np.ndarray) -> None:
        pos, end = self._seen, self._seen + x.shape[0]
        while self._next_start < end:
            self._open.append((self._next_start, self._take()))
            self._next_start += self.frames * self.hop
        done = []
        for start, acc in self._open:
            have, stop = start + acc.samples_seen, min(end, start + self._span)
            if stop > have:
                acc.push(x[have - pos : stop - pos])
            if acc.samples_seen == self._span:
                done.append((start, acc))
        for start, acc in done:  # in stream order, as opened
            self._covered = max(self._covered, start + self._span)
            self._publish(acc.result(), start)
            self._open.remove((start, acc))
            self._pool.append(acc)

    def _feed_cumulative(self, x: np.ndarray) -> None:
        if not self._open:
            self._open.append((0, self._take()))
        acc = self._open[0][1]
        i = 0
        while i < x.shape[0]:
            # The sample that completes the next report's last frame.
            due = (self.frames * (self._reports - self._cum_reports + 1) - 1) * self.hop + self.nfft
            k = min(x.shape[0], i + due - acc.samples_seen)
            acc.push(x[i:k])
            i = k
            if acc.samples_seen == due:
                self._covered = self._cum_start + due
                self._publish(acc.result(), self._cum_start)

    def _drain(self, out: Any, n: int) -> int:
        """Write waiting vectors after the first ``n`` items of ``out``; the items written."""
        m = min(len(self._vectors), out.shape[0] - n)
        for j in range(m):
            out[n + j] = self._vectors[j]
        del self._vectors[:m]
        return n + m

    def _feed_plain(self, x: np.ndarray) -> None:
        if self.cumulative:
            self._feed_cumulative(x)
        else:
            self._feed_intervals(x)
        self._seen += x.shape[0]

    def _feed(self, x: np.ndarray) -> None:
        while self._retunes and self._retunes[0][0] < self._seen + x.shape[0]:
            at, center = self._retunes.pop(0)
            k = max(0, at - self._seen)
            self._feed_plain(x[:k])
            x = x[k:]
            self._retune(center)
        self._feed_plain(x)

    def _retune(self, center: float) -> None:
        """Start the reports over at the next sample, at ``center`` Hz."""
        lost = max(0, self._seen - self._covered)
        self._pool.extend(acc for _, acc in self._open)
        self._open = []
        self._next_start = self._covered = self._cum_start = self._seen
        self._cum_reports = self._reports
        self._dropped += lost
        self._retuned += 1
        self.set_center_freq(center)
        if self._listened:
            msg = {"event": "retune", "sample": self._seen, "center_hz": center, "samples_dropped": lost}
            self.message_port_pub(pmt.intern(PORT), to_pmt(msg))

    def _take_retunes(self, n: int) -> None:
        """Queue the ``rx_freq`` tags on the next ``n`` new input items not taken before."""
        first = self.nitems_read(0)
        lo = max(first, self._tags_upto)
        if first + n <= lo:
            return
        for tag in self.get_tags_in_range(0, lo, first + n, pmt.intern(RETUNE_TAG)):
            if pmt.is_number(tag.value) and not pmt.is_complex(tag.value):
                self._retunes.append((self._seen + int(tag.offset - first), float(pmt.to_double(tag.value))))
            else:
                self._bad_tags += 1
        self._retunes.sort(key=lambda r: r[0])
        self._tags_upto = first + n

    def general_work(self, input_items: Any, output_items: Any) -> int:
        x = new_items(input_items[0])
        self._take_retunes(x.shape[0])
        if not self.vector_out:
            self._feed(x)
            self.consume(0, x.shape[0])
            return 0
        out = output_items[0]
        n = self._drain(out, 0)
        # A stretch of frames*hop samples completes at most one report: take no more input than
        # the output has room for, so that no report waits once the input has ended.
        step, taken = self.frames * self.hop, 0
        while taken < x.shape[0] and len(self._vectors) < out.shape[0] - n:
            k = min(x.shape[0], taken + step)
            self._feed(x[taken:k])
            taken = k
        self.consume(0, taken)
        return self._drain(out, n)
