"""``kvaro ber``: symbol, bit and frame error rates against known symbols, with confidence
intervals, on a symbol-rate recording (:class:`kvaro.measure.BerAccumulator`), on bits already
sliced (``--bits FILE``), or over annotated bursts (``--bursts LABEL``,
:class:`kvaro.measure.bursts.BurstsAccumulator`)."""

from __future__ import annotations

import argparse
import math
import os
import zlib
from dataclasses import asdict, dataclass
from typing import Any, TextIO

import numpy as np

from kvaro.errors import KvaroError, UsageError
from kvaro.measure.bursts import DEFAULT_MARKER, default_marker

from . import _tables as tables
from ._ber_bits import sliced_bits
from ._ber_lines import claim_lines, no_sync, prbs_option, rate_line, sync_line
from ._inputs import load_truth, needs_a_file, open_recording, stream_lines
from ._options import (
    csv_option,
    finite,
    input_options,
    long_run_options,
    marker,
    new_run,
    plot_option,
    positive_int,
    probability,
    unit_interval,
    whole,
)
from ._output import Context, Outcome, figure_title


@dataclass
class BerSettings:
    """What ``kvaro ber`` measures with (its checkpoint holds them)."""

    mod: str = "qpsk"
    truth: str | None = None  #: the truth's file, absolute; None for a PRBS
    truth_crc: int = 0
    prbs: int | None = None  #: the PRBS's order (None for "auto" or an array truth)
    pattern: str | None = None  #: "PRBS-15", "PRBS-15r" or "auto"; None for an array truth
    bits: str | None = None  #: the file of sliced bits, absolute; None for a recording
    packed: bool = False
    claim: float | None = None
    claim_conf: float = 0.95
    conf: float = 0.99
    target_errors: int = 200
    esn0_db: float | None = None
    bursts: str | None = None  #: the annotations' label, or None for a symbol-rate recording
    sps: int = 4
    rolloff: float = 0.35
    marker: tuple[int, int] = (0, 0)  #: (t0, n); (0, 0): the measurement's own default

    @property
    def m(self) -> int:
        """The modulation's order."""
        from kvaro.modulation import MODULATIONS

        return MODULATIONS[self.mod]


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro ber``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    from kvaro.modulation import MODULATIONS

    p.description = (
        "Symbol, bit and frame error rates against known symbols, with exact confidence intervals, "
        "next to exact coherent M-PSK theory. The recording holds one sample per symbol, or with --bursts "
        "LABEL bursts at --sps samples per symbol, one per annotation of that label (kvaro detect "
        "--annotate writes them); --bits FILE scores bits already sliced instead. A PRBS is found at "
        "any phase and found again after a slip."
    )
    input_options(p)
    p.add_argument("file", metavar="FILE", nargs="?", help="recording (or --bits FILE)")
    p.add_argument("--mod", choices=sorted(MODULATIONS), help="modulation (needed with a recording)")
    truth = p.add_mutually_exclusive_group(required=True)
    truth.add_argument("--truth", metavar="FILE", help="the transmitted symbol indices (.npy of integers)")
    truth.add_argument(
        "--prbs",
        metavar="N",
        help="the symbols are PRBS-N (7, 9, 11, 15, 20, 23, 31: the ITU-T O.150 form), PRBS-Nr with an r "
        "(15r: the reciprocal form GNU Radio's glfsr_source_b emits), or auto (whichever the stream holds)",
    )
    p.add_argument(
        "--bits",
        metavar="FILE",
        default=None,
        help="score bits already sliced: one per byte (0 or 1), raw or .npy, in place of a recording",
    )
    p.add_argument("--packed", action="store_true", help="--bits holds 8 bits a byte, the first the most significant")
    p.add_argument(
        "--claim",
        type=probability,
        default=None,
        metavar="P",
        help="say whether the run shows BER <= P at --claim-conf, and how many more symbols would",
    )
    p.add_argument(
        "--claim-conf",
        type=probability,
        default=0.95,
        metavar="C",
        help="one-sided confidence of --claim, in (0, 1) (default %(default)s)",
    )
    p.add_argument(
        "--conf",
        type=probability,
        default=0.99,
        metavar="C",
        help="two-sided confidence of the intervals, in (0, 1) (default %(default)s)",
    )
    p.add_argument(
        "--target-errors",
        type=positive_int,
        default=200,
        metavar="K",
        help="stop at the symbol of this many-th symbol error (default %(default)s); the rates are then "
        "(r-1)/(N-1), unbiased for such a stop, and r/N when the data ends first",
    )
    p.add_argument(
        "--esn0",
        type=finite,
        default=None,
        metavar="DB",
        help="the Es/N0 of the recording, when known, for theory and loss (default: estimated from the EVM)",
    )
    g = p.add_argument_group("bursts")
    g.add_argument(
        "--bursts", metavar="LABEL", default=None, help="score one burst per annotation with this core:label"
    )
    g.add_argument("--sps", type=whole(2), default=4, help="samples per symbol, 2 or more (default %(default)s)")
    g.add_argument(
        "--rolloff",
        type=unit_interval,
        default=0.35,
        help="root-raised-cosine roll-off of the matched filter, in [0, 1] (default %(default)s)",
    )
    g.add_argument(
        "--marker",
        metavar="T0:N",
        type=marker,
        default=None,
        help="truth[T0:T0+N] aligns each burst and is not scored "
        f"(default 0:{DEFAULT_MARKER}, or the first half of a shorter truth)",
    )
    plot_option(p, "error-rate")
    csv_option(p, "error rates (a row per rate: SER, BER, FER)")
    long_run_options(p)


def settings_of(args: argparse.Namespace) -> tuple[BerSettings, np.ndarray]:
    """The settings and the truth the arguments ask for.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.

    Returns
    -------
    (BerSettings, ndarray of uint8)
        The settings, and the truth symbols (empty for a PRBS).

    Raises
    ------
    UsageError
        A PRBS with bursts or a marker, an unknown PRBS, a marker outside the truth, options that
        do not go with --bits or a recording.
    KvaroError
        The truth's symbols do not fit the modulation.
    """
    prbs_order, pattern = prbs_option(args.prbs)
    if args.file is None and args.bits is None:
        raise UsageError("name the recording (FILE), or the sliced bits with --bits FILE")
    if args.bits is not None:
        if args.file is not None:
            raise UsageError(f"--bits {args.bits} is scored in place of a recording: leave {args.file} out")
        if args.mod not in (None, "bpsk"):
            raise UsageError(f"--bits are scored one bit a symbol: leave --mod {args.mod} out")
        given = [
            o for o, v in (("--bursts", args.bursts), ("--plot", args.plot), ("--checkpoint", args.checkpoint)) if v
        ]
        if given:
            raise UsageError(f"{', '.join(given)} need a recording: --bits are scored in one pass, with no figure")
        args.mod = "bpsk"
    elif args.packed:
        raise UsageError("--packed describes --bits FILE: leave it out with a recording")
    if args.mod is None:
        raise UsageError("--mod is needed with a recording: bpsk, qpsk or 8psk")
    if args.prbs is not None:
        if args.bursts is not None:
            raise UsageError("--bursts needs --truth: a PRBS runs on across bursts")
        if args.marker is not None:
            raise UsageError(
                "--marker T0:N names a stretch of --truth; a PRBS is found from its own bits: leave --marker out"
            )
        truth = np.zeros(0, np.uint8)
    else:
        truth = load_truth(args.truth)
    s = BerSettings(
        mod=args.mod,
        truth=None if args.truth is None else os.path.abspath(args.truth),
        truth_crc=zlib.crc32(truth.astype(np.uint8).tobytes()),
        prbs=prbs_order,
        pattern=pattern,
        bits=None if args.bits is None else os.path.abspath(args.bits),
        packed=args.packed,
        claim=args.claim,
        claim_conf=args.claim_conf,
        conf=args.conf,
        target_errors=args.target_errors,
        esn0_db=args.esn0,
        bursts=args.bursts,
        sps=args.sps,
        rolloff=args.rolloff,
    )
    if truth.size and (int(truth.max()) >= s.m or int(truth.min()) < 0):
        raise KvaroError(
            f"{args.truth}: symbol indices run to {int(truth.max())}, more than {s.mod} has (0..{s.m - 1})"
        )
    if args.marker is not None:
        t0, n = args.marker
        if truth.size and t0 + n > truth.size:
            raise UsageError(f"--marker {t0}:{n}: the marker must lie inside the {truth.size} truth symbols")
        s.marker = (t0, n)
    elif args.bursts is not None:
        s.marker = default_marker(truth.size)
    return s, truth.astype(np.uint8)


def symbol_rate(args: argparse.Namespace, ctx: Context, run: Any, s: BerSettings, truth: np.ndarray) -> Outcome:
    """``kvaro ber`` on a symbol-rate recording, through :class:`kvaro.measure.BerAccumulator`.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.
    run : kvaro.measure._run.Run
        The run over the recording.
    s : BerSettings
        The settings.
    truth : ndarray of uint8
        The truth (empty for a PRBS).

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.BerResult.to_dict` (its rates are never above 1).

    Raises
    ------
    UsageError
        The marker does not fit the truth or is too short to align on.
    KvaroError
        The marker was not found.
    """
    from kvaro import measure
    from kvaro.measure._plot import plot_constellation
    from kvaro.measure._run import stream

    rec = run.recording
    where: dict[str, Any] = {}
    if s.marker != (0, 0):
        where = {"t0": s.marker[0], "n_marker": s.marker[1]}
    pattern = s.pattern if s.pattern is not None else truth
    try:
        acc = measure.BerAccumulator(pattern, s.mod, s.target_errors, s.conf, stop=True, **where)
    except ValueError as e:  # the marker against the truth: the values checked, all from the options
        raise UsageError(f"{e}; name a marker of 8 or more symbols inside the truth with --marker T0:N") from None
    run.accumulators = {"ber": acc}
    run.done = lambda: bool(acc.done)
    stream(run, [acc], not args.quiet, ctx.stderr)
    r = acc.result()
    d = r.to_dict()
    if not r.aligned:
        raise no_sync(rec.path, acc, r, s)
    z = rec.read(0, min(rec.num_samples, 4096)) * np.complex64(np.exp(-1j * r.phase))
    z = z / max(float(np.sqrt(np.mean(np.abs(z) ** 2))), 1e-30)
    title = figure_title(rec, f"{s.mod.upper()} error rates", {"conf": s.conf})
    figures = ctx.figures.save(
        args.plot, title, [lambda ax: r.plot(ax), lambda ax: plot_constellation(ax, z, r.m)], size=(7.0, 5.0)
    )
    pct = f"{100 * s.conf:g}%"
    lines = [
        f"{rec.path}: {sync_line(r, 'symbols')}, carrier phase {math.degrees(r.phase):+.1f} deg"
        f"{'' if r.enough else '; fewer errors than --target-errors'}",
        rate_line("ser", d["ser"], "symbols", pct),
        rate_line("ber", d["ber"], "bits", pct),
    ]
    if r.esn0_db is not None:
        loss = f", loss {r.implementation_loss_db:+.2f} dB" if r.implementation_loss_db is not None else ""
        lines.append(f"  Es/N0 {r.esn0_db:.2f} dB (data-aided){loss}")
    lines += claim_lines(s, d, r) + stream_lines(rec)
    lines += [f"  figure {f}" for f in figures]
    return Outcome("ber", asdict(s), d, lines, rec.to_dict(), figures, [], *tables.rates(d))


def measure_bursts(run: Any, truth: np.ndarray, s: BerSettings, progress: bool, stderr: TextIO) -> Any:
    """Score every burst annotated ``s.bursts`` into one accumulator, one burst per step.

    Parameters
    ----------
    run : kvaro.measure._run.Run
        The run over the recording; its checkpoint holds the accumulator's state.
    truth : ndarray of uint8
        The symbols every burst carries.
    s : BerSettings
        The settings.
    progress : bool
        Show a progress bar.
    stderr : file
        Where it goes.

    Returns
    -------
    kvaro.measure.bursts.BurstsResult
        The rates over the bursts.

    Raises
    ------
    RecordingError
        No annotation has the label.
    """
    from kvaro.measure._run import drive
    from kvaro.measure.bursts import BurstsAccumulator, annotated

    rec = run.recording
    marks = annotated(rec, s.bursts or "")
    acc = BurstsAccumulator(truth, s.mod, s.sps, s.rolloff, s.marker, s.target_errors, s.conf, s.esn0_db)
    run.accumulators = {"bursts": acc}
    run.done = lambda: acc.done

    def step(i: int) -> int:
        acc.push_annotation(rec, *marks[i])
        return i + 1

    def accounted(position: int) -> str | None:
        # Each annotation scores one burst, misses one, or finds one scored already.
        r = acc.result()
        if r.bursts + r.missed > position:
            return f"is fewer annotations than its state accounts for ({r.bursts} bursts, {r.missed} missed)"
        if any(not 0 <= b < rec.num_samples for b in r.starts):
            return f"holds bursts outside the {rec.num_samples} samples of {rec.path}"
        return None

    drive(run, lambda pos: iter(range(pos, len(marks))), step, len(marks), progress, stderr, accounted)
    return acc.result()


def bursts_report(path: str, r: Any) -> list[str]:
    """The lines ``kvaro ber --bursts`` prints.

    Parameters
    ----------
    path : str
        The recording.
    r : kvaro.measure.bursts.BurstsResult
        The rates.

    Returns
    -------
    list of str
        Bursts scored, the three rates with their intervals and theory, Es/N0, EVM and phase,
        the implementation loss.
    """
    d = r.to_dict()
    pct = f"{100 * r.ser.conf:g}%"

    def rate(name: str, unit: str) -> str:
        return rate_line(name, d[name], unit, pct)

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


def figure(ctx: Context, path: str | None, rec: Any, s: BerSettings, r: Any) -> list[str]:
    """The error-rate figure of a burst run (rates over theory, constellation), when asked.

    Parameters
    ----------
    ctx : Context
        Gives the figure saver.
    path : str or None
        The PNG file.
    rec : kvaro.io.Recording
        Names the figure.
    s : BerSettings
        In the title.
    r : kvaro.measure.bursts.BurstsResult
        The rates.

    Returns
    -------
    list of str
        The files written.
    """
    title = figure_title(
        rec, f"{s.mod.upper()} error rates", {"bursts": s.bursts, "sps": s.sps, "rolloff": s.rolloff, "conf": s.conf}
    )
    return ctx.figures.save(path, title, [lambda ax: r.plot(ax), lambda ax: r.plot_constellation(ax)], size=(7.0, 5.0))


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Measure and report the error rates.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        The rates.
    """
    s, truth = settings_of(args)
    settings = asdict(s)
    if s.bits is not None:
        return sliced_bits(args, ctx, s)
    if s.bursts is not None:
        needs_a_file(args, "--bursts", "scores the bursts a recording's annotations mark")
    with open_recording(args) as rec:
        run = new_run(args, "ber", settings, rec, {})
        if s.bursts is None:
            return symbol_rate(args, ctx, run, s, truth)
        r = measure_bursts(run, truth, s, not args.quiet, ctx.stderr)
        figures = figure(ctx, args.plot, rec, s, r)
        d = r.to_dict()
        lines = bursts_report(rec.path, r) + claim_lines(s, d, r) + [f"  figure {f}" for f in figures]
        return Outcome("ber", settings, d, lines, rec.to_dict(), figures, [], *tables.rates(d))
