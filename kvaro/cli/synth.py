"""``kvaro synth``: a SigMF test recording to try the other commands on."""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Callable
from typing import Any

from kvaro.errors import UsageError

from ._options import finite, frequency, hertz, number, output_options, tone, unit_interval
from ._output import Context, Outcome, files_of, recording_base, seconds, writes

#: The options that are SynthSettings fields under the same names.
FIELDS = (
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


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro synth``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    from kvaro.modulation import MODULATIONS
    from kvaro.synth import DATATYPES, SynthSettings

    d = SynthSettings()
    p.description = (
        "Write a SigMF test recording: tones, QPSK bursts with a known preamble and payload, white "
        "noise, a level step and a carrier phase offset; plus OUT.ref.npy (detector reference) and "
        "OUT.truth.npy (the bursts' symbols)."
    )
    output_options(p)
    p.add_argument("out", metavar="OUT", help="base name of the recording (OUT.sigmf-meta/-data)")

    def value(flag: str, dest: str, metavar: str, help: str, kind: Callable[[str], float] = finite) -> None:
        p.add_argument(
            flag, dest=dest, type=kind, default=getattr(d, dest), metavar=metavar, help=f"{help} (default %(default)g)"
        )

    value("--rate", "rate_hz", "HZ", "sample rate (2.4M)", hertz)
    value("--center", "center_hz", "HZ", "centre frequency (433.92M)", frequency)
    value("--duration", "duration_s", "S", "length (1.5, 100ms)", number(0.0, unit="s"))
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
    value("--noise", "noise_dbfs", "DBFS", "white noise power over the band")
    p.add_argument("--no-bursts", dest="bursts", action="store_false", help="tones and noise only")
    value("--esn0", "esn0_db", "DB", "Es/N0 of the bursts")
    p.add_argument("--sps", type=int, default=d.sps, help="samples per symbol (default %(default)s)")
    p.add_argument(
        "--rolloff",
        type=unit_interval,
        default=d.rolloff,
        help="root-raised-cosine roll-off, in [0, 1] (default %(default)s)",
    )
    p.add_argument("--payload", type=int, default=d.payload, help="payload symbols per burst (default %(default)s)")
    p.add_argument("--gap", type=int, default=d.gap, help="noise-only samples before each burst (default %(default)s)")
    value("--phase", "phase_deg", "DEG", "carrier phase offset of the bursts")
    value("--step", "step_db", "DB", "level step")
    value("--step-at", "step_s", "S", "time of the level step (30ms; negative: none)", number(unit="s"))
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


def settings_of(args: argparse.Namespace) -> Any:
    """The synthesis the arguments ask for.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.

    Returns
    -------
    kvaro.synth.SynthSettings
        The settings (``--tone none`` leaves no tone, a negative ``--step-at`` no step).

    Raises
    ------
    UsageError
        Settings that cannot be synthesised, naming the option.
    """
    from kvaro.synth import SynthSettings

    s = SynthSettings(**{k: getattr(args, k) for k in FIELDS})
    if args.tones is not None:
        s.tones = [t for t in args.tones if not math.isnan(t[0])]
    if s.step_s is not None and s.step_s < 0:
        s.step_s = None
    try:
        s.check()
    except ValueError as e:  # check() says which option, and nothing else raises there
        raise UsageError(str(e)) from None
    return s


def next_steps(written: Any, s: Any) -> list[str]:
    """The commands that measure what synth wrote.

    Parameters
    ----------
    written : kvaro.synth.Written
        The files written.
    s : kvaro.synth.SynthSettings
        The settings.

    Returns
    -------
    list of str
        Report lines, ``try: kvaro ...``.
    """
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


@writes(
    "The files ``kvaro synth`` writes (a missing folder is made): "
    "the recording's metadata and data, its reference and truth."
)
def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    base = recording_base("OUT", args.out)
    return files_of("OUT", [base + ext for ext in (".sigmf-meta", ".sigmf-data", ".ref.npy", ".truth.npy")], True)


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Write the recording and its companions.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: the files, the tones and bursts written; ``outputs``: the files.

    Raises
    ------
    KvaroError
        The levels would clip in an integer sample type.
    """
    from kvaro import synth
    from kvaro.io._files import together

    s = settings_of(args)
    with together():  # the recording, its reference and its truth: all or none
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
