"""``kvaro tune``: measure FFT plans once and store them as wisdom for every later run."""

from __future__ import annotations

import argparse
import math

from kvaro.errors import KvaroError

from ._options import fft_size, output_options
from ._output import Context, Outcome, files_of, plan_lines, writes


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro tune``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    from kvaro import tune

    p.description = (
        "Measure FFTW plans (FFTW_MEASURE) for the lengths and 2-D shapes named, both precisions, "
        "forward and inverse, and store them as kvaro's FFT wisdom: every FFT engine created "
        "afterwards, in any process, uses a stored plan that covers it. The wisdom file is "
        "~/.cache/kvaro/fftw-wisdom unless KVARO_FFTW_WISDOM names another; KVARO_FFTW_WISDOM=off "
        "ignores it. Large sizes take seconds to minutes each."
    )
    output_options(p)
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


@writes("The wisdom file ``kvaro tune --path`` writes (a missing folder is made).")
def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    return files_of("--path", [args.path] if args.path else [], folders_made=True)


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Measure and store the plans.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: :meth:`kvaro.tune.TuneResult.to_dict`.

    Raises
    ------
    KvaroError
        A time limit that is not positive, or no wisdom file to store into.
    """
    from kvaro import tune

    sizes = args.sizes if args.sizes is not None else list(tune.DEFAULT_SIZES + tune.DEFAULT_SHAPES)
    if args.time_limit is not None and not 0 < args.time_limit < math.inf:
        raise KvaroError(f"--time-limit must be a positive number of seconds, got {args.time_limit:g}")
    if not args.quiet:
        print(f"measuring {len(sizes)} sizes ...", file=ctx.stderr, flush=True)
    if args.path is None and not tune.wisdom_info().path:
        raise KvaroError(
            "no wisdom file to store into (KVARO_FFTW_WISDOM is off or no cache directory is known): pass --path"
        )
    result = tune.tune(sizes, time_limit=args.time_limit, path=args.path)
    lines = [f"wisdom stored in {result.path} ({result.seconds:.1f} s of measuring)"] + plan_lines(result.plans)
    settings = {"sizes": [list(tune.shape_of(s)) for s in sizes], "time_limit": args.time_limit, "path": args.path}
    return Outcome("tune", settings, result.to_dict(), lines)
