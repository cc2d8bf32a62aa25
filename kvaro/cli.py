"""The ``kvaro`` command: measure a recording without writing code.

    kvaro info FILE                      what the recording is
    kvaro info --fft                     the FFT wisdom in use and which plans are measured
    kvaro psd FILE [--plot PNG]          spectrum: peaks, noise floor, SNR, occupied bandwidth
    kvaro spectrogram FILE [--plot PNG]  time x frequency
    kvaro detect FILE --ref REF          where a known reference occurs (--annotate: into SigMF)
    kvaro ber FILE --mod M --truth T     symbol and bit error rates with confidence intervals
    kvaro agc FILE --out OUT             level the recording with the AGC
    kvaro synth OUT                      a SigMF test recording to try all of the above on
    kvaro demo                           a complete receiver test through a synthetic recording
    kvaro tune [--sizes ...]             measure FFT plans once, for every later run

Every measuring command is a thin shell over `kvaro.measure`: it opens the recording with
`kvaro.io`, pushes it chunk by chunk through the measurement's accumulator, prints a report,
and on request writes JSON (``--json``, schema in docs/cli-json.md), a figure (``--plot``) and a
checkpoint to resume from (``--checkpoint``); ``ber --bursts`` scores burst by burst with the
receiver of `kvaro.measure.bursts`. Exit status: 0 done, 1 bad data (one line naming
the file and the problem), 2 usage error, 130 interrupted (after saving the checkpoint).

Subcommands register themselves with one function each (`COMMANDS`), so new ones add a
function and a line.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import signal
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from types import FrameType
from typing import Any, Protocol, TextIO

import numpy as np

import kvaro
from kvaro import _json
from kvaro import checkpoint as ckpt_file
from kvaro.measure._plot import Figures  # the command's and the demo's
from kvaro.modulation import MODULATIONS

SCHEMA = 1


class UserError(Exception):
    """Bad input the user can act on: printed as one line, exit status 1."""


class Interrupted(Exception):
    """Ctrl-C during a run (after the checkpoint, if any, was saved)."""


# ---------------------------------------------------------------------------------------------
# What every command hands back


@dataclass
class Outcome:
    command: str
    settings: dict[str, Any]
    result: dict[str, Any]
    lines: list[str]
    recording: dict[str, Any] | None = None
    figures: list[str] = field(default_factory=list)
    outputs: list[str] = field(default_factory=list)

    def document(self) -> dict[str, Any]:
        return {
            "schema": SCHEMA,
            "kvaro_version": kvaro.__version__,
            "command": self.command,
            "recording": self.recording,
            "settings": self.settings,
            "result": self.result,
            "figures": self.figures,
            "outputs": self.outputs,
        }


def emit(args: argparse.Namespace, outcome: Outcome, stdout: TextIO) -> None:
    """Print the report and write the JSON document where asked."""
    to_stdout = args.json == "-"
    if not args.quiet and not to_stdout:
        for line in outcome.lines:
            print(line, file=stdout)
    if args.json:
        text = json_text(outcome)
        if to_stdout:
            stdout.write(text)
        else:
            write_text(args.json, text)


def json_text(outcome: Outcome) -> str:
    return _json.dumps(outcome.document())


def write_text(path: str, text: str) -> None:
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise UserError(f"{path}: folder {parent} does not exist")
    with open(path, "w") as f:
        f.write(text)


# ---------------------------------------------------------------------------------------------
# Streaming a recording through accumulators, with checkpoints


class Stateful(Protocol):
    def get_state(self) -> bytes: ...

    def set_state(self, b: bytes, /) -> None: ...


class Accumulator(Stateful, Protocol):
    def push(self, chunk: np.ndarray) -> None: ...


@dataclass
class Run:
    """One pass over a recording: where it is, what it feeds, and where it checkpoints."""

    command: str
    settings: dict[str, Any]
    recording: Any  # kvaro.io.Recording
    accumulators: Mapping[str, Stateful]
    checkpoint: str | None = None
    every_s: float = 10.0
    chunk: int = 1 << 18
    start: int = 0
    stop: int | None = None
    extra: dict[str, Any] = field(default_factory=dict)  # command bookkeeping kept in checkpoints
    done: Callable[[], bool] = lambda: False  # stop early (enough errors, say)
    before_save: Callable[[], None] = lambda: None  # make outputs durable first
    position: int = 0


_interrupted = False


def _on_sigint(signum: int, frame: FrameType | None) -> None:
    global _interrupted
    _interrupted = True


def _identity(run: Run) -> dict[str, Any]:
    path = run.recording.path
    ident = ckpt_file.identity(path)
    data = path[: -len(".sigmf-meta")] + ".sigmf-data" if path.endswith(".sigmf-meta") else None
    if data is not None and os.path.exists(data):
        d = ckpt_file.identity(data)
        ident.update(data_size=d["size"], data_mtime_ns=d["mtime_ns"])
    return ident


def _save(run: Run) -> None:
    assert run.checkpoint is not None
    run.before_save()
    ckpt_file.save(
        run.checkpoint,
        ckpt_file.Checkpoint(
            command=run.command,
            settings=run.settings,
            recording=_identity(run),
            position=run.position,
            states={k: a.get_state() for k, a in run.accumulators.items()},
            extra=run.extra,
        ),
    )


def _resume(run: Run) -> bool:
    """Load the run's checkpoint when there is one; True when it was resumed."""
    if not run.checkpoint or not os.path.exists(run.checkpoint):
        return False
    saved = ckpt_file.load(run.checkpoint)
    ckpt_file.check_belongs(saved, run.checkpoint, run.command, run.settings, _identity(run))
    if set(saved.states) != set(run.accumulators):
        raise ckpt_file.CheckpointError(
            f"{run.checkpoint}: holds other measurements ({', '.join(sorted(saved.states))}); delete it"
        )
    for name, acc in run.accumulators.items():
        acc.set_state(saved.states[name])
    run.position = saved.position
    run.extra.clear()
    run.extra.update(saved.extra)
    return True


def drive(
    run: Run,
    items: Callable[[int], Iterator[Any]],
    step: Callable[[Any], int],
    total: int,
    progress: bool,
    stderr: TextIO,
) -> bool:
    """Run `step` over items(position) from the start or the checkpoint, checkpointing.

    `step` handles one item (a chunk of samples, a burst) and returns the new position. A
    checkpoint is saved every `every_s` seconds of work and at Ctrl-C (then Interrupted is
    raised); a finished run removes its checkpoint. Returns True when it resumed one.
    """
    from kvaro import measure

    global _interrupted
    resumed = _resume(run)
    bar = measure.ProgressBar(
        progress and stderr.isatty(), max(total - run.position, 0), run.command, file=stderr, leave=False
    )
    _interrupted = False
    previous = signal.signal(signal.SIGINT, _on_sigint) if _main_thread() else None
    try:
        last = time.monotonic()
        if not run.done():
            for item in items(run.position):
                before = run.position
                run.position = step(item)
                bar.update(run.position - before)
                if run.done():
                    break
                if _interrupted:
                    if run.checkpoint:
                        _save(run)
                    raise Interrupted(run.checkpoint)
                if run.checkpoint and time.monotonic() - last >= run.every_s:
                    _save(run)
                    last = time.monotonic()
    finally:
        bar.close()
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    if run.checkpoint and os.path.exists(run.checkpoint):
        os.unlink(run.checkpoint)
    return resumed


def stream(run: Run, accumulators: Sequence[Accumulator], progress: bool = False, stderr: TextIO = sys.stderr) -> bool:
    """Push the recording from run.start (or the checkpoint) to run.stop through accumulators."""
    rec = run.recording
    stop = rec.num_samples if run.stop is None else min(run.stop, rec.num_samples)
    if not run.position:
        run.position = run.start

    def step(item: tuple[int, np.ndarray]) -> int:
        first, x = item
        for acc in accumulators:
            acc.push(x)
        return first + int(x.size)

    return drive(run, lambda pos: iter(rec.chunks(run.chunk, start=pos, stop=stop)), step, stop, progress, stderr)


def _main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()


# ---------------------------------------------------------------------------------------------
# Recordings


def open_recording(args: argparse.Namespace, path: str | None = None) -> Any:
    """kvaro.io.open with the raw-file options; missing files and bad metadata are user errors."""
    from kvaro import io

    path = path if path is not None else args.file
    return io.open(path, format=args.format, rate=args.rate, center=args.center)


def recording_dict(rec: Any) -> dict[str, Any]:
    return {
        "path": rec.path,
        "name": rec.name,
        "format": rec.format,
        "rate_hz": rec.rate,
        "center_hz": rec.center,
        "num_samples": rec.num_samples,
        "duration_s": rec.duration,
    }


def hz(f: float, resolution: float | None = None) -> str:
    """A frequency in the unit that fits it; with `resolution` (Hz), digits down to it."""
    a = abs(f)
    unit, scale = next(((u, k) for u, k in (("GHz", 1e9), ("MHz", 1e6), ("kHz", 1e3)) if a >= k), ("Hz", 1.0))
    if resolution is None or not resolution > 0:
        return f"{f / scale:.6g} {unit}"
    digits = max(0, math.ceil(math.log10(scale / resolution)))
    return f"{f / scale:.{digits}f} {unit}"


def seconds(t: float) -> str:
    return f"{t:.6g} s" if abs(t) >= 1 else f"{1e3 * t:.6g} ms"


# ---------------------------------------------------------------------------------------------
# Subcommands


def add_info(sub: Any, common: Common) -> None:
    p = sub.add_parser(
        "info",
        parents=[common.recording],
        help="what a recording is",
        description="Format, rate, centre frequency, sample count, duration, captures and annotations of a recording.",
    )
    p.add_argument(
        "file", metavar="FILE", nargs="?", default=None, help="SigMF recording (.sigmf-meta/-data) or raw file"
    )
    p.add_argument(
        "--fft",
        action="store_true",
        help="instead: the FFT wisdom in use and which FFT plans are measured (see kvaro tune)",
    )
    p.set_defaults(run=run_info)


def run_info(args: argparse.Namespace, ctx: Context) -> Outcome:
    if args.fft == (args.file is not None):
        ctx.parser_of("info").error("name a FILE, or --fft for the FFT plans, not both")
    if args.fft:
        return run_fft_info(args)
    with open_recording(args) as rec:
        info = recording_dict(rec) | {"captures": rec.captures, "annotations": rec.annotations}
        lines = [
            f"{rec.path}",
            f"  format       {rec.format}",
            f"  rate         {rec.rate:.9g} S/s",
            f"  centre       {hz(rec.center) if rec.center is not None else 'unknown'}",
            f"  samples      {rec.num_samples:,}",
            f"  duration     {seconds(rec.duration)}",
            f"  captures     {len(rec.captures)}",
            f"  annotations  {len(rec.annotations)}",
        ]
        labels: dict[str, int] = {}
        for a in rec.annotations:
            label = str(a.get("core:label", "(no label)"))
            labels[label] = labels.get(label, 0) + 1
        lines += [f"    {n} x {label}" for label, n in sorted(labels.items())]
    return Outcome("info", {}, info, lines, recording=recording_dict(rec))


def add_synth(sub: Any, common: Common) -> None:
    from kvaro.synth import DATATYPES, SynthSettings

    d = SynthSettings()
    p = sub.add_parser(
        "synth",
        parents=[common.output],
        help="write a SigMF test recording",
        description="Write a SigMF test recording: tones, QPSK bursts with a known "
        "preamble and payload, white noise, a level step and a carrier "
        "phase offset; plus OUT.ref.npy (detector reference) and "
        "OUT.truth.npy (the bursts' symbols).",
    )
    p.add_argument("out", metavar="OUT", help="base name of the recording (OUT.sigmf-meta/-data)")
    p.add_argument(
        "--rate", dest="rate_hz", type=float, default=d.rate_hz, metavar="HZ", help="sample rate (default %(default)g)"
    )
    p.add_argument(
        "--center",
        dest="center_hz",
        type=float,
        default=d.center_hz,
        metavar="HZ",
        help="centre frequency (default %(default)g)",
    )
    p.add_argument(
        "--duration",
        dest="duration_s",
        type=float,
        default=d.duration_s,
        metavar="S",
        help="length in seconds (default %(default)g)",
    )
    p.add_argument(
        "--tone",
        dest="tones",
        type=tone,
        action="append",
        metavar="HZ:DBFS",
        help="a tone at this offset from the centre and level (repeatable; default "
        + ", ".join(f"{f:g}:{p:g}" for f, p in d.tones)
        + "); --tone none for none",
    )
    p.add_argument(
        "--noise",
        dest="noise_dbfs",
        type=float,
        default=d.noise_dbfs,
        metavar="DBFS",
        help="white noise power over the band (default %(default)g)",
    )
    p.add_argument("--no-bursts", dest="bursts", action="store_false", help="tones and noise only")
    p.add_argument(
        "--esn0",
        dest="esn0_db",
        type=float,
        default=d.esn0_db,
        metavar="DB",
        help="Es/N0 of the bursts (default %(default)g)",
    )
    p.add_argument("--sps", type=int, default=d.sps, help="samples per symbol (default %(default)s)")
    p.add_argument("--rolloff", type=float, default=d.rolloff, help="root-raised-cosine roll-off (default %(default)s)")
    p.add_argument("--payload", type=int, default=d.payload, help="payload symbols per burst (default %(default)s)")
    p.add_argument("--gap", type=int, default=d.gap, help="noise-only samples before each burst (default %(default)s)")
    p.add_argument(
        "--phase",
        dest="phase_deg",
        type=float,
        default=d.phase_deg,
        metavar="DEG",
        help="carrier phase offset of the bursts (default %(default)g)",
    )
    p.add_argument(
        "--step", dest="step_db", type=float, default=d.step_db, metavar="DB", help="level step (default %(default)g)"
    )
    p.add_argument(
        "--step-at",
        dest="step_s",
        type=float,
        default=d.step_s,
        metavar="S",
        help="time of the level step (default %(default)g; negative: none)",
    )
    p.add_argument("--seed", type=int, default=d.seed, help="noise seed (default %(default)s)")
    p.add_argument(
        "--datatype", choices=sorted(DATATYPES), default=d.datatype, help="SigMF sample type (default %(default)s)"
    )
    g = p.add_argument_group("symbol-rate stream (for kvaro ber without --bursts)")
    g.add_argument(
        "--symbols",
        type=int,
        default=0,
        metavar="N",
        help="write N symbols, one sample each, instead of tones and bursts",
    )
    g.add_argument("--mod", choices=sorted(MODULATIONS), default=d.mod, help="their modulation (default %(default)s)")
    g.add_argument(
        "--prbs", type=int, default=None, metavar="N", help="their pattern is PRBS-N (7, 9, 15, 23, 31; default random)"
    )
    p.set_defaults(run=run_synth)


def next_steps(written: Any, s: Any) -> list[str]:
    """The commands that measure what synth wrote."""
    meta, truth = written.meta, written.truth
    if s.symbols > 0:
        pattern = f"--prbs {s.prbs}" if s.prbs is not None else f"--truth {truth}"
        return [f"  try: kvaro ber {meta} --mod {s.mod} {pattern} --esn0 {s.esn0_db:g}"]
    steps = [f"  try: kvaro psd {meta} --plot psd.png"]
    if written.reference:
        fmt = s.burst_format()
        steps += [
            f"       kvaro detect {meta} --ref {written.reference} --annotate",
            f"       kvaro ber {meta} --mod qpsk --truth {truth} --bursts detection "
            f"--marker {fmt.marker_start}:{fmt.marker_len} --sps {s.sps} --rolloff {s.rolloff:g}",
        ]
    return steps


def tone(text: str) -> tuple[float, float]:
    if text == "none":
        return (math.nan, math.nan)
    try:
        f, level = text.split(":")
        return (float(f), float(level))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: give a tone as HZ:DBFS, e.g. 125e3:-20") from None


def synth_settings(args: argparse.Namespace) -> Any:
    from kvaro.synth import SynthSettings

    keys = (
        "rate_hz",
        "center_hz",
        "duration_s",
        "noise_dbfs",
        "bursts",
        "esn0_db",
        "sps",
        "rolloff",
        "payload",
        "gap",
        "phase_deg",
        "step_db",
        "step_s",
        "seed",
        "datatype",
        "symbols",
        "mod",
        "prbs",
    )
    s = SynthSettings(**{k: getattr(args, k) for k in keys})
    if args.tones is not None:
        s.tones = [t for t in args.tones if not math.isnan(t[0])]
    if s.step_s is not None and s.step_s < 0:
        s.step_s = None
    return s


def run_synth(args: argparse.Namespace, ctx: Context) -> Outcome:
    from kvaro import synth

    s = synth_settings(args)
    try:
        s.check()
    except ValueError as e:
        ctx.parser_of("synth").error(str(e))
    written = synth.write(s, args.out)
    syn = written.synthesized
    tones = [
        {"freq_hz": (s.center_hz or 0.0) + f, "offset_hz": f, "level_dbfs": p}
        for f, p in (s.tones if not s.symbols else [])
    ]
    result = {
        "meta": written.meta,
        "reference": written.reference,
        "truth": written.truth,
        "num_samples": int(syn.samples.size),
        "tones": tones,
        "bursts": [{"sample": b, "sample_count": syn.burst_len} for b in syn.burst_starts],
        "burst_level_dbfs": s.burst_dbfs if s.bursts else None,
        "step_sample": syn.step_sample,
    }
    extra = [p for p in (written.reference, written.truth) if p]
    lines = [
        f"wrote {written.meta} ({syn.samples.size:,} samples, "
        f"{seconds(syn.samples.size / s.rate_hz)}), " + ", ".join(os.path.basename(p) for p in extra),
        f"  {syn.description()}",
    ]
    lines += next_steps(written, s)
    return Outcome("synth", synth.settings_dict(s), result, lines, outputs=[written.meta] + extra)


def long_run_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("long runs")
    g.add_argument(
        "--checkpoint",
        metavar="PATH",
        default=None,
        help="save the run's state here at intervals and at Ctrl-C; the same command "
        "run again resumes from it (removed when the run completes)",
    )
    g.add_argument(
        "--checkpoint-every",
        type=float,
        default=10.0,
        metavar="S",
        help="seconds of work between checkpoints (default %(default)s)",
    )
    g.add_argument(
        "--chunk", type=positive_int, default=1 << 18, metavar="N", help="samples read per step (default %(default)s)"
    )


LOCAL_CLUSTER = (
    "measure in parts on a local Dask cluster of N worker processes, started and "
    "stopped for the run (needs kvaro[dask])"
)
THREADS = "measure in parts on N threads of this process (no Dask needed)"


def scale_options(p: argparse.ArgumentParser, workers: str = LOCAL_CLUSTER) -> None:
    """--workers (whose help says where the parts run) and --scheduler."""
    g = p.add_argument_group("many cores and many machines")
    g.add_argument("--workers", type=positive_int, default=None, metavar="N", help=workers)
    g.add_argument(
        "--scheduler",
        metavar="ADDR",
        default=None,
        help="measure in parts on the Dask cluster at ADDR (tcp://host:8786), whose "
        "workers can read the recording's path (needs kvaro[dask])",
    )


def scaled(args: argparse.Namespace) -> bool:
    """Whether the run goes in parts (to Dask, or psd to threads); such a run does not
    checkpoint."""
    wanted = getattr(args, "workers", None) is not None or getattr(args, "scheduler", None) is not None
    if wanted and getattr(args, "checkpoint", None):
        raise UserError(
            "--checkpoint does not go with --workers or --scheduler (a run in parts is not resumed); leave one out"
        )
    return wanted


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} must be at least 1")
    return value


def power_of_two(text: str) -> int:
    value = positive_int(text)
    if value < 2 or value & (value - 1):
        raise argparse.ArgumentTypeError(f"{text} is not a power of two (the transform length)")
    return value


def number_in(lo: float, hi: float, hi_included: bool) -> Callable[[str], float]:
    """An argparse type: a number in [lo, hi), or in (lo, hi] with `hi_included`."""
    where = f"({lo:g}, {hi:g}]" if hi_included else f"[{lo:g}, {hi:g})"

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        ok = (lo < value <= hi) if hi_included else (lo <= value < hi)
        if not ok:
            raise argparse.ArgumentTypeError(f"{text} must lie in {where}")
        return value

    return parse


fraction = number_in(0.0, 1.0, hi_included=False)  # an overlap: [0, 1)
share = number_in(0.0, 1.0, hi_included=True)  # a share of the power: (0, 1]


def new_run(
    args: argparse.Namespace, command: str, settings: dict[str, Any], rec: Any, accumulators: Mapping[str, Stateful]
) -> Run:
    return Run(
        command=command,
        settings=settings,
        recording=rec,
        accumulators=accumulators,
        checkpoint=args.checkpoint,
        every_s=args.checkpoint_every,
        chunk=args.chunk,
    )


def figure_title(rec: Any, what: str, settings: Mapping[str, Any]) -> str:
    from kvaro.measure._plot import figure_title as title

    return title(rec.name, what, settings)


# -- psd


AVERAGES = {"mean": "mean", "maxhold": "max", "minhold": "min"}


def add_psd(sub: Any, common: Common) -> None:
    p = sub.add_parser(
        "psd",
        parents=[common.recording],
        help="averaged power spectrum",
        description="Averaged power spectrum (Welch): the highest peaks with their "
        "SNR over the noise floor, the noise floor and the occupied "
        "bandwidth, in absolute Hz.",
    )
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument("--nfft", type=power_of_two, default=4096, help="frame length, a power of two (default %(default)s)")
    p.add_argument(
        "--window", choices=["hann", "blackman-harris", "kaiser"], default="hann", help="window (default %(default)s)"
    )
    p.add_argument(
        "--overlap", type=fraction, default=0.5, help="frame overlap, fraction of nfft (default %(default)s)"
    )
    p.add_argument(
        "--average", choices=sorted(AVERAGES), default="mean", help="how frames combine per bin (default %(default)s)"
    )
    p.add_argument("--peaks", type=positive_int, default=5, help="peaks to list (default %(default)s)")
    p.add_argument(
        "--min-snr",
        type=float,
        default=10.0,
        metavar="DB",
        help="list only peaks this far above the noise floor (default %(default)s)",
    )
    p.add_argument(
        "--obw",
        type=share,
        default=0.99,
        metavar="FRACTION",
        help="power fraction of the occupied bandwidth (default %(default)s)",
    )
    p.add_argument(
        "--obw-total",
        dest="obw_above_floor",
        action="store_false",
        help="occupied bandwidth of all the power, noise included (default: of the power above the noise floor)",
    )
    p.add_argument("--plot", metavar="PNG", help="save the spectrum figure here")
    long_run_options(p)
    scale_options(p, THREADS)
    p.set_defaults(run=run_psd)


@dataclass
class PsdSettings:
    nfft: int = 4096
    window: str = "hann"
    overlap: float = 0.5
    average: str = "mean"
    peaks: int = 5
    min_snr_db: float = 10.0
    obw_fraction: float = 0.99
    obw_above_floor: bool = True

    def accumulator(self, rec: Any) -> Any:
        from kvaro import measure

        return measure.SpectrumAccumulator(
            nfft=self.nfft,
            window=self.window,
            overlap=self.overlap,
            average=AVERAGES[self.average],
            rate=rec.rate,
            center=rec.center,
        )


@dataclass
class PsdOutcome:
    spectrum: Any  # kvaro.measure.Spectrum
    peaks: list[dict[str, float]]
    noise_floor_dbfs: float
    occupied_bw_hz: float
    occupied_band_hz: tuple[float, float]
    obw_above_floor: bool

    def summary(self) -> dict[str, Any]:
        return {
            "noise_floor_dbfs": self.noise_floor_dbfs,
            "peaks": self.peaks,
            "occupied_bw_hz": self.occupied_bw_hz,
            "occupied_band_hz": self.occupied_band_hz,
            "obw_above_floor": self.obw_above_floor,
        }


def measure_psd(
    run: Run, s: PsdSettings, progress: bool, stderr: TextIO, args: argparse.Namespace | None = None
) -> PsdOutcome:
    if args is not None and scaled(args) and args.scheduler is None:
        from kvaro import measure

        # Threads beat a local cluster here: each call folds a whole chunk of frames (and
        # converts it) without the interpreter lock, and nothing has to start.
        sp = measure.spectrum(
            run.recording,
            nfft=s.nfft,
            window=s.window,
            overlap=s.overlap,
            average=AVERAGES[s.average],
            progress=progress and stderr.isatty(),
            workers=args.workers,
        )
    elif args is not None and scaled(args):
        from kvaro import parallel

        sp = parallel.spectrum(
            run.recording,
            nfft=s.nfft,
            window=s.window,
            overlap=s.overlap,
            average=AVERAGES[s.average],
            workers=args.workers,
            scheduler=args.scheduler,
        )
    else:
        acc = s.accumulator(run.recording)
        run.accumulators = {"spectrum": acc}
        stream(run, [acc], progress, stderr)
        sp = acc.result()
    if sp.frames == 0:
        raise UserError(
            f"{run.recording.path}: {run.recording.num_samples} samples are fewer than one frame of --nfft {s.nfft}"
        )
    floor = sp.noise_floor_db
    peaks = [
        {"freq_hz": f, "level_dbfs": level, "snr_db": level - floor}
        for f, level in sp.peaks(s.peaks, floor + s.min_snr_db)
    ]
    return PsdOutcome(
        sp,
        peaks,
        floor,
        sp.occupied_bw(s.obw_fraction, s.obw_above_floor),
        sp.occupied_band(s.obw_fraction, s.obw_above_floor),
        s.obw_above_floor,
    )


def psd_figure(ctx: Context, path: str | None, rec: Any, s: PsdSettings, got: PsdOutcome) -> list[str]:
    title = figure_title(
        rec, "spectrum", {"nfft": s.nfft, "window": s.window, "overlap": f"{s.overlap:.0%}", "average": s.average}
    )
    return ctx.figures.save(
        path,
        title,
        [
            lambda ax: got.spectrum.plot(
                ax, peaks=s.peaks, min_snr_db=s.min_snr_db, obw=s.obw_fraction, above_floor=s.obw_above_floor
            )
        ],
    )


def run_psd(args: argparse.Namespace, ctx: Context) -> Outcome:
    s = PsdSettings(
        args.nfft, args.window, args.overlap, args.average, args.peaks, args.min_snr, args.obw, args.obw_above_floor
    )
    settings = vars_of(s)
    with open_recording(args) as rec:
        run = new_run(args, "psd", settings, rec, {})
        got = measure_psd(run, s, not args.quiet, ctx.stderr, args)
        sp = got.spectrum
        figures = psd_figure(ctx, args.plot, rec, s, got)
        lines = [
            f"{rec.path}: {sp.frames} frames of {s.nfft} ({s.window}, {s.overlap:.0%} overlap, "
            f"{s.average}), RBW {hz(float(f'{sp.rbw:.4g}'))}",
            f"  noise floor  {got.noise_floor_dbfs:.1f} dBFS per bin",
        ]
        for i, p in enumerate(got.peaks):
            lines.append(
                f"  {'peaks' if i == 0 else '':11}  {hz(p['freq_hz'], sp.rbw):>14}  "
                f"{p['level_dbfs']:7.1f} dBFS  SNR {p['snr_db']:5.1f} dB"
            )
        if not got.peaks:
            lines.append(f"  peaks        none {s.min_snr_db:g} dB above the floor")
        lo, hi = got.occupied_band_hz
        lines.append(
            f"  {100 * s.obw_fraction:g}% bandwidth  {hz(got.occupied_bw_hz)} "
            f"({hz(lo, sp.rbw)} to {hz(hi, sp.rbw)}"
            f"{', above the noise floor' if s.obw_above_floor else ''})"
        )
        lines += [f"  figure       {f}" for f in figures]
        result = sp.to_dict() | got.summary()
        return Outcome("psd", settings, result, lines, recording_dict(rec), figures)


# -- spectrogram


def add_spectrogram(sub: Any, common: Common) -> None:
    p = sub.add_parser(
        "spectrogram",
        parents=[common.recording],
        help="time x frequency",
        description="Power spectra of successive stretches of the recording, at "
        "most --rows rows (neighbouring rows merge as it grows).",
    )
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument("--nfft", type=power_of_two, default=1024, help="frame length, a power of two (default %(default)s)")
    p.add_argument(
        "--window", choices=["hann", "blackman-harris", "kaiser"], default="hann", help="window (default %(default)s)"
    )
    p.add_argument("--rows", type=positive_int, default=512, help="time rows at most (default %(default)s)")
    p.add_argument("--plot", metavar="PNG", help="save the spectrogram figure here")
    long_run_options(p)
    scale_options(p)
    p.set_defaults(run=run_spectrogram)


def run_spectrogram(args: argparse.Namespace, ctx: Context) -> Outcome:
    from kvaro import measure

    settings = {"nfft": args.nfft, "window": args.window, "max_rows": args.rows}
    with open_recording(args) as rec:
        acc = measure.SpectrogramAccumulator(
            nfft=args.nfft, window=args.window, max_rows=args.rows, rate=rec.rate, center=rec.center
        )
        if scaled(args):
            from kvaro import parallel

            sg = parallel.spectrogram(
                rec,
                nfft=args.nfft,
                window=args.window,
                max_rows=args.rows,
                workers=args.workers,
                scheduler=args.scheduler,
            )
        else:
            run = new_run(args, "spectrogram", settings, rec, {"spectrogram": acc})
            stream(run, [acc], not args.quiet, ctx.stderr)
            sg = acc.result()
        if sg.db.shape[0] == 0:
            raise UserError(f"{rec.path}: {rec.num_samples} samples are fewer than one frame of --nfft {args.nfft}")
        title = figure_title(
            rec, "spectrogram", {"nfft": args.nfft, "window": args.window, "frames per row": sg.frames_per_row}
        )
        figures = ctx.figures.save(args.plot, title, [lambda ax: sg.plot(ax)], size=(9.0, 6.0))
        lo, hi = sg.freqs[0], sg.freqs[-1]
        lines = [
            f"{rec.path}: {sg.db.shape[0]} rows x {sg.nfft} bins ({sg.frames_per_row} frames "
            f"of {sg.nfft} per row, hop {sg.hop}), {hz(lo)} to {hz(hi)}, "
            f"{seconds(rec.duration)}",
            f"  level        {float(np.min(sg.db)):.1f} to {float(np.max(sg.db)):.1f} dBFS",
        ]
        lines += [f"  figure       {f}" for f in figures]
        return Outcome("spectrogram", settings, sg.to_dict(), lines, recording_dict(rec), figures)


# -- detect


def add_detect(sub: Any, common: Common) -> None:
    p = sub.add_parser(
        "detect",
        parents=[common.recording],
        help="find a known reference",
        description="Find every occurrence of a known reference (a preamble, say) "
        "by correlation: its first sample, time and peak/noise "
        "statistic. --annotate writes them into the SigMF metadata.",
    )
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument(
        "--ref", required=True, metavar="REF", help="the reference: a .npy of complex samples or a recording"
    )
    p.add_argument(
        "--threshold",
        type=float,
        default=8.0,
        metavar="T",
        help="peak/noise a detection must exceed (default %(default)s)",
    )
    p.add_argument(
        "--annotate", action="store_true", help="write one SigMF annotation per detection into FILE's metadata"
    )
    p.add_argument("--out", metavar="OUT", help="with --annotate: write the annotated recording to OUT instead")
    p.add_argument("--label", default="detection", help="core:label of the annotations (default %(default)s)")
    p.add_argument("--plot", metavar="PNG", help="save the detection figure here")
    long_run_options(p)
    scale_options(p)
    p.set_defaults(run=run_detect)


def load_reference(path: str, args: argparse.Namespace) -> np.ndarray:
    """A reference from a .npy (complex samples) or from a recording, as complex64."""
    if path.endswith(".npy"):
        try:
            ref = np.load(path, allow_pickle=False)
        except ValueError as e:
            raise UserError(f"{path}: not a readable .npy file ({e})") from None
        if ref.ndim != 1 or ref.dtype.kind != "c":
            raise UserError(
                f"{path}: the reference must be a 1-D array of complex samples, got {ref.dtype} of shape {ref.shape}"
            )
        ref = ref.astype(np.complex64)
    else:
        with open_recording(args, path) as r:
            ref = r.read()
    if ref.size == 0:
        raise UserError(f"{path}: the reference is empty")
    return np.asarray(ref, np.complex64)


@dataclass
class DetectSettings:
    threshold: float = 8.0
    reference: str = ""
    reference_samples: int = 0
    reference_crc: int = 0  # tells one reference from another in a checkpoint


def detect_settings(path: str, ref: np.ndarray, threshold: float) -> DetectSettings:
    import zlib

    return DetectSettings(
        threshold, os.path.abspath(path), int(ref.size), zlib.crc32(np.ascontiguousarray(ref).tobytes())
    )


def measure_detect(
    run: Run,
    ref: np.ndarray,
    s: DetectSettings,
    progress: bool,
    stderr: TextIO,
    args: argparse.Namespace | None = None,
) -> Any:
    from kvaro import measure

    rec = run.recording
    if ref.size > rec.num_samples:
        raise UserError(
            f"{s.reference}: the reference ({ref.size} samples) is longer than {rec.path} ({rec.num_samples} samples)"
        )
    if args is not None and scaled(args):
        from kvaro import parallel

        return parallel.detect(rec, ref, s.threshold, workers=args.workers, scheduler=args.scheduler)
    acc = measure.DetectAccumulator(ref, s.threshold, rate=rec.rate)
    run.accumulators = {"detect": acc}
    stream(run, [acc], progress, stderr)
    return acc.result()


def detection_annotations(found: Any, s: DetectSettings, label: str) -> list[dict[str, Any]]:
    name = os.path.basename(s.reference)
    return [
        {
            "core:sample_start": int(d.sample),
            "core:sample_count": s.reference_samples,
            "core:label": label,
            "core:comment": f"kvaro detect: peak/noise {d.stat:.2f} (threshold {s.threshold:g}), reference {name}",
        }
        for d in found.detections
    ]


def detect_figure(ctx: Context, path: str | None, rec: Any, s: DetectSettings, found: Any) -> list[str]:
    title = figure_title(
        rec, "detections", {"reference": os.path.basename(s.reference), "threshold": f"{s.threshold:g}"}
    )
    return ctx.figures.save(path, title, [lambda ax: found.plot(ax)])


def run_detect(args: argparse.Namespace, ctx: Context) -> Outcome:
    if args.out and not args.annotate:
        ctx.parser_of("detect").error("--out goes with --annotate")
    ref = load_reference(args.ref, args)
    s = detect_settings(args.ref, ref, args.threshold)
    settings = vars_of(s)
    with open_recording(args) as rec:
        run = new_run(args, "detect", settings, rec, {})
        found = measure_detect(run, ref, s, not args.quiet, ctx.stderr, args)
        outputs = []
        if args.annotate:
            from kvaro import io

            outputs.append(io.annotate(rec.path, detection_annotations(found, s, args.label), out=args.out))
        figures = detect_figure(ctx, args.plot, rec, s, found)
        n = len(found.detections)
        lines = [
            f"{rec.path}: {n} detection{'' if n == 1 else 's'} of {os.path.basename(args.ref)} "
            f"({ref.size} samples) above peak/noise {s.threshold:g}"
        ]
        for d in found.detections[:20]:
            lines.append(f"  sample {d.sample:>12,}  {seconds(d.time):>12}  peak/noise {d.stat:8.2f}")
        if n > 20:
            lines.append(f"  ... {n - 20} more (--json lists all)")
        lines += [f"  annotated    {o}" for o in outputs] + [f"  figure       {f}" for f in figures]
        return Outcome("detect", settings, found.to_dict(), lines, recording_dict(rec), figures, outputs)


# -- ber


def add_ber(sub: Any, common: Common) -> None:
    p = sub.add_parser(
        "ber",
        parents=[common.recording],
        help="symbol and bit error rates",
        description="Symbol, bit and frame error rates against known symbols, with "
        "exact confidence intervals, next to coherent M-PSK theory. "
        "The recording holds one sample per symbol, or with --bursts "
        "LABEL bursts at --sps samples per symbol, one per annotation "
        "of that label (kvaro detect --annotate writes them).",
    )
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument("--mod", required=True, choices=sorted(MODULATIONS), help="modulation")
    truth = p.add_mutually_exclusive_group(required=True)
    truth.add_argument("--truth", metavar="FILE", help="the transmitted symbol indices (.npy of integers)")
    truth.add_argument("--prbs", type=int, metavar="N", help="the symbols are PRBS-N")
    p.add_argument(
        "--conf",
        type=float,
        default=0.99,
        metavar="C",
        help="two-sided confidence of the intervals (default %(default)s)",
    )
    p.add_argument(
        "--target-errors",
        type=positive_int,
        default=200,
        metavar="K",
        help="stop once this many symbol errors are counted (default %(default)s)",
    )
    p.add_argument(
        "--esn0",
        type=float,
        default=None,
        metavar="DB",
        help="the Es/N0 of the recording, when known, for theory and loss (default: estimated from the EVM)",
    )
    g = p.add_argument_group("bursts")
    g.add_argument(
        "--bursts", metavar="LABEL", default=None, help="score one burst per annotation with this core:label"
    )
    g.add_argument("--sps", type=positive_int, default=4, help="samples per symbol (default %(default)s)")
    g.add_argument(
        "--rolloff",
        type=float,
        default=0.35,
        help="root-raised-cosine roll-off of the matched filter (default %(default)s)",
    )
    g.add_argument(
        "--marker",
        metavar="T0:N",
        default=None,
        help="truth[T0:T0+N] aligns each burst and is not scored (default 0:256, or the first half of a shorter truth)",
    )
    p.add_argument("--plot", metavar="PNG", help="save the error-rate figure here")
    long_run_options(p)
    p.set_defaults(run=run_ber)


def load_truth(path: str) -> np.ndarray:
    try:
        truth = np.load(path, allow_pickle=False)
    except (ValueError, OSError) as e:
        if isinstance(e, FileNotFoundError):
            raise
        raise UserError(f"{path}: not a readable .npy file ({e})") from None
    if truth.ndim != 1 or truth.dtype.kind not in "iub" or truth.size == 0:
        raise UserError(
            f"{path}: the truth must be a non-empty 1-D array of symbol indices, "
            f"got {truth.dtype} of shape {truth.shape}"
        )
    return np.asarray(truth)


@dataclass
class BerSettings:
    mod: str = "qpsk"
    truth: str | None = None
    truth_crc: int = 0
    prbs: int | None = None
    conf: float = 0.99
    target_errors: int = 200
    esn0_db: float | None = None
    bursts: str | None = None
    sps: int = 4
    rolloff: float = 0.35
    marker: tuple[int, int] = (0, 0)

    @property
    def m(self) -> int:
        return MODULATIONS[self.mod]


def check_ber_truth(truth: np.ndarray, s: BerSettings, path: str) -> None:
    if int(truth.max()) >= s.m or int(truth.min()) < 0:
        raise UserError(f"{path}: symbol indices run to {int(truth.max())}, more than {s.mod} has (0..{s.m - 1})")


def measure_bursts(run: Run, truth: np.ndarray, s: BerSettings, progress: bool, stderr: TextIO) -> Any:
    """Score every burst annotated `s.bursts` into one accumulator (kvaro ber --bursts)."""
    from kvaro.measure.bursts import BurstsAccumulator, annotated

    rec = run.recording
    marks = annotated(rec, s.bursts or "")
    acc = BurstsAccumulator(truth, s.mod, s.sps, s.rolloff, s.marker, s.target_errors, s.conf, s.esn0_db)
    run.accumulators = {"bursts": acc}
    run.done = lambda: acc.done

    def step(i: int) -> int:
        acc.push_annotation(rec, *marks[i])
        return i + 1

    drive(run, lambda pos: iter(range(pos, len(marks))), step, len(marks), progress, stderr)
    return acc.result()


def parse_marker(text: str | None, truth_len: int) -> tuple[int, int]:
    """--marker 'T0:N' -> (t0, n); None: the default marker of the bursts' receiver."""
    from kvaro.measure.bursts import default_marker

    if text is None:
        return default_marker(truth_len)
    t0, n = (int(v) for v in text.split(":"))
    if t0 < 0 or n < 1 or t0 + n > truth_len:
        raise ValueError(f"--marker {text}: the marker must lie inside the {truth_len} truth symbols")
    return t0, n


def ber_settings(args: argparse.Namespace, ctx: Context) -> tuple[BerSettings, np.ndarray]:
    import zlib

    p = ctx.parser_of("ber")
    if not 0.0 < args.conf < 1.0:
        p.error("--conf must lie in (0, 1)")
    if args.prbs is not None:
        if args.bursts is not None:
            p.error("--bursts needs --truth: a PRBS runs on across bursts")
        from kvaro.synth import PRBS_ORDERS

        if args.prbs not in PRBS_ORDERS:
            p.error(f"--prbs must be one of {', '.join(map(str, PRBS_ORDERS))}")
        truth = np.zeros(0, np.uint8)
    else:
        truth = load_truth(args.truth)
    s = BerSettings(
        mod=args.mod,
        truth=None if args.truth is None else os.path.abspath(args.truth),
        truth_crc=zlib.crc32(truth.astype(np.uint8).tobytes()),
        prbs=args.prbs,
        conf=args.conf,
        target_errors=args.target_errors,
        esn0_db=args.esn0,
        bursts=args.bursts,
        sps=args.sps,
        rolloff=args.rolloff,
    )
    if truth.size:
        check_ber_truth(truth, s, args.truth)
    try:
        if args.bursts is not None:
            s.marker = parse_marker(args.marker, truth.size)
        elif args.marker is not None:
            s.marker = parse_marker(args.marker, truth.size or 1 << 62)
    except ValueError as e:
        p.error(str(e))
    return s, truth.astype(np.uint8)


def ber_lines(path: str, r: Any) -> list[str]:
    d = r.to_dict()
    pct = f"{100 * r.ser.conf:g}%"

    def rate(name: str, unit: str) -> str:
        iv = d[name]
        theory = f"theory {iv['theory']:.3e}" if iv["theory"] is not None else ""
        return (
            f"  {name.upper():4} {iv['p_hat']:.3e}  [{iv['lo']:.3e}, {iv['hi']:.3e}] {pct}  "
            f"{theory}  ({iv['errors']:,} errors / {iv['count']:,} {unit})"
        )

    loss = r.loss_db()
    lines = [
        f"{path}: {r.bursts} bursts scored, {r.missed} annotations without a burst"
        f"{'' if r.enough else '; fewer errors than --target-errors'}",
        rate("ser", "symbols"),
        rate("ber", "bits"),
        rate("fer", "frames"),
        f"  Es/N0 {r.esn0_db:.2f} dB ({r.esn0_source}), EVM {r.evm_db:.1f} dB, "
        f"carrier phase {math.degrees(r.phase):+.1f} deg",
    ]
    if math.isfinite(loss["db"]):
        lines.append(
            f"  loss {loss['db']:+.2f} dB  [{loss['lo']:+.2f}, {loss['hi']:+.2f}] "
            f"(Es/N0 theory needs for the measured SER, below the Es/N0 used)"
        )
    return lines


def ber_figure(ctx: Context, path: str | None, rec: Any, s: BerSettings, r: Any) -> list[str]:
    title = figure_title(
        rec, f"{s.mod.upper()} error rates", {"bursts": s.bursts, "sps": s.sps, "rolloff": s.rolloff, "conf": s.conf}
    )
    return ctx.figures.save(path, title, [lambda ax: r.plot(ax), lambda ax: r.plot_constellation(ax)], size=(7.0, 5.0))


def run_symbol_ber(args: argparse.Namespace, ctx: Context, run: Run, s: BerSettings, truth: np.ndarray) -> Outcome:
    """kvaro ber on a symbol-rate recording, through kvaro.measure's BerAccumulator."""
    from kvaro import measure
    from kvaro.measure._plot import plot_constellation

    rec = run.recording
    marker: dict[str, Any] = {}
    if s.marker != (0, 0):
        marker = {"t0": s.marker[0], "n_marker": s.marker[1]}
    acc = measure.BerAccumulator(
        f"PRBS-{s.prbs}" if s.prbs is not None else truth, s.mod, s.target_errors, s.conf, stop=True, **marker
    )
    run.accumulators = {"ber": acc}
    run.done = lambda: bool(acc.done)
    stream(run, [acc], not args.quiet, ctx.stderr)
    r = acc.result()
    d = r.to_dict()
    if not r.aligned:
        raise UserError(
            f"{rec.path}: the marker of the truth was not found in the first "
            f"{acc.t0 + acc.n_marker + acc.lag_span} symbols (margin "
            f"{r.align_margin_db:.1f} dB); check --mod, the truth and --marker"
        )
    z = rec.read(0, min(rec.num_samples, 4096)) * np.complex64(np.exp(-1j * r.phase))
    z = z / max(float(np.sqrt(np.mean(np.abs(z) ** 2))), 1e-30)
    title = figure_title(rec, f"{s.mod.upper()} error rates", {"conf": s.conf})
    figures = ctx.figures.save(
        args.plot, title, [lambda ax: r.plot(ax), lambda ax: plot_constellation(ax, z, r.m)], size=(7.0, 5.0)
    )
    pct = f"{100 * s.conf:g}%"

    def rate(name: str, unit: str, theory: float | None) -> str:
        iv = d[name]
        th = f"  theory {theory:.3e}" if theory is not None else ""
        return (
            f"  {name.upper():4} {iv['p_hat']:.3e}  [{iv['lo']:.3e}, {iv['hi']:.3e}] {pct}{th}"
            f"  ({iv['errors']:,} errors / {iv['count']:,} {unit})"
        )

    lines = [
        f"{rec.path}: {r.symbols:,} symbols scored after the marker at lag {r.lag}, "
        f"carrier phase {math.degrees(r.phase):+.1f} deg"
        f"{'' if r.enough else '; fewer errors than --target-errors'}",
        rate("ser", "symbols", r.ser_theory),
        rate("ber", "bits", r.ber_theory),
    ]
    if r.esn0_db is not None:
        loss = f", loss {r.implementation_loss_db:+.2f} dB" if r.implementation_loss_db is not None else ""
        lines.append(f"  Es/N0 {r.esn0_db:.2f} dB (data-aided){loss}")
    lines += [f"  figure {f}" for f in figures]
    return Outcome("ber", vars_of(s), d, lines, recording_dict(rec), figures)


def run_ber(args: argparse.Namespace, ctx: Context) -> Outcome:
    s, truth = ber_settings(args, ctx)
    settings = vars_of(s)
    with open_recording(args) as rec:
        run = new_run(args, "ber", settings, rec, {})
        if s.bursts is None:
            return run_symbol_ber(args, ctx, run, s, truth)
        r = measure_bursts(run, truth, s, not args.quiet, ctx.stderr)
        figures = ber_figure(ctx, args.plot, rec, s, r)
        lines = ber_lines(rec.path, r) + [f"  figure {f}" for f in figures]
        return Outcome("ber", settings, r.to_dict(), lines, recording_dict(rec), figures)


# -- agc


def add_agc(sub: Any, common: Common) -> None:
    p = sub.add_parser(
        "agc",
        parents=[common.recording],
        help="level a recording",
        description="Run the log-domain AGC over the recording and write its "
        "output as a cf32_le SigMF recording; reports the gain it "
        "commanded over time.",
    )
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument("--out", required=True, metavar="OUT", help="output recording (base name)")
    p.add_argument(
        "--target", type=float, default=-12.0, metavar="DBFS", help="output power the loop holds (default %(default)s)"
    )
    p.add_argument(
        "--loop-bw",
        type=float,
        default=0.0025,
        metavar="CYCLES",
        help="loop bandwidth, cycles per sample (default %(default)s)",
    )
    p.add_argument("--alpha", type=float, default=0.05, help="power-detector coefficient (default %(default)s)")
    p.add_argument("--decim", type=positive_int, default=8, help="samples per loop update (default %(default)s)")
    p.add_argument("--plot", metavar="PNG", help="save the gain figure here")
    long_run_options(p)
    p.set_defaults(run=run_agc)


AGC_TRACE = 4000  # gain-trace points kvaro agc keeps at most


class PartialOutput:
    """Output samples appended to OUT.kvaro-partial as they come; the recording at the end.

    After a resume the file is cut back to the samples the checkpoint accounts for, so the
    output is the same as an uninterrupted run's.
    """

    def __init__(self, base: str, keep_samples: int) -> None:
        self.path = base + ".kvaro-partial"
        if keep_samples and (not os.path.exists(self.path) or os.path.getsize(self.path) < keep_samples * 8):
            raise UserError(
                f"{self.path}: holds less output than the checkpoint accounts for; delete the checkpoint to start over"
            )
        self.file = open(self.path, "r+b" if keep_samples else "wb")  # noqa: SIM115  held until finish()
        self.file.truncate(keep_samples * 8)
        self.file.seek(keep_samples * 8)

    def __call__(self, y: np.ndarray) -> None:
        self.file.write(np.ascontiguousarray(y, "<c8").tobytes())

    def sync(self) -> None:
        """Make the samples written so far durable before a checkpoint counts them."""
        self.file.flush()
        os.fsync(self.file.fileno())

    def finish(self, rec: Any, base: str, description: str) -> str:
        from kvaro import io

        data = np.memmap(self.path, np.complex64, "r") if os.path.getsize(self.path) else np.zeros(0, np.complex64)
        blocks = (np.asarray(data[i : i + (1 << 20)]) for i in range(0, data.size, 1 << 20))
        meta: str = io.write_sigmf(base, blocks, rate=rec.rate, center=rec.center, description=description)
        del data
        os.unlink(self.path)
        return meta


def run_agc(args: argparse.Namespace, ctx: Context) -> Outcome:
    from kvaro import measure
    from kvaro.synth import base_of

    settings: dict[str, Any] = {
        "target_dbfs": args.target,
        "loop_bw": args.loop_bw,
        "alpha": args.alpha,
        "decim": args.decim,
        "out": os.path.abspath(base_of(args.out)),
    }
    base = base_of(args.out)
    if os.path.abspath(base) == os.path.abspath(base_of(args.file)):
        raise UserError(f"{args.out}: the output would overwrite the input; name another --out")
    with open_recording(args) as rec:
        # A gain trace of some thousands of points, however long the recording.
        settings["trace_decim"] = max(1, math.ceil(rec.num_samples / args.decim / AGC_TRACE))
        acc = measure.AgcAccumulator(
            ref_db=args.target,
            loop_bw=args.loop_bw,
            alpha=args.alpha,
            decim=args.decim,
            trace_decim=settings["trace_decim"],
            rate=rec.rate,
        )
        run = new_run(args, "agc", settings, rec, {"agc": acc})
        # The output file is cut back to what a checkpoint accounts for, before resuming.
        sink = PartialOutput(base, acc.samples_out if _resume(run) else 0)
        acc.sink = sink
        run.before_save = sink.sync
        try:
            stream(run, [acc], not args.quiet, ctx.stderr)
            acc.finish()
        finally:
            sink.file.close()
        meta = sink.finish(
            rec,
            base,
            f"kvaro agc of {rec.name}: target {args.target:g} dBFS, "
            f"loop bandwidth {args.loop_bw:g}, alpha {args.alpha:g}",
        )
        r = acc.result(meta)
        title = figure_title(rec, "AGC", {"target": f"{args.target:g} dBFS", "loop bw": f"{args.loop_bw:g}"})
        figures = ctx.figures.save(args.plot, title, [lambda ax: r.plot(ax)])
        g = r.gain_db
        lines = [
            f"{rec.path}: AGC to {args.target:g} dBFS over {r.samples_in:,} samples -> {meta}",
            f"  gain         {float(np.min(g)) if g.size else math.nan:+.1f} to "
            f"{float(np.max(g)) if g.size else math.nan:+.1f} dB, final {r.final_gain_db:+.1f} dB",
        ]
        lines += [f"  figure       {f}" for f in figures]
        return Outcome("agc", settings, r.to_dict(), lines, recording_dict(rec), figures, [meta])


# -- demo


def add_demo(sub: Any, common: Common) -> None:
    from kvaro import demo

    p = sub.add_parser(
        "demo",
        parents=[common.output],
        help="a receiver test through a file",
        description=demo.__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    demo.add_arguments(p)
    p.set_defaults(run=run_demo, checkpoint=None, checkpoint_every=10.0, chunk=1 << 18)


def run_demo(args: argparse.Namespace, ctx: Context) -> Outcome:
    from kvaro import demo

    s = demo.settings_of(args)
    demo.check(ctx.parser_of("demo"), s)
    r = demo.run(s, ctx.figures, ctx.stderr)
    return Outcome(r.command, r.settings, r.result, r.lines, r.recording, r.figures, r.outputs)


def vars_of(obj: Any) -> dict[str, Any]:
    from dataclasses import asdict

    return asdict(obj)


def add_tune(sub: Any, common: Common) -> None:
    from kvaro import tune

    p = sub.add_parser(
        "tune",
        parents=[common.output],
        help="measure FFT plans for later runs",
        description="Measure FFTW plans (FFTW_MEASURE) for the lengths and 2-D shapes named, "
        "both precisions, forward and inverse, and store them as kvaro's FFT "
        "wisdom: every FFT engine created afterwards, in any process, uses a "
        "stored plan that covers it. The wisdom file is "
        "~/.cache/kvaro/fftw-wisdom unless KVARO_FFTW_WISDOM names another; "
        "KVARO_FFTW_WISDOM=off ignores it. Large sizes take seconds to "
        "minutes each.",
    )
    default = " ".join(str(n) for n in tune.DEFAULT_SIZES[:2]) + " ... " + str(tune.DEFAULT_SIZES[-1])
    p.add_argument(
        "--sizes",
        nargs="+",
        type=fft_size,
        metavar="SIZE",
        default=None,
        help=f"lengths (1024) and shapes (256x256); default: the powers of two {default} and 256x256 ... 2048x2048",
    )
    p.add_argument(
        "--time-limit",
        type=float,
        metavar="S",
        default=None,
        help="at most S seconds of planning per plan (default: no limit)",
    )
    p.add_argument(
        "--path",
        metavar="PATH",
        default=None,
        help="store the wisdom here instead (engines read it when KVARO_FFTW_WISDOM=PATH)",
    )
    p.set_defaults(run=run_tune)


def fft_size(text: str) -> Any:
    from kvaro import tune

    try:
        return tune.parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def plan_lines(plans: Sequence[Any]) -> list[str]:
    def mark(v: bool | None) -> str:
        return "-" if v is None else ("measured" if v else "estimated")

    lines = [f"  {'size':<12} {'sign':>4}  {'complex128':<10}  complex64"]
    for p in plans:
        size = "x".join(str(v) for v in p.shape)
        lines.append(f"  {size:<12} {p.sign:>+4}  {mark(p.complex128):<10}  {mark(p.complex64)}")
    return lines


def run_tune(args: argparse.Namespace, ctx: Context) -> Outcome:
    from kvaro import tune

    sizes = args.sizes if args.sizes is not None else list(tune.DEFAULT_SIZES + tune.DEFAULT_SHAPES)
    if args.time_limit is not None and not args.time_limit > 0:
        raise UserError(f"--time-limit must be a positive number of seconds, got {args.time_limit:g}")
    if not args.quiet:
        print(f"measuring {len(sizes)} sizes ...", file=ctx.stderr, flush=True)
    result = tune.tune(sizes, time_limit=args.time_limit, path=args.path)
    lines = [f"wisdom stored in {result.path} ({result.seconds:.1f} s of measuring)"] + plan_lines(result.plans)
    settings = {"sizes": [list(tune.shape_of(s)) for s in sizes], "time_limit": args.time_limit, "path": args.path}
    return Outcome("tune", settings, result.to_dict(), lines)


def run_fft_info(args: argparse.Namespace) -> Outcome:
    from kvaro import tune

    info = tune.wisdom_info()
    plans = tune.plan_info(tune.DEFAULT_SIZES + tune.DEFAULT_SHAPES)
    states = {
        "loaded": "read",
        "none": "not stored yet (kvaro tune stores it)",
        "off": "ignored (KVARO_FFTW_WISDOM=off)",
        "invalid": "unreadable or not for this FFTW: ignored",
    }
    lines = [f"FFT wisdom   {info.path or '(none)'}: {states.get(info.state, info.state)}"] + plan_lines(plans)
    return Outcome("info", {"fft": True}, {"wisdom": info.to_dict(), "plans": [p.to_dict() for p in plans]}, lines)


# -- campaign


CAMPAIGN_MEASUREMENTS = ("spectrum", "spectrogram", "detect")


def add_campaign(sub: Any, common: Common) -> None:
    p = sub.add_parser(
        "campaign",
        parents=[common.recording],
        help="one measurement, many recordings",
        description="Run one measurement over many recordings, one Dask task per "
        "recording, and write one table: a row per recording.",
    )
    p.add_argument("measurement", choices=CAMPAIGN_MEASUREMENTS, help="what to measure")
    p.add_argument("files", metavar="FILE", nargs="+", help="recordings")
    p.add_argument(
        "--nfft", type=power_of_two, default=None, help="frame length of spectrum and spectrogram, a power of two"
    )
    p.add_argument(
        "--ref", metavar="REF", default=None, help="detect: the reference, a .npy of complex samples or a recording"
    )
    p.add_argument(
        "--threshold",
        type=float,
        default=8.0,
        metavar="T",
        help="detect: peak/noise a detection must exceed (default %(default)s)",
    )
    p.add_argument("--csv", metavar="PATH", default=None, help="write the table here as CSV")
    p.add_argument("--table", metavar="PATH", default=None, help="write the table here as JSON")
    scale_options(p)
    p.set_defaults(run=run_campaign)


def run_campaign(args: argparse.Namespace, ctx: Context) -> Outcome:
    from kvaro import parallel

    kwargs: dict[str, Any] = {}
    if args.nfft is not None:
        if args.measurement == "detect":
            ctx.parser_of("campaign").error("--nfft goes with spectrum and spectrogram")
        kwargs["nfft"] = args.nfft
    if args.measurement == "detect":
        if args.ref is None:
            ctx.parser_of("campaign").error("detect needs --ref")
        kwargs.update(reference=load_reference(args.ref, args), threshold=args.threshold)
    elif args.ref is not None:
        ctx.parser_of("campaign").error("--ref goes with detect")
    table = parallel.campaign(
        args.files,
        args.measurement,
        format=args.format,
        rate=args.rate,
        center=args.center,
        workers=args.workers,
        scheduler=args.scheduler,
        **kwargs,
    )
    outputs = []
    if args.csv:
        table.to_csv(args.csv)
        outputs.append(args.csv)
    if args.table:
        table.to_json(args.table)
        outputs.append(args.table)
    lines = [f"{args.measurement} of {len(table.rows)} recordings"]
    shown = [c for c in table.columns if c not in ("path",)]
    for row in table.rows:
        lines.append(
            "  "
            + "  ".join(f"{c} {row[c]:.6g}" if isinstance(row.get(c), float) else f"{c} {row.get(c)}" for c in shown)
        )
    lines += [f"  table        {o}" for o in outputs]
    settings = {"measurement": args.measurement, **{k: v for k, v in kwargs.items() if k != "reference"}}
    return Outcome("campaign", settings, table.to_dict(), lines, None, [], outputs)


COMMANDS: list[Callable[[Any, Common], None]] = [
    add_info,
    add_psd,
    add_spectrogram,
    add_detect,
    add_ber,
    add_agc,
    add_synth,
    add_demo,
    add_tune,
    add_campaign,
]


# ---------------------------------------------------------------------------------------------
# The parser and main()


@dataclass
class Context:
    args: argparse.Namespace
    parser: argparse.ArgumentParser
    subparsers: dict[str, argparse.ArgumentParser]
    stdout: TextIO
    stderr: TextIO
    figures: Figures

    def parser_of(self, name: str) -> argparse.ArgumentParser:
        return self.subparsers.get(name, self.parser)


def output_options() -> argparse.ArgumentParser:
    c = argparse.ArgumentParser(add_help=False)
    g = c.add_argument_group("output")
    g.add_argument(
        "--json",
        metavar="PATH",
        default=None,
        help="write the result as JSON to PATH ('-': to stdout, instead of the report)",
    )
    g.add_argument("--quiet", action="store_true", help="no report, no progress bar")
    return c


def recording_options() -> argparse.ArgumentParser:
    c = argparse.ArgumentParser(add_help=False, parents=[output_options()])
    g = c.add_argument_group("raw recordings (SigMF metadata says these itself)")
    g.add_argument(
        "--format", metavar="DATATYPE", default=None, help="sample type: cf32_le, cf64_le, ci16_le, ci8, cu8"
    )
    g.add_argument("--rate", type=float, metavar="HZ", default=None, help="sample rate")
    g.add_argument("--center", type=float, metavar="HZ", default=None, help="centre frequency")
    return c


@dataclass
class Common:
    """The shared option sets a subcommand's parser takes as parents."""

    output: argparse.ArgumentParser
    recording: argparse.ArgumentParser


def build_parser() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    parser = argparse.ArgumentParser(
        prog="kvaro",
        description="Measure SDR recordings: spectra, detections, error rates, gain control; SigMF in and out.",
        epilog="kvaro COMMAND --help describes each command.",
    )
    parser.add_argument("--version", action="version", version=f"kvaro {kvaro.__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    common = Common(output_options(), recording_options())
    for register in COMMANDS:
        register(sub, common)
    return parser, dict(sub.choices)


# kvaro.io names its settings as keyword arguments; on the command line they are options.
_OPTION_NAMES = (
    (r"pass rate= \(in Hz\)", "pass --rate HZ"),
    (r"\bformat='([\w.]+)'", r"--format \1"),
    (r"\bformat=", "--format"),
)


def user_message(e: BaseException) -> str:
    if isinstance(e, OSError) and e.filename is not None:
        return f"{e.filename}: {e.strerror or e}"
    from kvaro import io

    text = str(e)
    if isinstance(e, io.RecordingError):
        for keyword, option in _OPTION_NAMES:
            text = re.sub(keyword, option, text)
    return text


USER_ERRORS: tuple[type[BaseException], ...] = (UserError, ValueError, OSError)


def main(argv: Sequence[str] | None = None, stdout: TextIO | None = None, stderr: TextIO | None = None) -> int:
    out = stdout if stdout is not None else sys.stdout
    err = stderr if stderr is not None else sys.stderr
    parser, subparsers = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_usage(err)
        print("kvaro: error: name a command (kvaro --help lists them)", file=err)
        return 2
    ctx = Context(args, parser, subparsers, out, err, Figures(err))
    try:
        outcome = args.run(args, ctx)
        emit(args, outcome, out)
        return 0
    except Interrupted as e:
        where = f"; checkpoint saved to {e.args[0]}, run the same command to resume" if e.args[0] else ""
        print(f"kvaro: interrupted{where}", file=err)
        return 130
    except KeyboardInterrupt:
        print("kvaro: interrupted", file=err)
        return 130
    except BrokenPipeError:  # the reader went away (kvaro ... | head): stop quietly
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except USER_ERRORS as e:  # (after BrokenPipeError, an OSError too)
        if os.environ.get("KVARO_TRACEBACK"):
            raise
        print(f"kvaro: {user_message(e)}", file=err)
        return 1


if __name__ == "__main__":
    raise SystemExit(main())
