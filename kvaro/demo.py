"""A complete receiver test through a real recording: ``kvaro demo`` (or ``python -m kvaro.demo``).

The demo writes a SigMF recording with `kvaro synth`'s generator (QPSK bursts with a known
preamble, marker and payload, white noise at a chosen Es/N0, a carrier phase offset and a level
step) into the output folder, then measures that file as the commands do (kvaro.measure):

    kvaro psd     spectrum: noise floor, band SNR, occupied bandwidth of the signal
    kvaro detect  where the bursts are (written into the recording as SigMF annotations)
    kvaro ber     per detected burst: matched filter, marker alignment, scoring, until the
                  errors asked for are counted

and reports SER, BER and FER with their exact confidence intervals next to coherent-QPSK
theory, the implementation loss, and how many bursts were found at their exact sample (the
synthesiser's list of burst starts is the test side's truth). Report, JSON and figures go
into the output folder. The recording is made just long enough for the errors asked for, so the
run takes a few seconds.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from collections.abc import Sequence
from dataclasses import asdict, dataclass
from typing import Any, TextIO

import numpy as np

from kvaro import _json, ber
from kvaro.measure import Spectrum
from kvaro.measure._plot import Figures, figure_title
from kvaro.measure.ber import Rate
from kvaro.measure.bursts import bursts
from kvaro.synth import MAX_DB, MAX_SAMPLES, SynthSettings

M = 4  # QPSK


@dataclass
class Settings:
    """Everything the demo can be told on the command line."""

    esn0_db: float = 11.0
    target_errors: int = 100
    conf: float = 0.99
    max_bursts: int = 4000
    payload: int = 128
    sps: int = 4
    rolloff: float = 0.35
    fs: float = 1.0e6
    center: float = 915.0e6
    phase_deg: float = 40.0
    noise_dbfs: float = -40.0
    step_db: float = 10.0
    step_burst: int = 3
    gap: int = 1024
    threshold: float = 8.0
    seed: int = 1
    out: str = "demo-out"
    figure: bool = True
    quiet: bool = False


def add_arguments(p: argparse.ArgumentParser) -> None:
    """Add the demo's options (all but ``--quiet``, which the caller's output options give).

    Parameters
    ----------
    p : argparse.ArgumentParser
        The parser of ``kvaro demo`` or of ``python -m kvaro.demo``.
    """
    d = Settings()

    def option(flag: str, kind: type, help: str) -> None:
        dest = flag[2:].replace("-", "_")
        p.add_argument(flag, type=kind, default=getattr(d, dest), help=help + " (default %(default)s)")

    option("--esn0-db", float, "Es/N0 of the bursts, dB")
    option("--target-errors", int, "symbol errors to count before stopping")
    option("--conf", float, "two-sided confidence level of the intervals")
    option("--max-bursts", int, "bursts in the recording at most")
    option("--payload", int, "payload symbols per burst")
    option("--sps", int, "samples per symbol")
    option("--rolloff", float, "root-raised-cosine roll-off")
    option("--fs", float, "sample rate, Hz")
    option("--center", float, "centre frequency, Hz")
    option("--phase-deg", float, "carrier phase offset, degrees")
    option("--noise-dbfs", float, "noise power over the band, dBFS")
    option("--step-db", float, "received level step, dB")
    option("--step-burst", int, "the level step comes in the gap before this burst")
    option("--gap", int, "noise-only samples before each burst")
    option("--threshold", float, "detector peak/noise threshold")
    option("--seed", int, "noise seed")
    option("--out", str, "folder for the recording, report and figures")
    p.add_argument("--no-figure", dest="figure", action="store_false", help="skip the figures")


def check(p: argparse.ArgumentParser, s: Settings) -> None:
    """Refuse the settings the demo cannot run with.

    Parameters
    ----------
    p : argparse.ArgumentParser
        Its ``error`` reports the first setting at fault (and exits with status 2).
    s : Settings
        The settings.
    """
    for name, value in asdict(s).items():
        if isinstance(value, float) and not math.isfinite(value):
            p.error(f"--{name.replace('_', '-')} must be a finite number, got {value}")
    for name in ("esn0_db", "noise_dbfs", "step_db"):
        if abs(getattr(s, name)) > MAX_DB:
            p.error(f"--{name.replace('_', '-')} must lie within +-{MAX_DB:g} dB")
    rules = [
        (s.sps >= 2, "--sps must be at least 2"),
        (s.payload >= 1, "--payload must be at least 1"),
        (s.target_errors >= 1, "--target-errors must be at least 1"),
        (s.max_bursts >= 1, "--max-bursts must be at least 1"),
        (0.0 < s.conf < 1.0, "--conf must lie in (0, 1)"),
        (0.0 <= s.rolloff <= 1.0, "--rolloff must lie in [0, 1]"),
        (s.fs > 0.0, "--fs must be positive"),
        (s.gap >= 0 and s.step_burst >= 0, "--gap and --step-burst must not be negative"),
        (s.threshold > 0.0, "--threshold must be positive"),
    ]
    for ok, message in rules:
        if not ok:
            p.error(message)
    try:  # the recording they make: finite, and no longer than synth makes
        synth_settings(s).check()
    except ValueError:
        p.error(
            f"these settings make a recording longer than kvaro synth writes ({MAX_SAMPLES} samples); "
            "lower --max-bursts, --payload or --gap, or raise --fs"
        )


def settings_of(args: argparse.Namespace) -> Settings:
    """The demo's settings from parsed arguments (those :func:`add_arguments` added).

    Parameters
    ----------
    args : argparse.Namespace
        Parsed; fields the demo has no setting for are ignored, missing ones keep their default.

    Returns
    -------
    Settings
    """
    return Settings(**{k: getattr(args, k) for k in asdict(Settings()) if hasattr(args, k)})


# ---------------------------------------------------------------------------------------------
# The recording


def synth_settings(s: Settings) -> SynthSettings:
    """The recording to make: just long enough to count the errors asked for (within the
    burst limit), with the level step in the gap before burst ``s.step_burst``.

    Parameters
    ----------
    s : Settings

    Returns
    -------
    kvaro.synth.SynthSettings
    """
    syn = SynthSettings(
        rate_hz=s.fs,
        center_hz=s.center,
        tones=[],
        noise_dbfs=s.noise_dbfs,
        esn0_db=s.esn0_db,
        sps=s.sps,
        rolloff=s.rolloff,
        payload=s.payload,
        gap=s.gap,
        phase_deg=s.phase_deg,
        step_db=s.step_db,
        seed=s.seed,
        annotate_bursts=False,
    )  # the test side keeps the truth to itself
    fmt = syn.burst_format()
    scored = fmt.truth.size - fmt.marker_len  # symbols scored per burst
    ser = ber.ber_theory_ser(M, 10 ** (s.esn0_db / 10))
    # 1.3 x the expected need (short by 3 standard deviations at 100 errors), and a few bursts
    # at least.
    count = min(s.max_bursts, max(8, s.step_burst + 2, math.ceil(1.3 * s.target_errors / max(ser, 1e-12) / scored)))
    slot = s.gap + fmt.waveform_len
    syn.duration_s = (count * slot + s.gap) / s.fs
    syn.step_s = (s.step_burst * slot + s.gap // 2) / s.fs
    return syn


# ---------------------------------------------------------------------------------------------
# The numbers


def raised_cosine_obw(rs: float, rolloff: float, fraction: float) -> float:
    """Bandwidth holding a share of the power of a root-raised-cosine signal.

    Its power spectrum is the raised-cosine shape: flat to (1 - rolloff) rs / 2, then a
    half-cosine down to zero at (1 + rolloff) rs / 2. Integrated numerically on a fine grid.

    Parameters
    ----------
    rs : float
        Symbol rate, Bd.
    rolloff : float
        In [0, 1].
    fraction : float
        The share of the power, in (0, 1].

    Returns
    -------
    float
        The bandwidth, Hz, centred on the carrier.
    """
    f = np.linspace(0.0, (1 + rolloff) / 2, 100_001)  # in units of rs, one side
    edge = (1 - rolloff) / 2
    x = np.where(f <= edge, 1.0, 0.5 * (1 + np.cos(np.pi / max(rolloff, 1e-12) * (f - edge))))
    area = np.concatenate([[0.0], np.cumsum((x[1:] + x[:-1]) / 2 * np.diff(f))])
    return 2 * rs * float(np.interp(fraction * area[-1], area, f))


def spectrum_numbers(s: Settings, sp: Spectrum) -> dict[str, float]:
    """The spectrum's numbers in the report, with the band SNR and the bandwidth theory gives.

    Parameters
    ----------
    s : Settings
    sp : kvaro.measure.Spectrum
        Of the recording.

    Returns
    -------
    dict
        ``noise_floor_dbfs``, ``band_snr_db`` (within one symbol rate around the carrier),
        ``occupied_bw_hz`` (99% of the power above the floor), ``theory_bw_hz``, ``rbw_hz``.
    """
    rs, summary = s.fs / s.sps, sp.summary()
    centre = sp.center or 0.0
    return {
        "noise_floor_dbfs": summary.noise_floor_dbfs,
        "band_snr_db": sp.snr(centre - rs / 2, centre + rs / 2),
        "occupied_bw_hz": summary.occupied_bw_hz,
        "theory_bw_hz": raised_cosine_obw(rs, s.rolloff, 0.99),
        "rbw_hz": sp.rbw,
    }


@dataclass
class Bookkeeping:
    """The test side: which bursts were sent, which the receiver found at their exact sample."""

    sent: int
    found: int
    false_alarms: int
    fer: Rate
    sync_miss: Rate


def book(
    sent: Sequence[int],
    detections: Sequence[int],
    scored: Sequence[int],
    errors: Sequence[int],
    conf: float,
    fer_target: int,
) -> Bookkeeping:
    """Frame and sync-miss rates over the bursts sent up to the last one scored.

    A burst sent counts as found when the receiver scored a burst at exactly its sample, and
    as a frame in error unless that burst had no symbol error.

    Parameters
    ----------
    sent, detections : sequence of int
        First sample of every burst sent, in order; where the detector found bursts.
    scored, errors : sequence of int
        First sample of every burst the receiver scored, and its symbol errors
        (:attr:`kvaro.measure.bursts.BurstsResult.starts` and ``burst_errors``).
    conf : float
        Confidence of the intervals.
    fer_target : int
        Frame errors the frame meter calls enough.

    Returns
    -------
    Bookkeeping
    """
    by_start = dict(zip(scored, errors, strict=False))
    last = max(scored, default=-1)
    decided = [b for b in sent if b <= last]
    meter = ber.FrameMeter(target_errors=fer_target, conf=conf)
    try:
        for b in decided:
            meter.add(1 if b in by_start else 0, 1 if by_start.get(b) == 0 else 0)
        return Bookkeeping(
            len(decided),
            sum(b in by_start for b in decided),
            false_alarms(sent, detections),
            Rate.of(meter.fer()),
            Rate.of(meter.sync_miss()),
        )
    finally:
        meter.destroy()


def false_alarms(sent: Sequence[int], detections: Sequence[int], tolerance: int = 16) -> int:
    """Detections farther than ``tolerance`` samples from every burst start.

    Parameters
    ----------
    sent, detections : sequence of int
        First sample of every burst sent, in order; where the detector found bursts.
    tolerance : int, optional
        Samples a detection may lie from a burst start.

    Returns
    -------
    int
    """
    if not detections:
        return 0
    if not sent:
        return len(detections)
    starts = np.asarray(sent)
    d = np.asarray(detections)
    i = np.clip(np.searchsorted(starts, d), 1, starts.size - 1) if starts.size > 1 else np.zeros(d.size, int)
    nearest = np.minimum(np.abs(d - starts[i]), np.abs(d - starts[np.maximum(i - 1, 0)]))
    return int(np.sum(nearest > tolerance))


# ---------------------------------------------------------------------------------------------
# The run


@dataclass
class Report:
    """What a demo run gives: the report, as printed and as JSON, and the files written."""

    settings: dict[str, Any]
    result: dict[str, Any]  #: the report's numbers (docs/cli-json.md, ``demo``)
    lines: list[str]  #: the printed report
    recording: dict[str, Any]
    figures: list[str]
    outputs: list[str]
    command: str = "demo"

    def document(self) -> dict[str, Any]:
        """The JSON document of ``report.json``, as ``kvaro demo --json`` writes it.

        Returns
        -------
        dict
        """
        return _json.document(self.command, self.settings, self.result, self.recording, self.figures, self.outputs)


def run(s: Settings, figures: Figures | None = None, stderr: TextIO | None = None) -> Report:
    """Synthesise, measure the file as the commands do, report.

    Writes into ``s.out``: the recording ``capture.sigmf-meta`` (with the detections as
    annotations), its reference and truth, ``report.txt``, ``report.json`` and, with
    ``s.figure``, ``spectrum.png``, ``detect.png`` and ``ber.png``.

    Parameters
    ----------
    s : Settings
        Checked already (:func:`check`).
    figures : kvaro.measure._plot.Figures, optional
        Saves the figures; one on ``stderr`` by default.
    stderr : text file, optional
        Progress bars (when a terminal and not ``s.quiet``) and the note that figures need
        matplotlib; ``sys.stderr`` by default.

    Returns
    -------
    Report

    Raises
    ------
    OSError
        When the output folder cannot be written.
    """
    from kvaro import io, measure, synth
    from kvaro.io._files import write_text

    err = sys.stderr if stderr is None else stderr
    figures = Figures(err) if figures is None else figures
    t_start = time.monotonic()
    os.makedirs(s.out, exist_ok=True)
    syn_settings = synth_settings(s)
    written = synth.write(syn_settings, os.path.join(s.out, "capture"))
    sent = written.synthesized.burst_starts
    progress = not s.quiet and err.isatty()
    drawn: list[str] = []

    def figure(name: str) -> str | None:
        return os.path.join(s.out, name) if s.figure else None

    with io.open(written.meta) as rec:
        sp = measure.spectrum(rec, nfft=1024, window="blackman-harris", overlap=0.5, progress=progress)
        shown = {"nfft": 1024, "window": "blackman-harris", "overlap": "50%", "average": "mean"}
        title = figure_title(rec.name, "spectrum", shown)
        drawn += figures.save(figure("spectrum.png"), title, [lambda ax: sp.plot(ax, above_floor=True)])

        assert written.reference is not None  # a burst recording has one
        reference = os.path.basename(written.reference)
        found = measure.detect(rec, written.synthesized.reference, s.threshold, progress=progress)
        title = figure_title(rec.name, "detections", {"reference": reference, "threshold": f"{s.threshold:g}"})
        drawn += figures.save(figure("detect.png"), title, [found.plot])
        io.annotate(rec.path, found.annotations("detection", reference))

    with io.open(written.meta) as rec:  # the recording now holds the detections
        fmt = syn_settings.burst_format()
        rates = bursts(
            rec,
            written.synthesized.truth,
            "detection",
            "qpsk",
            sps=s.sps,
            rolloff=s.rolloff,
            marker=(fmt.marker_start, fmt.marker_len),
            target_errors=s.target_errors,
            conf=s.conf,
            esn0_db=s.esn0_db,
            progress=progress,
        )
        title = figure_title(
            rec.name, "QPSK error rates", {"bursts": "detection", "sps": s.sps, "rolloff": s.rolloff, "conf": s.conf}
        )
        drawn += figures.save(figure("ber.png"), title, [rates.plot, rates.plot_constellation], size=(7.0, 5.0))
        recording = rec.to_dict()
    tally = book(sent, [d.sample for d in found.detections], rates.starts, rates.burst_errors, s.conf, s.target_errors)

    r = rates.to_dict()
    report = {
        "settings": asdict(s),
        "recording": recording,
        "symbol_rate_hz": s.fs / s.sps,
        "spectrum": spectrum_numbers(s, sp),
        "bursts_sent": tally.sent,
        "bursts_found": tally.found,
        "detections": len(found.detections),
        "false_alarms": tally.false_alarms,
        "enough": r["enough"],
        "ser": r["ser"],
        "ber": r["ber"],
        "fer": tally.fer.to_dict() | {"theory": r["fer"]["theory"]},
        "sync_miss": tally.sync_miss.to_dict(),
        "loss_db": r["loss_db"],
        "phase_deg": math.degrees(rates.phase),
        "evm_db": r["evm_db"],
        "step_sample": written.synthesized.step_sample,
        "runtime_s": time.monotonic() - t_start,
    }
    text, doc = os.path.join(s.out, "report.txt"), os.path.join(s.out, "report.json")
    lines = format_report(report, written.meta, drawn)
    write_text(text, "\n".join(lines) + "\n")
    outcome = Report(asdict(s), report, lines, recording, drawn, [written.meta, text, doc])
    write_text(doc, _json.dumps(outcome.document()))
    return outcome


def format_report(r: dict[str, Any], meta: str, figures: list[str]) -> list[str]:
    """The printed report.

    Parameters
    ----------
    r : dict
        :attr:`Report.result`.
    meta : str
        The recording's metadata file.
    figures : list of str
        The figures written.

    Returns
    -------
    list of str
        Its lines.
    """
    s = r["settings"]
    ser, ber_, fer, sp, loss = r["ser"], r["ber"], r["fer"], r["spectrum"], r["loss_db"]
    pct = f"{100 * ser['conf']:g}%"

    def rate(name: str, iv: dict[str, Any], unit: str) -> str:
        return (
            f"  {name:9} {iv['p_hat']:.3e}  [{iv['lo']:.3e}, {iv['hi']:.3e}] {pct}   "
            f"theory {iv['theory']:.3e}   ({iv['errors']:,} errors / {iv['count']:,} {unit})"
        )

    return [
        f"kvaro receiver test: QPSK at {r['symbol_rate_hz'] / 1e3:g} kBd, {s['sps']} samples/symbol, "
        f"RRC {s['rolloff']:g}, Es/N0 {s['esn0_db']:g} dB, phase {s['phase_deg']:+g} deg, "
        f"level step {s['step_db']:+g} dB",
        f"  recording {meta}: {r['recording']['num_samples']:,} samples "
        f"({1e3 * r['recording']['duration_s']:.1f} ms)"
        f"{'' if r['enough'] else '  [recording ended before the target errors]'}",
        f"  spectrum  floor {sp['noise_floor_dbfs']:.1f} dBFS/bin (RBW {sp['rbw_hz'] / 1e3:.2f} kHz), "
        f"band SNR {sp['band_snr_db']:.1f} dB, 99% bandwidth above the floor "
        f"{sp['occupied_bw_hz'] / 1e3:.1f} kHz (theory {sp['theory_bw_hz'] / 1e3:.1f})",
        f"  detector  {r['bursts_found']}/{r['bursts_sent']} bursts found at their exact sample up to the last "
        f"one scored ({r['detections']} detected in the whole recording), "
        f"{r['false_alarms']} false alarms; carrier phase {r['phase_deg']:+.1f} deg, "
        f"EVM {r['evm_db']:.1f} dB",
        rate("SER", ser, "symbols"),
        rate("BER", ber_, "bits"),
        f"  loss      {loss['db']:+.2f} dB  [{loss['lo']:+.2f}, {loss['hi']:+.2f}] "
        f"(Es/N0 theory needs for the measured SER, below the set {s['esn0_db']:g} dB)",
        rate("FER", fer, "frames") + f"; sync misses {r['sync_miss']['errors']}",
        f"  output    {', '.join([*figures, *(os.path.join(s['out'], f) for f in ('report.txt', 'report.json'))])}"
        f"   ({r['runtime_s']:.1f} s)",
    ]


def main(argv: Sequence[str] | None = None) -> int:
    """``python -m kvaro.demo``: the demo without the ``kvaro`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        The options (``sys.argv[1:]`` by default): those of ``kvaro demo``.

    Returns
    -------
    int
        The exit status: 0 done, 1 the output could not be written; usage errors exit with 2.
    """
    p = argparse.ArgumentParser(
        prog="python -m kvaro.demo", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    add_arguments(p)
    p.add_argument("--quiet", action="store_true", help="no report, no progress bar")
    s = settings_of(p.parse_args(argv))
    check(p, s)
    try:
        report = run(s, Figures(sys.stderr), sys.stderr)
    except OSError as e:
        print(f"kvaro demo: {e}", file=sys.stderr)
        return 1
    if not s.quiet:
        print("\n".join(report.lines))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
