"""What a command hands back and how it leaves: the report, the JSON document, the figures.

A command returns an :class:`Outcome`; :func:`emit` prints its report and writes its JSON (the
schema is docs/cli-json.md). Figures go through :class:`kvaro.measure._plot.Figures`, which draws
the panels the results' ``plot()`` methods provide and says once when matplotlib is missing.
"""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TextIO, TypeVar

from kvaro import _json
from kvaro.errors import KvaroError, UsageError

if TYPE_CHECKING:
    from kvaro.measure._plot import Figures

#: The version of the JSON documents' layout (docs/cli-json.md).


@dataclass
class Outcome:
    """What a command did: its report lines and the parts of its JSON document.

    Parameters
    ----------
    command : str
        The command's name.
    settings : dict
        Its settings after defaults, as its checkpoint records them.
    result : dict
        The result, JSON-ready (units in the keys).
    lines : list of str
        The text report.
    recording : dict, optional
        The recording measured (``path``, ``name``, ``format``, ``rate_hz``, ...).
    figures, outputs : list of str
        The PNG files and the other files written.
    rows : list of dict, optional
        The table ``--csv`` writes (column names with units, as the JSON keys), for a command
        that takes ``--csv``; a command with rows of several kinds names the kind in a column.
    columns : list of str, optional
        The table's columns in order (by default the first row's keys).
    """

    command: str
    settings: dict[str, Any]
    result: dict[str, Any]
    lines: list[str]
    recording: dict[str, Any] | None = None
    figures: list[str] = field(default_factory=list)
    outputs: list[str] = field(default_factory=list)
    rows: list[dict[str, Any]] | None = None
    columns: list[str] | None = None

    def document(self) -> dict[str, Any]:
        """The JSON document: the envelope of docs/cli-json.md around the result.

        Returns
        -------
        dict
            ``schema``, ``kvaro_version``, ``command``, ``recording``, ``settings``, ``result``,
            ``figures``, ``outputs``.
        """
        return _json.document(self.command, self.settings, self.result, self.recording, self.figures, self.outputs)


@dataclass
class Context:
    """What a command's ``run`` is given besides its arguments.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    parser : argparse.ArgumentParser
        The command's own parser (for its usage line).
    stdout, stderr : file
        Where the report and the messages go.
    figures : Figures
        Saves figures.
    """

    args: argparse.Namespace
    parser: argparse.ArgumentParser
    stdout: TextIO
    stderr: TextIO
    figures: Figures


def emit(args: argparse.Namespace, outcome: Outcome, stdout: TextIO) -> None:
    """Print the report (unless ``--quiet`` or ``--json -``) and write the JSON and CSV where asked.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``json`` (a path, ``-`` for `stdout`, or None), ``quiet``, and ``csv`` for a
        command that takes it.
    outcome : Outcome
        What to print and write.
    stdout : file
        Where the report goes, and the JSON with ``--json -``.

    Raises
    ------
    OSError
        Naming the JSON or CSV file: it cannot be written (nothing of it is left).
    """
    csv_path = getattr(args, "csv", None)
    if csv_path:
        if outcome.rows is None:  # a command offering --csv must hand its rows over
            raise RuntimeError(f"kvaro {outcome.command} takes --csv but gave no table")
        from kvaro._csv import csv_text

        text = csv_text(outcome.rows, outcome.columns)
        if csv_path == "-":
            stdout.write(text)
        else:
            from kvaro.io._files import write_text

            write_text(csv_path, text, streams=True)
            if csv_path not in outcome.outputs:
                outcome.outputs.append(csv_path)
    to_stdout = args.json == "-" or csv_path == "-"
    if not args.quiet and not to_stdout:
        for line in outcome.lines:
            print(line, file=stdout)
    if args.json:
        text = json_text(outcome)
        if to_stdout:
            stdout.write(text)
        else:
            from kvaro.io._files import write_text

            write_text(args.json, text, streams=True)


def json_text(outcome: Outcome) -> str:
    """The outcome's JSON document as text (non-finite numbers as null).

    Parameters
    ----------
    outcome : Outcome
        The document's content.

    Returns
    -------
    str
        Indented JSON with a final newline.
    """
    return _json.dumps(outcome.document())


def check_outputs(outputs: Sequence[tuple[str, str, bool]], inputs: Sequence[str] = ()) -> None:
    """Refuse, before any work, outputs that could not be written where they are named.

    Parameters
    ----------
    outputs : sequence of (str, str, bool)
        The option, the file it names, and whether a pipe or a device is taken there.
    inputs : sequence of str, optional
        The files the command reads, which no output may replace.

    Raises
    ------
    OSError
        Naming the file: its folder does not exist, it is a folder, or a pipe or a device where
        one is not taken.
    UsageError
        Two options name one file (one output would replace the other).
    KvaroError
        An output names a file the command reads.
    """
    from kvaro.io._files import check_target

    named: dict[str, str] = {os.path.realpath(p): "" for p in inputs}
    for option, path, streams in outputs:
        check_target(path, streams)
        if os.path.exists(path) and not os.path.isfile(path):
            continue  # a pipe or a device: each output is written to it as it comes
        key = os.path.realpath(path)
        if named.get(key) == "":
            raise KvaroError(f"{path}: {option} would overwrite the input; name another {option}")
        if key in named and named[key] != option:
            raise UsageError(f"{named[key]} and {option} name the same file {path}; name another for one of them")
        named[key] = option


#: A command module's ``outputs(args)``: the files it writes besides those of the options every
#: command shares, as (option, file, whether a pipe or a device is taken there).
OutputsHook = TypeVar("OutputsHook", bound=Callable[[argparse.Namespace], list[tuple[str, str, bool]]])


def writes(what: str) -> Callable[[OutputsHook], OutputsHook]:
    """Document a command's ``outputs(args)`` hook, which :func:`check_outputs` checks.

    Parameters
    ----------
    what : str
        The files it names.

    Returns
    -------
    callable
        Gives the hook its docstring.
    """

    def document(hook: OutputsHook) -> OutputsHook:
        hook.__doc__ = (
            f"{what}\n\n    Parameters\n    ----------\n    args : argparse.Namespace\n        The parsed "
            "arguments.\n\n    Returns\n    -------\n    list of (str, str, bool)\n        Option, file, "
            "and whether a pipe or a device is taken there.\n"
        )
        return hook

    return document


def files_of(option: str, paths: Sequence[str], folders_made: bool = False) -> list[tuple[str, str, bool]]:
    """The files an option names, as :func:`check_outputs` takes them: no pipe or device there.

    Parameters
    ----------
    option : str
        The option (or argument) naming them.
    paths : sequence of str
        The files.
    folders_made : bool, optional
        The command makes a missing folder itself: a file whose folder does not exist yet is
        left to it.

    Returns
    -------
    list of (str, str, bool)
        ``(option, path, False)`` per file checked.
    """
    return [(option, p, False) for p in paths if not folders_made or os.path.isdir(os.path.dirname(os.path.abspath(p)))]


def recording_base(option: str, path: str) -> str:
    """The base name of a recording an option names (``OUT`` of ``OUT.sigmf-meta``).

    Parameters
    ----------
    option : str
        The option, for the message.
    path : str
        Its value: a base name or either file's name.

    Returns
    -------
    str
        The base name.

    Raises
    ------
    UsageError
        `path` names a folder (``out/``): the recording's files would be hidden files in it.
    """
    from kvaro.io.names import sigmf_names

    base = sigmf_names(path, {}).base
    if not os.path.basename(base):
        raise UsageError(f"{option} {path}: name a recording in the folder (such as {os.path.join(path, 'out')})")
    return base


# -- figures: composition and saving are kvaro.measure._plot's (the demo's too); the panels
# come from the results' plot() methods


def figure_title(rec: Any, what: str, settings: Mapping[str, Any]) -> str:
    """``NAME: WHAT (key value, ...)``, leaving out the settings that are None.

    Parameters
    ----------
    rec : kvaro.io.Recording
        Gives the name.
    what : str
        What the figure shows.
    settings : mapping
        Shown after it.

    Returns
    -------
    str
        The title.
    """
    from kvaro.measure._plot import figure_title as title

    return title(rec.name, what, settings)


# -- numbers in reports


def hz(f: float, resolution: float | None = None) -> str:
    """A frequency in the unit that fits it.

    Parameters
    ----------
    f : float
        Hz.
    resolution : float, optional
        Hz; digits are shown down to it.

    Returns
    -------
    str
        ``"433.92 MHz"``.
    """
    a = abs(f)
    unit, scale = next(((u, k) for u, k in (("GHz", 1e9), ("MHz", 1e6), ("kHz", 1e3)) if a >= k), ("Hz", 1.0))
    if resolution is None or not resolution > 0:
        return f"{f / scale:.6g} {unit}"
    digits = max(0, math.ceil(math.log10(scale / resolution)))
    return f"{f / scale:.{digits}f} {unit}"


def seconds(t: float) -> str:
    """A duration in s, or in ms below a second.

    Parameters
    ----------
    t : float
        Seconds.

    Returns
    -------
    str
        ``"1.5 s"``, ``"20 ms"``.
    """
    return f"{t:.6g} s" if abs(t) >= 1 else f"{1e3 * t:.6g} ms"


def plan_lines(plans: Sequence[Any]) -> list[str]:
    """The table of FFT plans ``kvaro tune`` and ``kvaro info --fft`` print.

    Parameters
    ----------
    plans : sequence of kvaro.tune.PlanInfo
        One per size and sign.

    Returns
    -------
    list of str
        A header and one line per plan: measured, estimated, or ``-`` (no such plan).
    """

    def mark(v: bool | None) -> str:
        return "-" if v is None else ("measured" if v else "estimated")

    lines = [f"  {'size':<12} {'sign':>4}  {'complex128':<10}  complex64"]
    for p in plans:
        size = "x".join(str(v) for v in p.shape)
        lines.append(f"  {size:<12} {p.sign:>+4}  {mark(p.complex128):<10}  {mark(p.complex64)}")
    return lines
