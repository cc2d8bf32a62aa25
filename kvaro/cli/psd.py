"""``kvaro psd``: the averaged power spectrum, its peaks with their SNR, the noise floor and the
occupied band, and the bands, channels and tone asked for, all from
:meth:`kvaro.measure.Spectrum.summary`."""

from __future__ import annotations

import argparse
import math
from dataclasses import asdict, dataclass, field
from typing import Any, TextIO

from kvaro.errors import KvaroError, UsageError

from ._captures import (
    Chosen,
    capture_label,
    capture_option,
    chosen,
    in_one_pass,
    on_threads,
    panels,
    result_of,
    whole_frames,
)
from ._inputs import open_recording, stream_lines
from ._options import (
    AVERAGES,
    THREADS,
    WINDOWS,
    average,
    csv_option,
    every_option,
    finite,
    fraction,
    input_options,
    long_run_options,
    new_run,
    plot_option,
    positive_int,
    power_of_two,
    scale_options,
    scaled,
    share,
)
from ._output import Context, Outcome, figure_title, hz
from ._spectrum_options import add_measurement_options, placed, refuse_with_every

#: The help of --workers here: threads of this process, fewer for a short recording.
WORKERS = f"{THREADS}; at most one per 2**21 samples, one pass below 2**22"


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro psd``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Averaged power spectrum (Welch): the highest peaks with their SNR over the noise floor, "
        "the noise floor and the occupied bandwidth, in absolute Hz; band and channel power, ACP "
        "and a tone's SFDR, THD, SINAD and SNR on request. Levels in dBFS (a complex tone of "
        "amplitude full scale reads 0 dBFS), in dBm too with --ref-level-dbm."
    )
    input_options(p)
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument("--nfft", type=power_of_two, default=4096, help="frame length, a power of two (default %(default)s)")
    p.add_argument(
        "--window",
        choices=WINDOWS + ("flattop",),
        default="hann",
        help="window (default %(default)s); flattop reads tone levels within 0.02 dB between bins",
    )
    p.add_argument(
        "--overlap", type=fraction, default=0.5, help="frame overlap, fraction of nfft (default %(default)s)"
    )
    p.add_argument(
        "--average",
        type=average,
        default="mean",
        metavar="{" + ",".join(AVERAGES) + "}",
        help="how frames combine per bin: mean, or max or min hold (maxhold, minhold) (default %(default)s)",
    )
    p.add_argument("--peaks", type=positive_int, default=5, help="peaks to list (default %(default)s)")
    p.add_argument(
        "--min-snr",
        type=finite,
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
    add_measurement_options(p)
    csv_option(p, "peaks, bands, channels and tone (a row each, its kind first)")
    plot_option(p, "spectrum")
    every_option(p)
    capture_option(p)
    long_run_options(p)
    scale_options(p, WORKERS)


@dataclass
class PsdSettings:
    """What ``kvaro psd`` measures and reports with (its checkpoint holds them)."""

    nfft: int = 4096
    window: str = "hann"
    overlap: float = 0.5
    average: str = "mean"  #: mean, max or min
    peaks: int = 5
    min_snr_db: float = 10.0
    obw_fraction: float = 0.99
    obw_above_floor: bool = True
    min_prominence_db: float = 6.0
    bands: list[list[float]] = field(default_factory=list)  #: as given, [lo, hi] Hz
    channels: list[list[float]] = field(default_factory=list)  #: as given, [centre, bandwidth] Hz
    adjacent: list[float] = field(default_factory=list)
    frequencies: str = "auto"
    tone: bool = False
    tone_hz: float | None = None  #: as given; None: the highest component outside DC
    harmonics: int = 5
    ref_level_dbm: float | None = None
    gain_db: float | None = None

    def summary_args(self) -> dict[str, Any]:
        """The keyword arguments of :meth:`kvaro.measure.Spectrum.summary` and ``to_dict``."""
        return {
            "peaks": self.peaks,
            "min_snr_db": self.min_snr_db,
            "obw": self.obw_fraction,
            "above_floor": self.obw_above_floor,
        }


def settings_of(args: argparse.Namespace) -> PsdSettings:
    """The settings the arguments ask for.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.

    Returns
    -------
    PsdSettings
        Them.
    """
    return PsdSettings(
        args.nfft,
        args.window,
        args.overlap,
        args.average,
        args.peaks,
        args.min_snr,
        args.obw,
        args.obw_above_floor,
        args.min_prominence,
        [list(b) for b in args.band],
        [list(c) for c in args.channel],
        list(args.adjacent),
        args.frequencies,
        args.tone is not False,
        None if args.tone is False else args.tone,
        args.harmonics,
        args.ref_level_dbm,
        args.gain_db,
    )


def spectrum_of(run: Any, s: PsdSettings, args: argparse.Namespace, progress: bool, stderr: TextIO) -> Any:
    """Measure the spectrum of ``run.recording``: in one resumable pass, or in parts.

    Parameters
    ----------
    run : kvaro.measure._run.Run
        The run (its checkpoint is used by the one pass).
    s : PsdSettings
        What to measure.
    args : argparse.Namespace
        ``--workers`` and ``--scheduler``, when the namespace has them.
    progress : bool
        Show a progress bar.
    stderr : file
        Where it goes.

    Returns
    -------
    kvaro.measure.Spectrum
        The spectrum.
    """
    from kvaro import measure

    rec = run.recording
    kwargs: dict[str, Any] = dict(nfft=s.nfft, window=s.window, overlap=s.overlap, average=s.average)
    if scaled(args) and args.scheduler is None:
        # Threads beat a local cluster here: each call folds a whole chunk of frames (and
        # converts it) without the interpreter lock, and nothing has to start. A short
        # recording gets fewer threads (one pass at the least): more would cost more than they save.
        from kvaro.measure.spectrum import useful_threads

        threads = useful_threads(rec.num_samples, args.workers)
        return measure.spectrum(rec, progress=progress and stderr.isatty(), workers=threads, **kwargs)
    if scaled(args):
        from kvaro import parallel

        return parallel.spectrum(rec, workers=args.workers, scheduler=args.scheduler, **kwargs)
    from kvaro.measure._one_sided import as_measured
    from kvaro.measure._run import stream

    acc = measure.SpectrumAccumulator(rate=rec.rate, center=rec.center, **kwargs)
    run.accumulators = {"spectrum": acc}
    stream(run, [acc], progress, stderr)
    return as_measured(acc.result(), rec)


def figure(ctx: Context, path: str | None, rec: Any, s: PsdSettings, sp: Any) -> list[str]:
    """The spectrum figure, when a path is given.

    Parameters
    ----------
    ctx : Context
        Gives the figure saver.
    path : str or None
        The PNG file.
    rec : kvaro.io.Recording
        Names the figure.
    s : PsdSettings
        In the title; the peaks and band drawn.
    sp : kvaro.measure.Spectrum
        The spectrum.

    Returns
    -------
    list of str
        The files written.
    """
    title = figure_title(
        rec, "spectrum", {"nfft": s.nfft, "window": s.window, "overlap": f"{s.overlap:.0%}", "average": s.average}
    )
    return ctx.figures.save(
        path,
        title,
        [
            lambda ax: sp.plot(
                ax, peaks=s.peaks, min_snr_db=s.min_snr_db, obw=s.obw_fraction, above_floor=s.obw_above_floor
            )
        ],
    )


def _dbm(value: float, off: float | None, unit: str = "dBm") -> str:
    return "" if off is None else f" ({value + off:.1f} {unit})"


def report(rec: Any, s: PsdSettings, sp: Any, summary: Any) -> list[str]:
    """The lines ``kvaro psd`` prints.

    Parameters
    ----------
    rec : kvaro.io.Recording
        The recording measured.
    s : PsdSettings
        The settings.
    sp : kvaro.measure.Spectrum
        The spectrum, at least one frame.
    summary : kvaro.measure.SpectrumSummary
        What it says.

    Returns
    -------
    list of str
        The frames and RBW, the noise floor, the peaks, the occupied band, the bands, channels
        and tone.
    """
    off = summary.dbm_offset_db
    rbw = hz(float(f"{sp.rbw:.4g}"))
    lines = [
        f"{rec.path}: {sp.frames} frames of {s.nfft} ({s.window}, {s.overlap:.0%} overlap, {s.average}), RBW {rbw}",
        f"  noise floor  {summary.noise_floor_dbfs:.1f} dBFS per bin of RBW {rbw}"
        f"{_dbm(summary.noise_floor_dbfs, off)}, {summary.noise_floor_dbfs - 10 * math.log10(sp.rbw):.1f} dBFS/Hz",
    ]
    for i, p in enumerate(summary.peaks):
        lines.append(
            f"  {'peaks' if i == 0 else '':11}  {hz(p['freq_hz'], sp.rbw):>14}  "
            f"{p['level_dbfs']:7.1f} dBFS{_dbm(p['level_dbfs'], off)}  SNR {p['snr_per_bin_db']:5.1f} dB per bin, "
            f"{p['snr_db_hz']:5.1f} dB-Hz"
        )
    if not summary.peaks:
        lines.append(f"  peaks        none {s.min_snr_db:g} dB above the floor")
    lo, hi = summary.occupied_band_hz
    lines.append(
        f"  {100 * s.obw_fraction:g}% bandwidth  {hz(summary.occupied_bw_hz)} "
        f"({hz(lo, sp.rbw)} to {hz(hi, sp.rbw)}"
        f"{', above the noise floor' if s.obw_above_floor else ''})"
    )
    for b in summary.bands:
        lines.append(
            f"  band         {hz(b.low_hz)} to {hz(b.high_hz)} ({hz(b.bw_hz)}): {b.power_dbfs:.1f} dBFS"
            f"{_dbm(b.power_dbfs, off)}, SNR {b.snr_db:.1f} dB over the noise in the band ((S+N)/N)"
        )
    for c in summary.channels:
        lines.append(
            f"  channel      {hz(c.center_hz)}, {hz(c.bw_hz)} wide: {c.power_dbfs:.1f} dBFS{_dbm(c.power_dbfs, off)}"
        )
        for a in c.adjacent:
            lines.append(
                f"    adjacent   -+{hz(a.offset_hz)}: {a.lower_dbc:.1f} / {a.upper_dbc:.1f} dBc "
                f"(lower / upper, {hz(c.bw_hz)} reference bandwidth)"
            )
    t = summary.tone
    if t is not None:
        lines.append(
            f"  tone         {hz(t.freq_hz, sp.rbw)}  {t.level_dbfs:.2f} dBFS{_dbm(t.level_dbfs, off)}: "
            f"SFDR {t.sfdr_dbc:.1f} dBc, THD {t.thd_dbc:.1f} dBc ({t.harmonic_count} harmonics), "
            f"SINAD {t.sinad_db:.1f} dB, SNR {t.snr_db:.1f} dB (noise over {hz(sp.rate)})"
        )
        if t.window_limited:
            lines.append(
                f"  tone         the {s.window} window spreads {t.leakage_dbc:.1f} dBc of the tone beyond its bins: "
                "SFDR, SNR and SINAD are that window's, not the signal's; use --window blackman-harris"
            )
    if off is not None:
        gain = "" if s.gain_db is None else f", less --gain-db {s.gain_db:g}"
        lines.append(f"  dBm          0 dBFS = {off:g} dBm (--ref-level-dbm {s.ref_level_dbm:g}{gain})")
    return lines


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Measure and report the spectrum.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.Spectrum.to_dict` with the report's settings.

    Raises
    ------
    KvaroError
        The recording is shorter than one frame.
    """
    s = settings_of(args)
    settings = asdict(s)
    if args.every is not None:
        from ._monitor import monitor

        refuse_with_every(args)

        return monitor(args, ctx, s, settings)
    with open_recording(args) as rec:
        if getattr(rec, "is_real", False) and (args.band or args.channel or args.tone is not False):
            raise UsageError(
                f"--band, --channel and --tone measure complex recordings; {rec.path} holds real samples "
                f"({rec.format}), whose spectrum is one-sided: read it without them"
            )
        captures = chosen(args, rec)
        if captures is not None:
            return by_capture(args, ctx, rec, s, captures)
        measurements = placed(args, rec.rate, rec.center, getattr(rec, "is_real", False) is True)  # before the work
        sp = spectrum_of(new_run(args, "psd", settings, rec, {}), s, args, not args.quiet, ctx.stderr)
        if sp.frames == 0:
            raise KvaroError(f"{rec.path}: {rec.num_samples} samples are fewer than one frame of --nfft {s.nfft}")
        summary = sp.summary(**s.summary_args(), **measurements)
        figures = figure(ctx, args.plot, rec, s, sp)
        lines = report(rec, s, sp, summary) + stream_lines(rec) + [f"  figure       {f}" for f in figures]
        rows, columns = summary.rows()
        return Outcome(
            "psd", settings, sp.arrays() | summary.to_dict(), lines, rec.to_dict(), figures, rows=rows, columns=columns
        )


def by_capture(args: argparse.Namespace, ctx: Context, rec: Any, s: PsdSettings, captures: Chosen) -> Outcome:
    """The spectrum of each capture (``--capture K``'s, or every one when their centres differ),
    its bands and channels placed at the capture's centre.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.
    rec : kvaro.io.Recording
        The recording.
    s : PsdSettings
        What to measure.
    captures : kvaro.cli._captures.Chosen
        The captures to measure, and the recording they are read from.

    Returns
    -------
    Outcome
        ``result``: ``captures``, one spectrum each, or with ``--capture`` that capture's; the
        CSV rows of every capture, ``capture`` first.

    Raises
    ------
    KvaroError
        A capture is shorter than one frame.
    """
    from kvaro import measure
    from kvaro.measure._captures import each_capture

    settings = asdict(s)
    real = getattr(rec, "is_real", False) is True
    placements = {c.index: placed(args, rec.rate, c.center, real) for c in captures.captures}  # before the work
    kwargs: dict[str, Any] = dict(nfft=s.nfft, window=s.window, overlap=s.overlap, average=s.average)
    if scaled(args):
        from kvaro.measure._parts import useful_threads

        on_threads(args, "psd")
        threads = useful_threads(max(c.sample_count for c in captures.captures), args.workers)
        per = each_capture(measure.spectrum, captures.recording, captures.captures, workers=threads, **kwargs)
    else:

        def make(c: Any) -> Any:
            return measure.SpectrumAccumulator(rate=rec.rate, center=c.center, **kwargs)

        run = new_run(args, "psd", settings, rec, {})
        per = in_one_pass(run, captures, make, "spectrum", not args.quiet, ctx.stderr)
    whole_frames(rec, per, s.nfft, lambda sp: int(sp.frames))
    summaries = {
        id(c.result): c.result.summary(**s.summary_args(), **placements[c.capture.index]) for c in per.captures
    }
    lines: list[str] = []
    rows: list[dict[str, Any]] = []
    columns: list[str] = ["capture"]
    for c in per.captures:
        summary = summaries[id(c.result)]
        lines += [capture_label(c.capture)] + [f"  {line}" for line in report(rec, s, c.result, summary)]
        some, names = summary.rows()
        rows += [{"capture": c.capture.index} | r for r in some]
        columns += [n for n in names if n not in columns]
    title = figure_title(
        rec, "spectrum", {"nfft": s.nfft, "window": s.window, "overlap": f"{s.overlap:.0%}", "average": s.average}
    )

    def draw(ax: Any, sp: Any) -> Any:
        return sp.plot(ax, peaks=s.peaks, min_snr_db=s.min_snr_db, obw=s.obw_fraction, above_floor=s.obw_above_floor)

    figures = ctx.figures.save(args.plot, title, panels(per, draw))
    lines += stream_lines(rec) + [f"  figure       {f}" for f in figures]
    result = result_of(args, per, lambda sp: sp.arrays() | summaries[id(sp)].to_dict())
    return Outcome("psd", settings, result, lines, rec.to_dict(), figures, rows=rows, columns=columns)
