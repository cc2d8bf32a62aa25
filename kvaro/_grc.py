"""Where the GNU Radio Companion definitions of the blocks are, and copying them where GRC looks.

GRC reads block definitions (``*.block.yml``) from the folders of its ``GRC_BLOCKS_PATH``
variable, its configured ``local_blocks_path`` and ``global_blocks_path``, and the folder of
its own hierarchical blocks (``GRC_HIER_PATH``, by default ``~/.grc_gnuradio``). Either point
``GRC_BLOCKS_PATH`` at :func:`grc_blocks_dir`, or copy the files with :func:`install_grc`
(``kvaro gnuradio install-grc``).

This module needs no GNU Radio: the command that copies the definitions may run on another
Python than the one GRC uses.
"""

from __future__ import annotations

import os
from pathlib import Path

from .io._files import write_text

__all__ = ["examples_dir", "grc_blocks_dir", "install_grc", "user_blocks_dir"]

_HERE = Path(__file__).resolve().parent / "gnuradio"


def grc_blocks_dir() -> str:
    """The package's folder of GRC block definitions (``kvaro_*.block.yml``).

    Returns
    -------
    str
    """
    return str(_HERE / "blocks")


def examples_dir() -> str:
    """The package's folder of example flowgraphs (one ``.grc`` per block).

    Returns
    -------
    str
    """
    return str(_HERE / "examples")


def user_blocks_dir() -> str:
    """The folder GRC reads a user's own blocks from: ``$GRC_HIER_PATH``, or ``~/.grc_gnuradio``.

    Returns
    -------
    str
    """
    return os.path.expanduser(os.environ.get("GRC_HIER_PATH") or "~/.grc_gnuradio")


def install_grc(dest: str | None = None) -> list[str]:
    """Copy the block definitions into ``dest``, made if missing; files of the same names are
    replaced, nothing else there is touched.

    Parameters
    ----------
    dest : str, optional
        Target folder; by default :func:`user_blocks_dir`, which GRC reads without any setting.
        A folder of ``global_blocks_path`` (``/usr/local/share/gnuradio/grc/blocks`` in Debian's
        configuration) installs them for every user.

    Returns
    -------
    list of str
        The files written.

    Raises
    ------
    OSError
        When ``dest`` cannot be made or written.
    """
    target = Path(user_blocks_dir() if dest is None else os.path.expanduser(dest))
    target.mkdir(parents=True, exist_ok=True)
    written = []
    for src in sorted(Path(grc_blocks_dir()).glob("*.yml")):
        path = target / src.name
        write_text(str(path), src.read_text(encoding="utf-8"))
        written.append(str(path))
    return written
