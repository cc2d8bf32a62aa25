"""A complete receiver test on a synthetic capture.

The demo transmits QPSK bursts (a repeated Frank preamble, a marker and a payload, all known)
through a channel with noise at a chosen Es/N0, a carrier phase offset and a step of the received
level, and runs a receiver built from kvaro's parts on the capture, block by block:

    capture -> AGC (telemetry attached) -> PSD             noise floor, band SNR, occupied bw
                                        -> CorrDetector    where the bursts are
                                        -> matched filter, BerMeter.align / score per burst
                                        -> FrameMeter      frame and sync-miss rates

It stops once the BER meter has counted enough symbol errors for the confidence it was asked for
(or at a burst limit), prints SER and BER with their exact confidence intervals next to the
coherent-QPSK theory, and the implementation loss in dB, and saves a figure of the spectrum, the
AGC gain read back from telemetry and the detector's test statistic.

Run with ``python -m kvaro.demo`` (``--help`` lists the parameters).
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from dataclasses import asdict, dataclass, field, fields
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from kvaro import ber, spectral
from kvaro._demo_signal import BurstFormat, Capture, Channel
from kvaro.agc import AGC, settling_samples
from kvaro.spectral import PSD, CorrDetector
from kvaro.telemetry import Telemetry

M = 4  # QPSK


@dataclass
class Settings:
    """Everything the demo can be told on the command line."""

    esn0_db: float = 10.0
    target_errors: int = 200
    conf: float = 0.99
    max_bursts: int = 2000
    payload: int = 1024
    sps: int = 4
    rolloff: float = 0.35
    fs: float = 1.0e6
    phase_deg: float = 40.0
    level_dbfs: float = -30.0
    step_db: float = 10.0
    step_burst: int = 3
    gap: int = 1024
    threshold: float = 4.0
    confirm: int = 2
    agc_ref_db: float = -12.0
    agc_loop_bw: float = 5e-4
    agc_alpha: float = 0.05
    block: int = 16384
    seed: int = 1
    out: str = "demo-out"
    figure: bool = True
    quiet: bool = False


# ---------------------------------------------------------------------------------------------
# Receiver parts


@dataclass
class Candidate:
    """A burst the detector confirmed: its first passing frame and the lag it reported."""

    frame_start: int
    lag: int
    test_stat: float


class BurstFinder:
    """CorrDetector on the AGC output, with an M-of-M confirmation on top.

    The reference is one preamble period, so every frame lying inside the preamble correlates
    fully, at the same lag. A burst is confirmed by `confirm` consecutive dumps above the
    threshold at that same lag (within one sample); a payload or noise frame rarely passes twice
    in a row at one lag.

    The detector runs with threshold 0 so that it reports every dump: the demo keeps the test
    statistic of every frame for the figure and applies the threshold itself.
    """

    def __init__(self, fmt: BurstFormat, threshold: float, confirm: int) -> None:
        self.detector = CorrDetector(fmt.detector_reference(), dwell=1, noise_mode="median")
        self.frame_len = fmt.frame_len
        self.threshold = threshold
        self.confirm = max(confirm, 1)
        self.test_stats: List[float] = []
        self._run: List[Candidate] = []  # passing dumps in a row at one lag
        self._reported = False

    def push(self, y: np.ndarray) -> List[Candidate]:
        found = []
        for lag, _peak, _noise, stat in self.detector.push(y):
            frame_start = len(self.test_stats) * self.frame_len
            self.test_stats.append(stat)
            confirmed = self._observe(Candidate(frame_start, lag, stat))
            if confirmed is not None:
                found.append(confirmed)
        return found

    def _observe(self, c: Candidate) -> Optional[Candidate]:
        if c.test_stat < self.threshold:
            self._run, self._reported = [], False
            return None
        if self._run and not self._same_lag(self._run[-1].lag, c.lag):
            self._run, self._reported = [], False
        self._run.append(c)
        if len(self._run) >= self.confirm and not self._reported:
            self._reported = True
            return self._run[0]
        return None

    def _same_lag(self, a: int, b: int) -> bool:
        d = (a - b) % self.frame_len
        return min(d, self.frame_len - d) <= 1


class SampleBuffer:
    """The recent AGC output, addressed by absolute sample index."""

    def __init__(self) -> None:
        self.start = 0
        self.data = np.zeros(0, np.complex64)

    @property
    def end(self) -> int:
        return self.start + self.data.size

    def append(self, y: np.ndarray) -> None:
        self.data = np.concatenate([self.data, y])

    def window(self, lo: int, hi: int) -> np.ndarray:
        lo = max(lo, self.start)
        return self.data[lo - self.start:hi - self.start]

    def discard_before(self, index: int) -> None:
        index = min(index, self.end)
        if index > self.start:
            self.data = self.data[index - self.start:]
            self.start = index


@dataclass
class BurstResult:
    start: int  # first sample of the burst waveform, from the alignment
    aligned: bool
    errors: int  # payload symbol errors
    phase_deg: float
    evm_db: float


class BurstScorer:
    """Matched filter, symbol timing, marker alignment and scoring of one burst at a time."""

    def __init__(self, fmt: BurstFormat, target_errors: int, conf: float) -> None:
        self.fmt = fmt
        self.meter = ber.BerMeter(m=M, target_errors=target_errors, conf=conf)
        self.meter.set_truth(fmt.truth)
        # Where the burst can start relative to the first confirming frame: the frame lies
        # somewhere in the preamble, and the lag is known only modulo one period.
        self.lead = fmt.delay + (fmt.repeats + 1) * fmt.frame_len + 8 * fmt.sps
        self.span = fmt.waveform_len + 2 * fmt.frame_len + 8 * fmt.sps

    def window_of(self, c: Candidate) -> range:
        lo = c.frame_start - self.lead
        return range(lo, lo + self.lead + self.span)

    def score(self, samples: np.ndarray, first: int) -> BurstResult:
        """Score the burst in `samples`, whose first sample has the index `first`.

        The marker gives the exact alignment (rx[m] carries truth[m + lag]) and the carrier
        phase; only the payload is scored, since preamble and marker are known to the receiver.
        """
        fmt = self.fmt
        rx, offset = self._symbols(samples)
        if not self.meter.align(rx, t0=fmt.marker_start, n_marker=fmt.marker_len):
            return BurstResult(-1, False, 0, math.nan, math.nan)
        lag = self.meter.lag
        lo = fmt.payload_start - lag  # rx index of the first payload symbol
        hi = lo + fmt.payload_len
        errors_before = self.meter.errors
        self.meter.score(rx, lo=lo, hi=hi)
        # rx[m] is matched-filter output sample first + offset + m * sps; truth symbol k peaks
        # there two filter delays after the burst start plus k symbols.
        start = first + offset - 2 * fmt.delay - lag * fmt.sps
        evm = ber.ber_evm_db(rx, lo=lo, hi=hi, m=M)
        return BurstResult(start, True, self.meter.errors - errors_before,
                           math.degrees(self.meter.phase), evm)

    def _symbols(self, samples: np.ndarray) -> tuple[np.ndarray, int]:
        """Matched-filter output at the symbol instants, and the index of the first one.

        The sampling phase is the one with the most output energy: at the right instant the
        raised-cosine pulses peak and the eye is open.
        """
        z = np.convolve(samples, self.fmt.taps.astype(np.float32))
        sps = self.fmt.sps
        energy = [float(np.mean(np.abs(z[p::sps]) ** 2)) for p in range(sps)]
        phase = int(np.argmax(energy))
        return np.ascontiguousarray(z[phase::sps], np.complex64), phase


# ---------------------------------------------------------------------------------------------
# The run


@dataclass
class Traces:
    """What the figure shows."""

    freqs_hz: np.ndarray
    psd_dbfs: np.ndarray
    noise_floor_dbfs: float
    band_hz: tuple[float, float]
    gain_t: np.ndarray
    gain_db: np.ndarray
    level_db: np.ndarray
    step_t: float
    stat_t: np.ndarray
    test_stat: np.ndarray
    threshold: float
    detections_t: np.ndarray
    view_s: float  # the time panels show the capture up to here


@dataclass
class Report:
    settings: Dict[str, Any]
    symbol_rate: float
    samples: int
    seconds: float
    bursts_sent: int
    bursts_found: int
    false_alarms: int
    enough: bool
    spectrum: Dict[str, float]
    agc: Dict[str, float]
    ser: Dict[str, float]
    ber: Dict[str, float]
    fer: Dict[str, float]
    sync_miss: Dict[str, float]
    loss_db: Dict[str, float]
    phase_deg: float
    evm_db: float
    runtime_s: float
    figure: Optional[str] = None
    summary_file: Optional[str] = None
    traces: Optional[Traces] = field(default=None, repr=False)


class Receiver:
    """The receiver chain, fed one block of the capture at a time.

    AGC (publishing into telemetry) -> PSD and CorrDetector -> per burst: matched filter,
    BerMeter.align, BerMeter.score.
    """

    def __init__(self, s: Settings, fmt: BurstFormat, block: int) -> None:
        self.agc = AGC(ref_db=s.agc_ref_db, loop_bw=s.agc_loop_bw, alpha=s.agc_alpha)
        self.telemetry = Telemetry(4096)
        self.telemetry_decim = 4  # keep every 4th loop update
        self.agc.set_telemetry(self.telemetry, "agc", self.telemetry_decim)
        # Room for all the events one block publishes, so that none is dropped between reads.
        updates = block // self.agc.decim // self.telemetry_decim + 1
        self.telemetry.resize(self.telemetry.block_bound(updates))
        self.psd = PSD(n=1024, fs=s.fs, window="blackman-harris", mode="mean")
        self.finder = BurstFinder(fmt, s.threshold, s.confirm)
        self.scorer = BurstScorer(fmt, s.target_errors, s.conf)
        self.buffer = SampleBuffer()
        self.waiting: List[Candidate] = []
        self.confirmed_at: List[int] = []  # frame start of every confirmed burst
        self.gain_db: List[np.ndarray] = []
        self.level_db: List[np.ndarray] = []

    @property
    def meter(self) -> ber.BerMeter:
        return self.scorer.meter

    def feed(self, x: np.ndarray) -> List[BurstResult]:
        """Process the next block; return the bursts that could be scored with it."""
        y = self.agc.steps(x)
        self.psd.accumulate(y)
        self.buffer.append(y)
        events = self.telemetry.read_split()
        self.gain_db.append(events["agc.gain_db"].values)
        self.level_db.append(events["agc.level_db"].values)
        for c in self.finder.push(y):
            self.waiting.append(c)
            self.confirmed_at.append(c.frame_start)
        results = self._score_ready()
        pending = [self.scorer.window_of(c).start for c in self.waiting]
        self.buffer.discard_before(min(pending + [self.buffer.end - self.scorer.span]))
        return results

    def _score_ready(self) -> List[BurstResult]:
        results = []
        for c in [c for c in self.waiting if self.scorer.window_of(c).stop <= self.buffer.end]:
            self.waiting.remove(c)
            w = self.scorer.window_of(c)
            first = max(w.start, self.buffer.start)
            results.append(self.scorer.score(self.buffer.window(first, w.stop), first))
        return results

    def destroy(self) -> None:
        for obj in (self.agc, self.psd, self.finder.detector, self.scorer.meter):
            obj.destroy()
        self.telemetry.close()


class FrameBook:
    """The test side: which bursts were sent, which came through; feeds a FrameMeter.

    A burst counts as synchronised when the receiver found it at its exact sample, and its
    CRC as passed when its payload came through without a symbol error (what a CRC over an
    uncoded payload would say).
    """

    def __init__(self, capture: Capture, latency: int, target_errors: int, conf: float) -> None:
        self.capture = capture
        self.latency = latency  # samples after its start by which a burst has been scored
        self.meter = ber.FrameMeter(target_errors=target_errors, conf=conf)
        self.found: Dict[int, BurstResult] = {}  # by burst start
        self.false_alarms = 0
        self.decided = 0
        self.phases_deg: List[float] = []
        self.evms_db: List[float] = []

    def record(self, results: Sequence[BurstResult]) -> None:
        for r in results:
            if r.aligned and r.start in self.capture.burst_starts:
                self.found[r.start] = r
                self.phases_deg.append(r.phase_deg)
                self.evms_db.append(r.evm_db)
            else:
                self.false_alarms += 1

    def decide(self, position: int, limit: int) -> None:
        """Hand every burst the receiver has had its chance at to the frame meter."""
        starts = self.capture.burst_starts
        while self.decided < min(len(starts), limit) and starts[self.decided] + self.latency <= position:
            r = self.found.get(starts[self.decided])
            self.meter.add(1 if r else 0, 1 if r is not None and r.errors == 0 else 0)
            self.decided += 1

    @property
    def bursts_found(self) -> int:
        return sum(b in self.found for b in self.capture.burst_starts[:self.decided])


class Progress:
    """One status line on stderr for runs that take more than a moment."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self.tty = sys.stderr.isatty()
        self.t0 = time.monotonic()
        self.last = self.t0

    def update(self, text: str) -> None:
        now = time.monotonic()
        if not self.enabled or now - self.t0 < 1.0 or now - self.last < (0.5 if self.tty else 5.0):
            return
        self.last = now
        sys.stderr.write(("\r" if self.tty else "") + text + ("" if self.tty else "\n"))
        sys.stderr.flush()

    def done(self) -> None:
        if self.enabled and self.tty and self.last > self.t0:
            sys.stderr.write("\r" + " " * 78 + "\r")


def interval_dict(iv: ber.BerInterval) -> Dict[str, float]:
    """A BerInterval as a plain dict (JSON-friendly)."""
    return {name: float(getattr(iv, name)) for name in ("p_hat", "lo", "hi", "conf")} | {
        "errors": int(iv.errors), "symbols": int(iv.symbols)}


def make_capture(s: Settings, fmt: BurstFormat) -> Capture:
    slot = s.gap + fmt.waveform_len
    channel = Channel(esn0_db=s.esn0_db, level_dbfs=s.level_dbfs, phase_deg=s.phase_deg,
                      step_db=s.step_db, step_at=s.step_burst * slot + s.gap // 2, gap=s.gap)
    return Capture(fmt, channel, seed=s.seed)


def run(s: Settings) -> Report:
    """Transmit, receive and measure until the BER meter has enough errors."""
    t_start = time.monotonic()
    fmt = BurstFormat(sps=s.sps, rolloff=s.rolloff, payload_len=s.payload)
    capture = make_capture(s, fmt)
    block = max(1024, s.block // 1024 * 1024)  # whole PSD frames and AGC chunks per block
    rx = Receiver(s, fmt, block)
    # A burst is confirmed within its preamble and scored once its whole window is in.
    latency = rx.scorer.lead + rx.scorer.span
    book = FrameBook(capture, latency, s.target_errors, s.conf)
    progress = Progress(not s.quiet)

    position = 0
    while not rx.meter.enough and book.decided < s.max_bursts:
        book.record(rx.feed(capture.read(block)))
        position += block
        book.decide(position, s.max_bursts)
        progress.update(f"  {book.decided} bursts, {rx.meter.errors}/{s.target_errors} symbol "
                        f"errors in {rx.meter.symbols:,} symbols")
    progress.done()

    traces = collect_traces(s, fmt, rx, capture.channel.step_at)
    report = summarize(s, fmt, rx, book, traces, position)
    report.runtime_s = time.monotonic() - t_start
    rx.destroy()
    book.meter.destroy()
    return report


# ---------------------------------------------------------------------------------------------
# Numbers


def summarize(s: Settings, fmt: BurstFormat, rx: Receiver, book: FrameBook, traces: Traces,
              samples: int) -> Report:
    esn0 = 10 ** (s.esn0_db / 10)
    ser = interval_dict(rx.meter.ser()) | {"theory": ber.ber_theory_ser(M, esn0)}
    ber_ = interval_dict(rx.meter.ber()) | {"theory": ber.ber_theory_ber(M, esn0)}
    fer_theory = 1.0 - (1.0 - ser["theory"]) ** fmt.payload_len
    return Report(
        settings=asdict(s), symbol_rate=s.fs / s.sps, samples=samples, seconds=samples / s.fs,
        bursts_sent=book.decided, bursts_found=book.bursts_found,
        false_alarms=book.false_alarms, enough=bool(rx.meter.enough),
        spectrum=spectrum_numbers(s, rx.psd), agc=agc_numbers(s, traces), ser=ser, ber=ber_,
        fer=interval_dict(book.meter.fer()) | {"theory": fer_theory},
        sync_miss=interval_dict(book.meter.sync_miss()),
        loss_db=implementation_loss(s.esn0_db, ser),
        phase_deg=float(np.mean(book.phases_deg)) if book.phases_deg else math.nan,
        evm_db=float(np.mean(book.evms_db)) if book.evms_db else math.nan,
        runtime_s=0.0, traces=traces)


def spectrum_numbers(s: Settings, psd: PSD) -> Dict[str, float]:
    """Noise floor, band SNR and occupied bandwidth of the averaged spectrum."""
    rs = s.fs / s.sps
    floor_db = psd.noise_floor()
    return {
        "noise_floor_dbfs": floor_db,
        "band_snr_db": psd.snr(-rs / 2, rs / 2),
        "occupied_bw_hz": signal_bandwidth(psd, (1 + s.rolloff) * rs, 0.99),
        "theory_bw_hz": raised_cosine_obw(rs, s.rolloff, 0.99),
        "rbw_hz": psd.rbw,
    }


def signal_bandwidth(psd: PSD, band_hz: float, fraction: float) -> float:
    """Occupied bandwidth of the signal alone.

    At a moderate Es/N0 the noise carries a good part of the total power, so `fraction` of all
    of it spans nearly the whole spectrum. The noise per bin is measured outside the signal's
    band and taken off every bin before the power is summed up.
    """
    power = psd.power_twosided()
    if power is None:
        return 0.0
    freqs = (np.arange(power.size) - power.size // 2) * psd.fs / power.size
    outside = np.abs(freqs) > 0.55 * band_hz
    noise = float(np.mean(power[outside])) if outside.any() else 0.0
    return spectral.obw_from_power(power.astype(np.float64) - noise, psd.fs, fraction)


def raised_cosine_obw(rs: float, rolloff: float, fraction: float) -> float:
    """Bandwidth holding `fraction` of the power of a root-raised-cosine signal.

    Its power spectrum is the raised-cosine shape: flat to (1 - rolloff) rs / 2, then a
    half-cosine down to zero at (1 + rolloff) rs / 2. Integrated numerically on a fine grid.
    """
    f = np.linspace(0.0, (1 + rolloff) / 2, 100_001)  # in units of rs, one side
    edge = (1 - rolloff) / 2
    x = np.where(f <= edge, 1.0, 0.5 * (1 + np.cos(np.pi / max(rolloff, 1e-12) * (f - edge))))
    area = np.concatenate([[0.0], np.cumsum((x[1:] + x[:-1]) / 2 * np.diff(f))])
    return 2 * rs * float(np.interp(fraction * area[-1], area, f))


def agc_numbers(s: Settings, t: Traces) -> Dict[str, float]:
    """Median AGC gain over the half before the level step and the half after it."""
    before = t.gain_db[(t.gain_t >= t.step_t / 2) & (t.gain_t < t.step_t)]
    after_t = t.gain_t[t.gain_t > t.step_t]
    after = t.gain_db[t.gain_t > (after_t[0] + after_t[-1]) / 2] if after_t.size else after_t

    def median(x: np.ndarray) -> float:
        return float(np.median(x)) if x.size else math.nan

    return {
        "gain_before_db": median(before),
        "gain_after_db": median(after),
        "settling_samples": float(settling_samples(s.agc_loop_bw, s.agc_alpha, -s.step_db, 1.0)),
    }


def implementation_loss(esn0_db: float, ser: Dict[str, float]) -> Dict[str, float]:
    """dB of Es/N0 that theory would need for the measured SER, taken off the set Es/N0.

    The interval of the SER maps onto one for the loss: a higher error rate means a larger loss.
    """
    def loss(p: float) -> float:
        return esn0_db - ber.ber_esn0_db_for_ser(M, p) if p > 0 and math.isfinite(p) else math.nan

    return {"db": loss(ser["p_hat"]), "lo": loss(ser["lo"]), "hi": loss(ser["hi"])}


def collect_traces(s: Settings, fmt: BurstFormat, rx: Receiver, step_at: int) -> Traces:
    psd_db = rx.psd.psd_db()
    nfft = rx.psd.nfft
    gain_db, level_db = np.concatenate(rx.gain_db), np.concatenate(rx.level_db)
    # The AGC publishes once per chunk of `decim` samples, and telemetry keeps every
    # telemetry_decim-th publication, the first one included.
    spacing = rx.agc.decim * rx.telemetry_decim
    gain_t = (np.arange(gain_db.size) * spacing + rx.agc.decim) / s.fs
    stats = np.asarray(rx.finder.test_stats, np.float32)
    half_bw = (1 + s.rolloff) * s.fs / s.sps / 2
    return Traces(
        freqs_hz=(np.arange(nfft) - nfft // 2) * s.fs / nfft,
        psd_dbfs=psd_db if psd_db is not None else np.full(nfft, -200.0, np.float32),
        noise_floor_dbfs=rx.psd.noise_floor(), band_hz=(-half_bw, half_bw),
        gain_t=gain_t, gain_db=gain_db, level_db=level_db, step_t=step_at / s.fs,
        stat_t=(np.arange(stats.size) + 1) * fmt.frame_len / s.fs, test_stat=stats,
        threshold=s.threshold,
        detections_t=(np.asarray(rx.confirmed_at) + fmt.frame_len) / s.fs,
        view_s=(s.step_burst + 8) * (s.gap + fmt.waveform_len) / s.fs)


# ---------------------------------------------------------------------------------------------
# Output


def format_report(r: Report) -> str:
    s = r.settings
    ser, ber_, fer = r.ser, r.ber, r.fer
    pct = f"{100 * ser['conf']:g}%"
    sp, loss = r.spectrum, r.loss_db
    lines = [
        f"kvaro receiver test: QPSK at {r.symbol_rate / 1e3:g} kBd, {s['sps']} samples/symbol, "
        f"RRC {s['rolloff']:g}, Es/N0 {s['esn0_db']:g} dB, phase {s['phase_deg']:+g} deg, "
        f"level step {s['step_db']:+g} dB",
        f"  capture   {r.bursts_sent} bursts, {r.samples:,} samples ({1e3 * r.seconds:.1f} ms)"
        f"{'' if r.enough else '  [burst limit reached before target errors]'}",
        f"  spectrum  floor {sp['noise_floor_dbfs']:.1f} dBFS/bin "
        f"(RBW {sp['rbw_hz'] / 1e3:.2f} kHz), band SNR {sp['band_snr_db']:.1f} dB, 99% bandwidth above the floor "
        f"{sp['occupied_bw_hz'] / 1e3:.1f} kHz (theory {sp['theory_bw_hz'] / 1e3:.1f})",
        f"  AGC       {agc_summary(r)}",
        f"  detector  {r.bursts_found}/{r.bursts_sent} bursts found at their exact sample, "
        f"{r.false_alarms} false alarms; carrier phase {r.phase_deg:+.1f} deg, "
        f"EVM {r.evm_db:.1f} dB",
        f"  SER       {ser['p_hat']:.3e}  [{ser['lo']:.3e}, {ser['hi']:.3e}] {pct}   "
        f"theory {ser['theory']:.3e}   ({ser['errors']} errors / {ser['symbols']:,} symbols)",
        f"  BER       {ber_['p_hat']:.3e}  [{ber_['lo']:.3e}, {ber_['hi']:.3e}] {pct}   "
        f"theory {ber_['theory']:.3e}   ({ber_['errors']} errors / {ber_['symbols']:,} bits)",
        f"  loss      {loss['db']:+.2f} dB  [{loss['lo']:+.2f}, {loss['hi']:+.2f}] "
        f"(Es/N0 theory needs for the measured SER, below the set {s['esn0_db']:g} dB)",
        f"  FER       {fer['p_hat']:.3e}  [{fer['lo']:.3e}, {fer['hi']:.3e}] {pct}   "
        f"theory {fer['theory']:.3e}   ({fer['errors']} of {fer['symbols']} frames; "
        f"sync misses {r.sync_miss['errors']})",
    ]
    outputs = [p for p in (r.figure, r.summary_file) if p]
    lines.append(f"  output    {', '.join(outputs)}   ({r.runtime_s:.1f} s)")
    return "\n".join(lines)


def agc_summary(r: Report) -> str:
    a, step = r.agc, r.settings["step_db"]
    settling = (f"a {step:g} dB step settles to 1 dB in {a['settling_samples']:.0f} samples "
                f"(settling_samples)")
    if math.isnan(a["gain_before_db"]) or math.isnan(a["gain_after_db"]):
        return f"the run ended before the level step; {settling}"
    return (f"gain {a['gain_before_db']:+.1f} dB before the step, {a['gain_after_db']:+.1f} dB "
            f"after; {settling}")


def write_outputs(r: Report, out_dir: str, figure: bool) -> None:
    os.makedirs(out_dir, exist_ok=True)
    if figure and r.traces is not None:
        t0 = time.monotonic()
        from kvaro._demo_figure import save_figure  # matplotlib only when a figure is wanted

        r.figure = save_figure(r.traces, os.path.join(out_dir, "receiver_test.png"))
        r.runtime_s += time.monotonic() - t0
    r.summary_file = os.path.join(out_dir, "report.json")
    summary = {f.name: getattr(r, f.name) for f in fields(r) if f.name != "traces"}
    with open(r.summary_file, "w") as out:
        json.dump(summary, out, indent=2, default=float)


# ---------------------------------------------------------------------------------------------
# Command line


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m kvaro.demo", description=__doc__)
    p.formatter_class = argparse.RawDescriptionHelpFormatter
    d = Settings()

    def option(flag: str, kind: type, help: str) -> None:
        dest = flag[2:].replace("-", "_")
        p.add_argument(flag, type=kind, default=getattr(d, dest),
                       help=help + " (default %(default)s)")

    option("--esn0-db", float, "Es/N0 of the channel, dB")
    option("--target-errors", int, "symbol errors to count before stopping")
    option("--conf", float, "two-sided confidence level of the intervals")
    option("--max-bursts", int, "stop after this many bursts in any case")
    option("--payload", int, "payload symbols per burst")
    option("--sps", int, "samples per symbol")
    option("--rolloff", float, "root-raised-cosine roll-off")
    option("--fs", float, "sample rate, Hz")
    option("--phase-deg", float, "carrier phase offset, degrees")
    option("--level-dbfs", float, "burst signal power before the level step, dBFS")
    option("--step-db", float, "received level step, dB")
    option("--step-burst", int, "the level step comes in the gap before this burst")
    option("--gap", int, "noise-only samples before each burst")
    option("--threshold", float, "detector test-statistic gate")
    option("--confirm", int, "consecutive frames at one lag that confirm a burst")
    option("--agc-ref-db", float, "AGC target output power, dBFS")
    option("--agc-loop-bw", float, "AGC loop bandwidth, cycles per sample")
    option("--agc-alpha", float, "AGC power-detector coefficient")
    option("--block", int, "samples per processing block (whole multiples of 1024)")
    option("--seed", int, "noise seed")
    option("--out", str, "folder for receiver_test.png and report.json")
    p.add_argument("--no-figure", dest="figure", action="store_false", help="skip the figure")
    p.add_argument("--quiet", action="store_true", help="no progress line")
    return p


def check(p: argparse.ArgumentParser, s: Settings) -> None:
    """Refuse the settings the demo cannot run with."""
    rules = [
        (s.sps >= 2, "--sps must be at least 2"),
        (s.payload >= 1, "--payload must be at least 1"),
        (s.target_errors >= 1, "--target-errors must be at least 1"),
        (s.max_bursts >= 1, "--max-bursts must be at least 1"),
        (0.0 < s.conf < 1.0, "--conf must lie in (0, 1)"),
        (0.0 <= s.rolloff <= 1.0, "--rolloff must lie in [0, 1]"),
        (s.fs > 0.0, "--fs must be positive"),
        (s.gap >= 0 and s.step_burst >= 0, "--gap and --step-burst must not be negative"),
        (s.confirm >= 1, "--confirm must be at least 1"),
    ]
    for ok, message in rules:
        if not ok:
            p.error(message)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    settings = Settings(**vars(parser.parse_args(argv)))
    check(parser, settings)
    report = run(settings)
    write_outputs(report, settings.out, settings.figure)
    print(format_report(report))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
