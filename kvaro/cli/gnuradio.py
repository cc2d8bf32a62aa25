"""``kvaro gnuradio``: put kvaro's GNU Radio Companion blocks where GRC finds them.

It needs no GNU Radio in the Python that runs it: GRC may run on the distribution's Python
while ``kvaro`` runs in another environment.
"""

from __future__ import annotations

import argparse

from ._options import output_options
from ._output import Context, Outcome

ACTIONS = {
    "install-grc": "copy the block definitions (kvaro_*.block.yml) where GRC reads a user's blocks",
    "paths": "print where the block definitions and the example flowgraphs are",
}


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro gnuradio``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "GNU Radio Companion definitions of kvaro's blocks (spectrum probe, detector, BER sink, AGC; "
        "category kvaro). install-grc copies them to $GRC_HIER_PATH, else ~/.grc_gnuradio, which GRC "
        "reads without any setting (--dest for another folder, e.g. /usr/local/share/gnuradio/grc/blocks "
        "for every user); restart GRC afterwards. The blocks themselves run in the Python that has both "
        "GNU Radio and kvaro (see the README, section GNU Radio)."
    )
    output_options(p)
    p.add_argument("action", choices=list(ACTIONS), help="; ".join(f"{name}: {text}" for name, text in ACTIONS.items()))
    p.add_argument("--dest", metavar="DIR", default=None, help="install-grc: the folder to copy into (made if missing)")


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Copy the definitions, or say where they are.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: ``blocks_dir``, ``examples_dir``, ``user_blocks_dir``, and for install-grc
        ``written`` (the files copied).

    Raises
    ------
    UsageError
        ``--dest`` with ``paths``.
    OSError
        When the folder cannot be made or written.
    """
    from kvaro import _grc
    from kvaro.errors import UsageError

    result: dict[str, object] = {
        "blocks_dir": _grc.grc_blocks_dir(),
        "examples_dir": _grc.examples_dir(),
        "user_blocks_dir": _grc.user_blocks_dir(),
    }
    if args.action == "paths":
        if args.dest is not None:
            raise UsageError("--dest is for install-grc")
        lines = [
            f"block definitions  {result['blocks_dir']}",
            f"example flowgraphs {result['examples_dir']}",
            f"GRC reads a user's blocks from {result['user_blocks_dir']}",
        ]
    else:
        written = _grc.install_grc(args.dest)
        result["written"] = written
        folder = args.dest or _grc.user_blocks_dir()
        lines = [f"copied {len(written)} block definitions to {folder}"] + [f"  {w}" for w in written]
        lines.append("restart GNU Radio Companion to see them under the category kvaro")
    return Outcome("gnuradio", {"action": args.action, "dest": args.dest}, result, lines)
