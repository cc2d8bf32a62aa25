"""What a command hands back and how it leaves: the report, the JSON document, the figures.

A command returns an :class:`Outcome`; :func:`emit` prints its report and writes its JSON (the
schema is docs/cli-json.md). Figures go through :class:`kvaro.measure._plot.Figures`, which draws
the panels the results' ``plot()`` methods provide and says once when matplotlib is missing.
"""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TextIO

from kvaro import _json
from kvaro.errors import KvaroError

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
    """

    command: str
    settings: dict[str, Any]
    result: dict[str, Any]
    lines: list[str]
    recording: dict[str, Any] | None = None
    figures: list[str] = field(default_factory=list)
    outputs: list[str] = field(default_factory=list)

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
    """Print the report (unless ``--quiet`` or ``--json -``) and write the JSON where asked.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``json`` (a path, ``-`` for `stdout`, or None) and ``quiet``.
    outcome : Outcome
        What to print and write.
    stdout : file
        Where the report goes, and the JSON with ``--json -``.

    Raises
    ------
    KvaroError
        The folder of the JSON file does not exist.
    """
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


def _folder_of(path: str) -> str:
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise KvaroError(f"{path}: folder {parent} does not exist")
    return parent


def write_text(path: str, text: str) -> None:
    """Write `text` to the file `path`, whole or not at all.

    A pipe or a device (``/dev/stdout``) is written to as it is; a file is replaced atomically.

    Parameters
    ----------
    path : str
        The file.
    text : str
        Its content.

    Raises
    ------
    KvaroError
        The folder does not exist.
    OSError
        It cannot be written.
    """
    from kvaro.io import _files

    _folder_of(path)
    if os.path.exists(path) and not os.path.isfile(path):
        with open(path, "w") as f:
            f.write(text)
    else:
        _files.write_text(path, text)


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
