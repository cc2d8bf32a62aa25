"""The ``kvaro`` command: measure a recording without writing code.

    kvaro info FILE                      what the recording is
    kvaro info --fft                     the FFT wisdom in use and which plans are measured
    kvaro psd FILE [--plot PNG]          spectrum: peaks, noise floor, SNR, occupied bandwidth
    kvaro spectrogram FILE [--plot PNG]  time x frequency
    kvaro level FILE --every 100ms       band power, noise floor and SNR per interval
    kvaro heatmap SWEEP.csv...           waterfall and channel occupancy of rtl_power CSVs
    kvaro detect FILE --ref REF          where a known reference occurs (--annotate: into SigMF)
    kvaro bursts FILE                    unknown bursts by energy: time and frequency extent
    kvaro ber FILE --mod M --truth T     symbol and bit error rates with confidence intervals
    kvaro agc FILE --out OUT             level the recording with the AGC
    kvaro convert IN OUT                 any recording as a SigMF pair or archive (a range of it)
    kvaro synth OUT                      a SigMF test recording to try all of the above on
    kvaro demo                           a complete receiver test through a synthetic recording
    kvaro tune [--sizes ...]             measure FFT plans once, for every later run
    kvaro campaign M FILE...             one measurement over many recordings, one table

Each command is a module of this package with ``add_arguments(parser)`` and
``run(args, ctx) -> Outcome``: it parses, measures with `kvaro.measure` over a recording opened
with `kvaro.io`, and prints a report; on request it writes JSON (``--json``, schema in
docs/cli-json.md), a figure (``--plot``) and a checkpoint to resume from (``--checkpoint``).
:data:`COMMANDS` names them; a command's module is imported only when that command runs.

Exit status (:data:`EXIT_OK` ...): 0 done; 1 input kvaro cannot use or a file it cannot read or
write (one line naming the file and the problem); 2 usage error (with the usage line); 70 a
fault in kvaro itself (with its traceback: a bug must not pass for a user error); 130
interrupted (after saving the checkpoint).
"""

from __future__ import annotations

from ._interrupt import EXIT_INTERRUPTED, handled  # 130: Ctrl-C, as a shell reports SIGINT

with handled():  # what every start loads
    import argparse
    import importlib
    import os
    import re
    import sys
    from collections.abc import Sequence
    from types import ModuleType
    from typing import TYPE_CHECKING, Any, TextIO

    import kvaro
    from kvaro.errors import KvaroError, RecordingError, UsageError

    from ._options import RECORDING_OPTIONS, respell

if TYPE_CHECKING:
    from ._output import Context

# Only what `kvaro --version` and `kvaro --help` need is imported here: the output machinery, the
# measurements and numpy come with the command that runs (tests/cli/test_startup.py keeps it so).

__all__ = ["COMMANDS", "EXIT_BUG", "EXIT_INTERRUPTED", "EXIT_OK", "EXIT_USAGE", "EXIT_USER", "main"]

EXIT_OK = 0
EXIT_USER = 1  #: kvaro.errors.KvaroError or OSError: the input, not kvaro
EXIT_USAGE = 2  #: arguments that do not parse or do not fit together
EXIT_BUG = 70  #: anything else: a fault in kvaro (EX_SOFTWARE of sysexits.h)

_VALUE_WITH_MINUS = re.compile(r"^-\.?\d")

#: Command name -> its one-line help; the command lives in the module ``kvaro.cli.<name>``.
COMMANDS: dict[str, str] = {
    "info": "what a recording is",
    "psd": "averaged power spectrum",
    "spectrogram": "time x frequency",
    "level": "band power, noise floor and SNR over time",
    "heatmap": "waterfall and occupancy of sweep CSVs",
    "detect": "find a known reference",
    "bursts": "find unknown bursts by energy",
    "ber": "symbol and bit error rates",
    "agc": "level a recording",
    "convert": "a recording as SigMF, metadata kept",
    "synth": "write a SigMF test recording",
    "demo": "a receiver test through a file",
    "tune": "measure FFT plans for later runs",
    "campaign": "one measurement, many recordings",
    "gnuradio": "install kvaro's GNU Radio Companion blocks",
    "sweep": "a simulated BER waterfall",
    "report": "one HTML page of earlier results",
}


def command_module(name: str) -> ModuleType:
    """The module of a command, imported now.

    Parameters
    ----------
    name : str
        A key of :data:`COMMANDS`.

    Returns
    -------
    module
        Has ``add_arguments(parser)`` and ``run(args, ctx)``.
    """
    return importlib.import_module(f"{__name__}.{name}")


def build_parser(argv: Sequence[str]) -> tuple[argparse.ArgumentParser, argparse.ArgumentParser | None]:
    """The parser of ``kvaro``, with the arguments of the one command `argv` names.

    Every command is listed (``kvaro --help``), but only the chosen one's module is imported to
    add its arguments: the first word of `argv` that is not an option (the top level's options,
    ``--help`` and ``--version``, take no value).

    Parameters
    ----------
    argv : sequence of str
        The arguments after ``kvaro``.

    Returns
    -------
    (argparse.ArgumentParser, argparse.ArgumentParser or None)
        The parser, and the chosen command's (None when `argv` names none of them).
    """
    parser = argparse.ArgumentParser(
        prog="kvaro",
        description="Measure SDR recordings: spectra, detections, error rates, gain control; SigMF in and out.",
        epilog="kvaro COMMAND --help describes each command.",
    )
    parser.add_argument("--version", action="version", version=f"kvaro {kvaro.__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    name = next((a for a in argv if not a.startswith("-")), None)
    chosen = None
    for command, help in COMMANDS.items():
        p = sub.add_parser(command, help=help)
        # Values radio users write start with a minus sign: an offset (-250k), a band
        # (-400k:-300k), a level (-20). argparse takes "-" then a digit or a point for a value
        # only when the text is a plain number; no option of kvaro starts so, so any of them is
        # a value.
        p._negative_number_matcher = _VALUE_WITH_MINUS
        if command == name:
            command_module(command).add_arguments(p)
            chosen = p
    return parser, chosen


def user_message(e: BaseException) -> str:
    """The one line printed for an error in the input.

    Parameters
    ----------
    e : KvaroError or OSError
        The error.

    Returns
    -------
    str
        An OSError as ``FILE: what``; a RecordingError about one of kvaro.io's keyword
        arguments with that argument written as its option (``rate=`` as ``--rate``).
    """
    if isinstance(e, OSError) and e.filename is not None:
        return f"{e.filename}: {e.strerror or e}"
    text = str(e)
    if isinstance(e, RecordingError) and e.argument is not None and e.argument in RECORDING_OPTIONS:
        return respell(text, e.argument)
    return text


def main(argv: Sequence[str] | None = None, stdout: TextIO | None = None, stderr: TextIO | None = None) -> int:
    """Run the ``kvaro`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after ``kvaro`` (default: ``sys.argv[1:]``).
    stdout, stderr : file, optional
        Where the report and the messages go (default: the process's).

    Returns
    -------
    int
        The exit status (:data:`EXIT_OK`, :data:`EXIT_USER`, :data:`EXIT_USAGE`,
        :data:`EXIT_BUG`, :data:`EXIT_INTERRUPTED`).

    Raises
    ------
    SystemExit
        From argparse, for ``--help``, ``--version`` and arguments that do not parse (status 2).
    """
    out = stdout if stdout is not None else sys.stdout
    err = stderr if stderr is not None else sys.stderr
    try:
        with handled():
            return _main(sys.argv[1:] if argv is None else [str(a) for a in argv], out, err)
    except KeyboardInterrupt:  # outside a run's loop, which saves its checkpoint first
        print("kvaro: interrupted", file=err)
        return EXIT_INTERRUPTED


def _main(argv: list[str], out: TextIO, err: TextIO) -> int:
    parser, chosen = build_parser(argv)
    args = parser.parse_args(argv)
    if chosen is None:
        parser.print_usage(err)
        print("kvaro: error: name a command (kvaro --help lists them)", file=err)
        return EXIT_USAGE
    from kvaro.measure._plot import Figures

    from ._output import Context

    ctx = Context(args, chosen, out, err, Figures(err))
    return _run(command_module(args.command), ctx)


def outputs_of(module: ModuleType, args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    """The files a command is to write: ``--json``, ``--csv``, ``--plot``, ``--checkpoint`` and those its
    module's ``outputs(args)`` names.

    Parameters
    ----------
    module : module
        The command's.
    args : argparse.Namespace
        Its arguments.

    Returns
    -------
    list of (str, str, bool)
        Option, file, and whether a pipe or a device is taken there (not for a checkpoint).
    """
    named: list[tuple[str, str, bool]] = []
    if getattr(args, "json", None) and args.json != "-":
        named.append(("--json", args.json, True))
    if getattr(args, "csv", None) and args.csv != "-":
        named.append(("--csv", args.csv, True))
    if getattr(args, "plot", None):
        named.append(("--plot", args.plot, True))
    if getattr(args, "checkpoint", None):
        named.append(("--checkpoint", args.checkpoint, False))
    more: Any = getattr(module, "outputs", None)
    return named + (list(more(args)) if more is not None else [])


def _run(module: ModuleType, ctx: Context) -> int:
    from kvaro.measure._run import Interrupted

    from ._inputs import inputs_of
    from ._output import check_outputs, emit

    err = ctx.stderr
    try:
        if getattr(ctx.args, "csv", None) == "-" and getattr(ctx.args, "json", None) == "-":
            raise UsageError("--json - and --csv - would both write to standard output: send one of them to a file")
        check_outputs(outputs_of(module, ctx.args), inputs_of(ctx.args))
        outcome = module.run(ctx.args, ctx)
        if outcome.command != "info" and not getattr(ctx.args, "quiet", False):  # info reports them itself
            for note in (outcome.recording or {}).get("notes", []):
                print(f"kvaro: note: {note}", file=err)
        emit(ctx.args, outcome, ctx.stdout)
        return EXIT_OK
    except Interrupted as e:
        where = f"; checkpoint saved to {e.args[0]}, run the same command to resume" if e.args[0] else ""
        print(f"kvaro: interrupted{where}", file=err)
        return EXIT_INTERRUPTED
    except BrokenPipeError:  # the reader went away (kvaro ... | head): stop quietly
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_USER
    except UsageError as e:
        ctx.parser.print_usage(err)
        print(f"{ctx.parser.prog}: error: {e}", file=err)
        return EXIT_USAGE
    except (KvaroError, OSError) as e:  # (after BrokenPipeError, an OSError too)
        if os.environ.get("KVARO_TRACEBACK"):
            raise
        print(f"kvaro: {user_message(e)}", file=err)
        return EXIT_USER
    except Exception:
        import traceback

        traceback.print_exc(file=err)
        print(
            f"kvaro: internal error in kvaro {kvaro.__version__} (a fault in kvaro, not in the input); "
            "please report it with the traceback above",
            file=err,
        )
        return EXIT_BUG
