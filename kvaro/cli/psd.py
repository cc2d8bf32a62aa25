"""``kvaro psd``: the averaged power spectrum, its peaks with their SNR, the noise floor and the
occupied band, all from :meth:`kvaro.measure.Spectrum.summary`."""

from __future__ import annotations

import argparse
from dataclasses import asdict, dataclass
from typing import Any, TextIO

from kvaro.errors import KvaroError

from ._inputs import open_recording, stream_lines
from ._options import (
    AVERAGES,
    THREADS,
    WINDOWS,
    average,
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
        "the noise floor and the occupied bandwidth, in absolute Hz."
    )
    input_options(p)
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument("--nfft", type=power_of_two, default=4096, help="frame length, a power of two (default %(default)s)")
    p.add_argument("--window", choices=WINDOWS, default="hann", help="window (default %(default)s)")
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
    plot_option(p, "spectrum")
    every_option(p)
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
        args.nfft, args.window, args.overlap, args.average, args.peaks, args.min_snr, args.obw, args.obw_above_floor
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
    from kvaro.measure._run import stream

    acc = measure.SpectrumAccumulator(rate=rec.rate, center=rec.center, **kwargs)
    run.accumulators = {"spectrum": acc}
    stream(run, [acc], progress, stderr)
    return acc.result()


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


def report(rec: Any, s: PsdSettings, sp: Any) -> list[str]:
    """The lines ``kvaro psd`` prints.

    Parameters
    ----------
    rec : kvaro.io.Recording
        The recording measured.
    s : PsdSettings
        The settings.
    sp : kvaro.measure.Spectrum
        The spectrum, at least one frame.

    Returns
    -------
    list of str
        The frames and RBW, the noise floor, the peaks, the occupied band.
    """
    summary = sp.summary(**s.summary_args())
    lines = [
        f"{rec.path}: {sp.frames} frames of {s.nfft} ({s.window}, {s.overlap:.0%} overlap, "
        f"{s.average}), RBW {hz(float(f'{sp.rbw:.4g}'))}",
        f"  noise floor  {summary.noise_floor_dbfs:.1f} dBFS per bin",
    ]
    for i, p in enumerate(summary.peaks):
        lines.append(
            f"  {'peaks' if i == 0 else '':11}  {hz(p['freq_hz'], sp.rbw):>14}  "
            f"{p['level_dbfs']:7.1f} dBFS  SNR {p['snr_db']:5.1f} dB"
        )
    if not summary.peaks:
        lines.append(f"  peaks        none {s.min_snr_db:g} dB above the floor")
    lo, hi = summary.occupied_band_hz
    lines.append(
        f"  {100 * s.obw_fraction:g}% bandwidth  {hz(summary.occupied_bw_hz)} "
        f"({hz(lo, sp.rbw)} to {hz(hi, sp.rbw)}"
        f"{', above the noise floor' if s.obw_above_floor else ''})"
    )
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

        return monitor(args, ctx, s, settings)
    with open_recording(args) as rec:
        sp = spectrum_of(new_run(args, "psd", settings, rec, {}), s, args, not args.quiet, ctx.stderr)
        if sp.frames == 0:
            raise KvaroError(f"{rec.path}: {rec.num_samples} samples are fewer than one frame of --nfft {s.nfft}")
        figures = figure(ctx, args.plot, rec, s, sp)
        lines = report(rec, s, sp) + stream_lines(rec) + [f"  figure       {f}" for f in figures]
        return Outcome("psd", settings, sp.to_dict(**s.summary_args()), lines, rec.to_dict(), figures)
