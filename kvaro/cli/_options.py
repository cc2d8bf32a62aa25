"""The options several commands share, and the argparse types that check an option's syntax.

A type refuses what it cannot use with a message that says what to write (``'5': give the marker
as T0:N ...``); argparse prints it under the command's usage line (exit status 2).
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable, Mapping
from typing import Any

from kvaro._units import si_value
from kvaro.errors import KvaroError

# -- argparse types


def whole(lo: int, prefixed: bool = False) -> Callable[[str], int]:
    """An argparse type: an integer of at least `lo`.

    Parameters
    ----------
    lo : int
        The smallest value taken.
    prefixed : bool, optional
        Take an SI prefix too (``10M``, ``2.5k``, ``1e6``: a number of samples), which must leave
        a whole number.

    Returns
    -------
    callable
        Text -> int; raises argparse.ArgumentTypeError otherwise.
    """

    def parse(text: str) -> int:
        try:
            number = si_value(text) if prefixed else int(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e) if prefixed else f"{text!r} is not an integer") from None
        if number != int(number):
            raise argparse.ArgumentTypeError(f"{text} is not a whole number of samples")
        if number < lo:
            raise argparse.ArgumentTypeError(f"{text} must be at least {lo}")
        return int(number)

    return parse


positive_int = whole(1)


def power_of_two(text: str) -> int:
    """An argparse type: a transform length, a power of two of at least 2.

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    int
        The length.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    value = positive_int(text)
    if value < 2 or value & (value - 1):
        raise argparse.ArgumentTypeError(f"{text} is not a power of two (the transform length)")
    return value


def number(
    lo: float = -math.inf,
    hi: float = math.inf,
    lo_open: bool = True,
    hi_open: bool = True,
    unit: str | None = None,
) -> Callable[[str], float]:
    """An argparse type: a finite number in an interval, with an optional SI prefix.

    Parameters
    ----------
    lo, hi : float
        The interval's ends (infinite: no bound on that side).
    lo_open, hi_open : bool
        Whether each end is left out.
    unit : str, optional
        The value's unit (``"Hz"``, ``"s"``), which the text may name after its prefix
        (``433.92MHz``, ``100ms``); see :func:`kvaro._units.si_value` for the prefixes.

    Returns
    -------
    callable
        Text -> float; raises argparse.ArgumentTypeError for anything else (NaN and infinities
        included), naming the interval.
    """
    bounded = math.isfinite(lo) or math.isfinite(hi)
    if math.isfinite(lo) and math.isfinite(hi):
        where = f"must lie in {'(' if lo_open else '['}{lo:g}, {hi:g}{')' if hi_open else ']'}"
    elif math.isfinite(lo):
        where = f"must be {'>' if lo_open else '>='} {lo:g}"
    else:
        where = f"must be {'<' if hi_open else '<='} {hi:g}"

    def parse(text: str) -> float:
        try:
            value = si_value(text, unit)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
        above = value > lo if lo_open else value >= lo
        below = value < hi if hi_open else value <= hi
        if bounded and not (above and below):
            raise argparse.ArgumentTypeError(f"{text} {where}")
        return value

    return parse


finite = number()
positive = number(0.0)
non_negative = number(0.0, lo_open=False)
fraction = number(0.0, 1.0, lo_open=False)  # an overlap: [0, 1)
share = number(0.0, 1.0, hi_open=False)  # a share of the power: (0, 1]
probability = number(0.0, 1.0)  # a confidence level: (0, 1)
unit_interval = number(0.0, 1.0, lo_open=False, hi_open=False)  # a roll-off: [0, 1]
hertz = number(0.0, unit="Hz")  # a sample rate or bandwidth: 2.4M
frequency = number(unit="Hz")  # a centre or an offset, either sign: 433.92M, -250k
seconds = number(0.0, lo_open=False, unit="s")  # a time or duration: 100ms, 1.5


def tone(text: str) -> tuple[float, float]:
    """An argparse type: a tone as ``HZ:DBFS`` (offset from the centre, with an SI prefix if
    wanted, and level), or ``none``.

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    (float, float)
        (Hz, dBFS); (NaN, NaN) for ``none``.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    if text == "none":
        return (math.nan, math.nan)
    try:
        offset, level_text = text.split(":")
        f, level = si_value(offset, "Hz"), float(level_text)
    except ValueError:
        f = level = math.nan
    if not (math.isfinite(f) and math.isfinite(level)):  # NaN stands for none: never taken from a number
        raise argparse.ArgumentTypeError(f"{text!r}: give a tone as HZ:DBFS of two finite numbers, e.g. 125k:-20")
    return (f, level)


def marker(text: str) -> tuple[int, int]:
    """An argparse type: the marker as ``T0:N``, its first truth symbol and its length.

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    (int, int)
        (t0 >= 0, n >= 1); whether it lies inside the truth is checked once the truth is read.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    parts = text.split(":")
    try:
        t0, n = (int(v) for v in parts) if len(parts) == 2 else (-1, 0)
    except ValueError:
        t0, n = -1, 0
    if t0 < 0 or n < 1:
        raise argparse.ArgumentTypeError(
            f"{text!r}: give the marker as T0:N, its first truth symbol (0 or more) and its length "
            "(1 or more), e.g. 64:64"
        )
    return t0, n


def average(text: str) -> str:
    """An argparse type: how frames combine per bin, ``mean``, ``max`` or ``min``.

    ``maxhold`` and ``minhold`` are taken for ``max`` and ``min``.

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    str
        ``mean``, ``max`` or ``min``.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    from kvaro.measure.spectrum import AVERAGE_ALIASES

    name = AVERAGE_ALIASES.get(text, text)
    if name not in AVERAGES:
        raise argparse.ArgumentTypeError(f"{text!r}: give mean, max or min (maxhold and minhold name the holds too)")
    return name


AVERAGES = ("mean", "max", "min")
WINDOWS = ("hann", "blackman-harris", "kaiser")


def fft_size(text: str) -> Any:
    """An argparse type: an FFT length (``1024``) or 2-D shape (``256x256``).

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    int or (int, int)
        As :func:`kvaro.tune.parse_size`.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    from kvaro import tune

    try:
        return tune.parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


# -- option groups

#: kvaro.io's keyword arguments for a raw file, as options: option, metavar, type, help.
RECORDING_OPTIONS: Mapping[str, tuple[str, str, Callable[[str], Any], str]] = {
    "format": (
        "--format",
        "DATATYPE",
        str,
        "sample type (SigMF datatype): cf32_le, ci16_le, ci8, cu8, ci32_le, ...; real: rf32_le, ri16_le, ri8, ru8, ...",
    ),
    "rate": ("--rate", "HZ", hertz, "sample rate (2.4M, 2400000)"),
    "center": ("--center", "HZ", frequency, "centre frequency (433.92M)"),
}


def output_options(p: argparse.ArgumentParser) -> None:
    """``--json`` and ``--quiet``, which every command takes.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    g = p.add_argument_group("output")
    g.add_argument(
        "--json",
        metavar="PATH",
        default=None,
        help="write the result as JSON to PATH ('-': to stdout, instead of the report)",
    )
    g.add_argument("--quiet", action="store_true", help="no report, no progress bar")


def recording_options(p: argparse.ArgumentParser) -> None:
    """The output options and ``--format``, ``--rate``, ``--center`` for raw recordings.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    output_options(p)
    g = p.add_argument_group("raw recordings (SigMF metadata says these itself)")
    for option, metavar, kind, help in RECORDING_OPTIONS.values():
        g.add_argument(option, type=kind, metavar=metavar, default=None, help=help)
    c = p.add_argument_group("recordings of several channels")
    c.add_argument(
        "--input-channel", type=whole(0), metavar="K", default=None, help="the recording's channel to read (default 0)"
    )
    c.add_argument(
        "--iq",
        action="store_true",
        default=None,
        help="read two real channels as I and Q (a 2-channel ri16_le SigMF; a 2-channel WAV is read so already)",
    )


def input_options(p: argparse.ArgumentParser) -> None:
    """What a measurement takes of its input: :func:`recording_options`, and the range of it to
    measure, ``--start`` or ``--first`` and ``--duration`` or ``--count`` (two exclusive pairs).

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    recording_options(p)
    g = p.add_argument_group(
        "input range (FILE may also be a stream: - for standard input, a FIFO or <(...), "
        "zmq+tcp://HOST:PORT or rtl_tcp://HOST:PORT, read once with --format and --rate)"
    )
    first = g.add_mutually_exclusive_group()
    first.add_argument("--start", type=seconds, metavar="S", help="begin this far in (1.5, 100ms); default 0")
    first.add_argument(
        "--first", type=whole(0, prefixed=True), metavar="N", help="begin at this sample (10M); default 0"
    )
    length = g.add_mutually_exclusive_group()
    length.add_argument("--duration", type=seconds, metavar="S", help="measure this long; default to the end")
    length.add_argument(
        "--count",
        "--samples",
        type=whole(1, prefixed=True),
        metavar="N",
        help="measure this many samples (2.4M); default to the end",
    )


def every_option(p: argparse.ArgumentParser) -> None:
    """``--every S``: a result every S seconds of samples (monitoring a stream).

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.add_argument(
        "--every",
        type=number(0.0, unit="s"),
        metavar="S",
        help="a spectrum every S seconds of samples (1, 250ms), one line each; with --json PATH, one JSON "
        "document per line appended to PATH",
    )


RANGE_OPTIONS = ("start", "first", "duration", "count")


def ranged(args: argparse.Namespace) -> bool:
    """Whether the arguments select a range of the input.

    Parameters
    ----------
    args : argparse.Namespace
        The command's arguments.

    Returns
    -------
    bool
        True when one of ``--start``, ``--first``, ``--duration``, ``--count`` is given.
    """
    return any(getattr(args, k, None) is not None for k in RANGE_OPTIONS)


def sample_range(args: argparse.Namespace, rate: float) -> tuple[int, int | None]:
    """The range of samples the arguments select, seconds taken to the nearest sample.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``start``, ``first``, ``duration`` and ``count`` (None where not given).
    rate : float
        The input's sample rate, Hz.

    Returns
    -------
    (int, int or None)
        The first sample and the number of samples (None: to the end).

    Raises
    ------
    UsageError
        ``--duration`` shorter than half a sample.
    """
    from kvaro.errors import UsageError

    start, first = getattr(args, "start", None), getattr(args, "first", None)
    duration, count = getattr(args, "duration", None), getattr(args, "count", None)
    at = int(first) if first is not None else round(start * rate) if start is not None else 0
    if duration is not None:
        count = round(duration * rate)
        if count == 0:
            raise UsageError(f"--duration {duration:g} s is less than one sample at {rate:g} S/s")
    return at, count


def csv_option(p: argparse.ArgumentParser, what: str) -> None:
    """``--csv PATH``: the command's table (its ``Outcome.rows``) as CSV.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    what : str
        What a row is, for the help (``"peaks and bands"``).
    """
    p.add_argument(
        "--csv", metavar="PATH", help=f"write the {what} as CSV here, units in the column names (- for stdout)"
    )


def plot_option(p: argparse.ArgumentParser, what: str) -> None:
    """``--plot PNG``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    what : str
        The figure, for the help (``"spectrum"``).
    """
    p.add_argument(
        "--plot",
        metavar="PNG",
        help=f"save the {what} figure in this file, as named: a PNG, or the format its extension names (.svg, .pdf)",
    )


def threshold_option(p: argparse.ArgumentParser, prefix: str) -> None:
    """``--threshold T``, the peak/noise a detection must exceed.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    prefix : str
        Starts the help (``"detect: "`` where other measurements share the parser).
    """
    p.add_argument(
        "--threshold",
        type=positive,
        default=8.0,
        metavar="T",
        help=f"{prefix}peak/noise a detection must exceed (default %(default)s)",
    )


def long_run_options(p: argparse.ArgumentParser) -> None:
    """``--checkpoint``, ``--checkpoint-every`` and ``--chunk``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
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
        type=seconds,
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
    """``--workers`` (whose help says where the parts run) and ``--scheduler``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    workers : str
        The help of ``--workers``.
    """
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
    """Whether the run goes in parts (to Dask, or psd to threads); such a run does not checkpoint.

    Parameters
    ----------
    args : argparse.Namespace
        The command's arguments.

    Returns
    -------
    bool
        True with ``--workers`` or ``--scheduler``.

    Raises
    ------
    KvaroError
        They come with ``--checkpoint``.
    """
    wanted = getattr(args, "workers", None) is not None or getattr(args, "scheduler", None) is not None
    if wanted and getattr(args, "checkpoint", None):
        raise KvaroError(
            "--checkpoint does not go with --workers or --scheduler (a run in parts is not resumed); leave one out"
        )
    if wanted:
        from kvaro.io.stream import is_stream

        if is_stream(str(getattr(args, "file", None) or "")):
            raise KvaroError(
                f"{args.file} is a stream, read once in order: it cannot be cut into parts; leave out --workers "
                "and --scheduler"
            )
        if ranged(args):
            raise KvaroError(
                "a range (--start, --first, --duration, --count) is measured in one pass: leave out --workers "
                "and --scheduler, or the range"
            )
    return wanted


def new_run(
    args: argparse.Namespace, command: str, settings: dict[str, Any], rec: Any, accumulators: Mapping[str, Any]
) -> Any:
    """A resumable run over `rec` with the long-run options.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``checkpoint``, ``checkpoint_every`` and ``chunk``.
    command : str
        Names the run in its checkpoint.
    settings : dict
        The settings a checkpoint must have been made with.
    rec : kvaro.io.Recording
        What is read.
    accumulators : mapping of str to accumulator
        What is checkpointed, by name.

    Returns
    -------
    kvaro.measure._run.Run
        The run.
    """
    from kvaro.measure._run import Run
    from kvaro.measure._source import Window

    if isinstance(rec, Window):  # a checkpoint of another range is not this run's
        settings = settings | {"range_first_sample": rec.first, "range_samples": rec.count}
    return Run(
        command=command,
        settings=settings,
        recording=rec,
        accumulators=accumulators,
        checkpoint=args.checkpoint,
        every_s=args.checkpoint_every,
        chunk=args.chunk,
    )


# -- kvaro.io's messages in the words of the command line


def respell(text: str, argument: str) -> str:
    """`text` with kvaro.io's keyword argument `argument` written as its option.

    ``rate=`` becomes ``--rate``, ``format='ci8'`` ``--format ci8`` and ``rate= (in Hz)``
    ``--rate HZ``; only the argument the error names is rewritten.

    Parameters
    ----------
    text : str
        A :class:`kvaro.errors.RecordingError`'s message.
    argument : str
        Its ``argument``, one of :data:`RECORDING_OPTIONS`.

    Returns
    -------
    str
        The message.
    """
    option, metavar = RECORDING_OPTIONS[argument][:2]
    keyword = argument + "="
    words = text.split(" ")
    out: list[str] = []
    i = 0
    while i < len(words):
        word = words[i]
        if not word.startswith(keyword):
            out.append(word)
            i += 1
            continue
        value = word[len(keyword) :]
        tail = value[len(value.rstrip(";,:")) :]
        value = value[: len(value) - len(tail)].strip("'\"")
        if not value and not tail and words[i + 1 : i + 2] and words[i + 1].startswith("(in"):
            # "rate= (in Hz)": the unit's note becomes the option's metavar
            end = next((j for j in range(i + 1, len(words)) if words[j].endswith(")")), i + 1)
            out.append(f"{option} {metavar}")
            i = end + 1
            continue
        out.append(option + (f" {value}" if value else "") + tail)
        i += 1
    return " ".join(out)
