"""``kvaro agc``: level a recording with the AGC and write the output as a SigMF recording."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
from typing import Any, BinaryIO

import numpy as np

from kvaro.errors import KvaroError

from . import _tables as tables
from ._inputs import expected_length, open_recording, stream_lines
from ._options import csv_option, finite, input_options, long_run_options, new_run, number, plot_option, positive_int
from ._output import Context, Outcome, figure_title, files_of, recording_base, writes

AGC_TRACE = 4000  # gain-trace points kvaro agc keeps at most


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro agc``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Run the log-domain AGC over the recording and write its output as a cf32_le SigMF "
        "recording; reports the gain it commanded over time."
    )
    input_options(p)
    p.add_argument("file", metavar="FILE", help="recording")
    p.add_argument("--out", required=True, metavar="OUT", help="output recording (base name)")
    p.add_argument(
        "--target", type=finite, default=-12.0, metavar="DBFS", help="output power the loop holds (default %(default)s)"
    )
    # Past a quarter cycle per sample the loop's step overshoots; at zero it never moves.
    p.add_argument(
        "--loop-bw",
        type=number(0.0, 0.25, hi_open=False),
        default=0.0025,
        metavar="CYCLES",
        help="loop bandwidth, cycles per sample, in (0, 0.25] (default %(default)s)",
    )
    p.add_argument(
        "--alpha",
        type=number(0.0, 1.0, hi_open=False),
        default=0.05,
        help="power-detector coefficient, in (0, 1] (default %(default)s)",
    )
    p.add_argument("--decim", type=positive_int, default=8, help="samples per loop update (default %(default)s)")
    plot_option(p, "gain")
    csv_option(p, "gain log (a row per reported loop update)")
    long_run_options(p)


class PartialOutput:
    """Output samples appended to OUT.kvaro-partial as they come; the recording at the end.

    After a resume the file is cut back to the samples the checkpoint accounts for, so the
    output is the same as an uninterrupted run's.

    Parameters
    ----------
    base : str
        The output recording's base name.
    """

    def __init__(self, base: str) -> None:
        self.path = base + ".kvaro-partial"
        self.file: BinaryIO | None = None

    def open(self, keep_samples: int) -> None:
        """Start the file anew, or (after a resume) keep what the checkpoint accounts for.

        Parameters
        ----------
        keep_samples : int
            Samples of an earlier run's partial file to keep (0: start anew).

        Raises
        ------
        KvaroError
            The partial file holds fewer samples than asked to keep.
        """
        if keep_samples and (not os.path.isfile(self.path) or os.path.getsize(self.path) < keep_samples * 8):
            raise KvaroError(
                f"{self.path}: holds less output than the checkpoint accounts for; delete the checkpoint to start over"
            )
        self.file = open(self.path, "r+b" if keep_samples else "wb")  # noqa: SIM115  held until close()
        self.file.truncate(keep_samples * 8)
        self.file.seek(keep_samples * 8)

    def __call__(self, y: np.ndarray) -> None:
        assert self.file is not None, "samples before the run started"
        self.file.write(np.ascontiguousarray(y, "<c8").tobytes())

    def sync(self) -> None:
        """Make the samples written so far durable before a checkpoint counts them."""
        if self.file is not None:
            self.file.flush()
            os.fsync(self.file.fileno())

    def close(self) -> None:
        """Close the file (it stays)."""
        if self.file is not None:
            self.file.close()
            self.file = None

    def discard(self) -> None:
        """Close and remove the file: no checkpoint accounts for it."""
        self.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)

    def finish(self, rec: Any, base: str, step: str) -> str:
        """Write the output recording from the partial file (both of its files or neither), and
        remove that. It keeps the input's metadata (:func:`kvaro.io.derive.write_derived`).

        Parameters
        ----------
        rec : kvaro.io.Recording
            The input, for the rate, captures, annotations and the rest of its metadata.
        base : str
            The output's base name.
        step : str
            What was done, for ``core:description`` and ``kvaro:processing``.

        Returns
        -------
        str
            The output's metadata file.
        """
        from kvaro.io.derive import write_derived

        self.close()
        data = np.memmap(self.path, np.complex64, "r") if os.path.getsize(self.path) else np.zeros(0, np.complex64)
        blocks = (np.asarray(data[i : i + (1 << 20)]) for i in range(0, data.size, 1 << 20))
        meta = write_derived(base, rec, step, samples=blocks, datatype="cf32_le").path
        del data
        os.unlink(self.path)
        return meta


@writes(
    "The files ``kvaro agc`` writes besides ``--json`` and ``--plot``: ``--out``'s metadata, data and partial file."
)
def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    base = recording_base("--out", args.out)
    return files_of("--out", [base + ext for ext in (".sigmf-meta", ".sigmf-data", ".kvaro-partial")])


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Level the recording and report the gain.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.measure.AgcResult.to_dict`; ``outputs``: the levelled recording.
    """
    from kvaro import measure
    from kvaro.measure._run import stream

    base = recording_base("--out", args.out)
    settings: dict[str, Any] = {
        "target_dbfs": args.target,
        "loop_bw": args.loop_bw,
        "alpha": args.alpha,
        "decim": args.decim,
        "out": os.path.abspath(base),
    }
    with open_recording(args) as rec:
        # A gain trace of some thousands of points, however long the recording (a stream of unknown
        # length: AGC_TRACE points a minute).
        n = expected_length(rec) or round(60 * rec.rate)
        settings["trace_decim"] = max(1, math.ceil(n / args.decim / AGC_TRACE))
        acc = measure.AgcAccumulator(
            ref_db=args.target,
            loop_bw=args.loop_bw,
            alpha=args.alpha,
            decim=args.decim,
            trace_decim=settings["trace_decim"],
            rate=rec.rate,
        )
        run = new_run(args, "agc", settings, rec, {"agc": acc})
        sink = PartialOutput(base)
        acc.sink = sink
        # The output file is cut back to what a checkpoint accounts for, before resuming.
        run.started = lambda resumed: sink.open(acc.samples_out if resumed else 0)
        run.before_save = sink.sync
        try:
            stream(run, [acc], not args.quiet, ctx.stderr)
            acc.finish()
            meta = sink.finish(
                rec,
                base,
                f"agc: target {args.target:g} dBFS, loop bandwidth {args.loop_bw:g}, alpha {args.alpha:g}, "
                f"decim {args.decim}",
            )
        except BaseException:
            # Kept only for the checkpoint that accounts for it, to resume from.
            if args.checkpoint and os.path.exists(args.checkpoint):
                sink.close()
            else:
                sink.discard()
            raise
        r = acc.result(meta)
        title = figure_title(rec, "AGC", {"target": f"{args.target:g} dBFS", "loop bw": f"{args.loop_bw:g}"})
        figures = ctx.figures.save(args.plot, title, [lambda ax: r.plot(ax)])
        g = r.gain_db
        lines = [
            f"{rec.path}: AGC to {args.target:g} dBFS over {r.samples_in:,} samples -> {meta}",
            f"  gain         {float(np.min(g)) if g.size else math.nan:+.1f} to "
            f"{float(np.max(g)) if g.size else math.nan:+.1f} dB, final {r.final_gain_db:+.1f} dB",
        ]
        lines += stream_lines(rec) + [f"  figure       {f}" for f in figures]
        result = r.to_dict()
        return Outcome("agc", settings, result, lines, rec.to_dict(), figures, [meta], *tables.gains(result))
