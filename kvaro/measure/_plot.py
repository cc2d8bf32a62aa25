"""What the results' ``plot()`` methods and the figure files share: axes from matplotlib,
frequency units, the error-rate and constellation panels, and saving figures.

The ``kvaro`` command and the demo compose a figure of one or more panels (each a result's
``plot`` method, drawing into the axes it is given) and save it with :class:`Figures`.
"""

from __future__ import annotations

import io
import math
import os
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TextIO

import numpy as np

from ..modulation import psk_points
from ._source import F64

if TYPE_CHECKING:
    from ._ber_result import Rate

_PLOT_HINT = 'figures need matplotlib: pip install "kvaro[plot]"'


def _matplotlib_axes(ax: Any) -> Any:
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError(_PLOT_HINT) from None
    return plt.subplots()[1]


def _freq_unit(f: F64) -> tuple[float, str]:
    top = float(np.max(np.abs(f))) if f.size else 0.0
    for scale, unit in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")):
        if top >= scale:
            return scale, unit
    return 1.0, "Hz"


def legend_outside(ax: Any, handles: Sequence[Any] | None = None, below: bool = False, columns: int = 4) -> Any:
    """The axes' legend outside the data, where it covers none of it: to the right, or below.

    Parameters
    ----------
    ax : matplotlib Axes
        Whose artists the legend names.
    handles : sequence of artists, optional
        The artists to name (those of twin axes too); default the axes' own.
    below : bool
        Under the axes (and their x label), in columns, instead of to the right.
    columns : int
        Columns of a legend below.

    Returns
    -------
    matplotlib Legend
    """
    where: dict[str, Any] = (
        {"loc": "upper center", "bbox_to_anchor": (0.5, -0.18), "ncol": columns}
        if below
        else {"loc": "upper left", "bbox_to_anchor": (1.02, 1.0)}
    )
    if handles is None:
        return ax.legend(borderaxespad=0.0, fontsize=8, **where)
    return ax.legend(handles=list(handles), borderaxespad=0.0, fontsize=8, **where)


def min_max(t: Any, y: Any, points: int) -> tuple[F64, F64, F64]:
    """A trace cut into at most ``points`` runs of consecutive values, each drawn by its lowest
    and highest value, so that no short excursion (a burst) falls between plotted points.

    Parameters
    ----------
    t, y : 1-D arrays
        Times and values, as many of each.
    points : int
        Runs at most (>= 1).

    Returns
    -------
    t, low, high : ndarray of float64
        Each run's first time, lowest and highest value (the trace itself when it is short).
    """
    t, y = np.asarray(t, np.float64), np.asarray(y, np.float64)
    if y.shape[0] <= 2 * points:
        return t, y, y
    starts = np.linspace(0, y.shape[0], points, endpoint=False).astype(np.int64)
    return t[starts], np.minimum.reduceat(y, starts), np.maximum.reduceat(y, starts)


def recording_marks(
    rec: Any, band: tuple[float, float], first: int = 0
) -> tuple[list[tuple[float, float, float, float, str]], list[float]]:
    """A recording's annotations as boxes and the times its captures after the first begin,
    for :meth:`kvaro.measure.Spectrogram.plot`.

    Parameters
    ----------
    rec : kvaro.io.Recording
        Gives ``annotations``, ``captures`` (SigMF dicts) and ``rate``.
    band : (float, float)
        The lower and upper edge (Hz) of an annotation without frequency edges.
    first : int
        The sample that ``rec``'s sample 0 is in the recording (a range's first), added to the
        samples of its annotations and captures.

    Returns
    -------
    boxes : list of (float, float, float, float, str)
        Start and stop (s), lower and upper edge (Hz) and ``core:label`` of each annotation; one
        without frequency edges is a narrow strip at the band's lower edge, so that thousands of
        them do not cover the levels.
    boundaries : list of float
        Seconds from the first sample.
    """
    rate = float(rec.rate)
    boxes = []
    for a in getattr(rec, "annotations", []):
        start = int(a.get("core:sample_start", 0)) + first
        count = a.get("core:sample_count")
        stop = start + (int(count) if count is not None else 1)
        strip = band[0] + 0.03 * (band[1] - band[0])
        lo, hi = a.get("core:freq_lower_edge", band[0]), a.get("core:freq_upper_edge", strip)
        if "core:freq_lower_edge" not in a or "core:freq_upper_edge" not in a:
            lo, hi = band[0], strip
        boxes.append((start / rate, stop / rate, float(lo), float(hi), str(a.get("core:label", ""))))
    starts = [int(c.get("core:sample_start", 0)) for c in getattr(rec, "captures", [])]
    return boxes, [(s + first) / rate for s in starts if s > 0]


def plot_error_rates(
    ax: Any,
    m: int,
    esn0_db: float | None,
    rates: Sequence[tuple[str, Rate]],
    conf: float,
    where: str = "measured",
    frame_symbols: float | None = None,
) -> Any:
    """Coherent M-PSK SER and BER theory over Es/N0 (and FER, for frames of ``frame_symbols``
    symbols), and measured rates at the estimate the report prints, with their interval bars.

    Parameters
    ----------
    ax : matplotlib Axes or None
        Where to draw; a new figure's axes when None.
    m : int
        The modulation order.
    esn0_db : float or None
        The Es/N0 the measurement was taken at; without it (None or NaN) only theory is drawn.
    rates : sequence of (str, Rate)
        The rates to mark, named ``"SER"``, ``"BER"`` or ``"FER"`` (their colours) or otherwise;
        each at its ``p_hat``, its estimator named in the legend.
    conf : float
        The confidence of their intervals, for the legend.
    where : str, optional
        How ``esn0_db`` is known, for the axis label (``"measured"``, ``"given"``, ``"EVM"``).
    frame_symbols : float, optional
        Symbols per frame: draws the FER theory, 1 - (1 - SER)^n.

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    ImportError
        Without matplotlib, saying what to install.
    """
    from . import _theory as theory

    ax = _matplotlib_axes(ax)
    known = esn0_db is not None and math.isfinite(esn0_db)
    centre = float(esn0_db) if esn0_db is not None and known else 8.0
    grid = np.linspace(min(0.0, centre - 6.0), centre + 5.0, 200)
    colours = {"SER": "tab:blue", "BER": "tab:orange", "FER": "tab:green"}
    curves: list[tuple[str, Callable[[int, float], float]]] = [("SER", theory.ser), ("BER", theory.ber)]
    if frame_symbols:
        n = float(frame_symbols)

        def fer(m_: int, es: float) -> float:
            return float(1.0 - (1.0 - theory.ser(m_, es)) ** n)

        curves.append(("FER", fer))
    for name, exact in curves:
        ax.semilogy(
            grid,
            [exact(m, 10 ** (g / 10)) for g in grid],
            lw=1,
            color=colours[name],
            label=f"{name} theory, coherent {m}-PSK" + (f", {frame_symbols:.0f} symbols" if name == "FER" else ""),
        )
    lows = []
    for name, rate in rates:
        if known and rate.count and rate.errors:
            p = min(rate.p_hat, 1.0)
            lo, hi = min(rate.lo, p), min(rate.hi, 1.0)
            lows.append(lo)
            ax.errorbar(
                [centre],
                [p],
                yerr=[[p - lo], [hi - p]],
                fmt="o",
                capsize=4,
                color=colours.get(name, "k"),
                label=f"{name} measured ({getattr(rate, 'estimator', 'r/N')}), {100 * conf:g}% interval",
            )
    ax.set_ylim(max(min(lows, default=1e-6) / 100, 1e-12), 1.0)
    ax.set_xlabel(f"Es/N0 (dB; measured point at the {where} Es/N0)")
    ax.set_ylabel("error rate")
    legend_outside(ax, below=True, columns=2)
    ax.grid(True, which="both", alpha=0.3)
    return ax


def plot_constellation(ax: Any, z: Any, m: int, evm_db: float = math.nan) -> Any:
    """Received symbols (carrier phase removed, unit power) over the ideal M-PSK points.

    Parameters
    ----------
    ax : matplotlib Axes or None
        Where to draw; a new figure's axes when None.
    z : 1-D complex array
        The symbols.
    m : int
        The modulation order (see :mod:`kvaro.modulation`).
    evm_db : float, optional
        Their EVM, for the title (NaN: not shown).

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    ImportError
        Without matplotlib, saying what to install.
    """
    ax = _matplotlib_axes(ax)
    z = np.asarray(z)
    ax.plot(z.real, z.imag, ".", ms=2, alpha=0.5)
    ideal = psk_points(m)
    ax.plot(ideal.real, ideal.imag, "r+", ms=12, mew=2, label="ideal points")
    ax.set_aspect("equal")
    ax.set_xlabel("in phase")
    ax.set_ylabel("quadrature")
    evm = f", EVM {evm_db:.1f} dB" if math.isfinite(evm_db) else ""
    ax.set_title(f"constellation ({z.size} symbols){evm}")
    ax.grid(True, alpha=0.3)
    return ax


def figure_title(name: str, what: str, settings: Mapping[str, Any]) -> str:
    """The title of a figure: the recording, what is shown, and the settings it was made with.

    Parameters
    ----------
    name : str
        The recording's name (its file stem).
    what : str
        What the figure shows.
    settings : mapping
        Shown as ``key value``, in order; None values are left out.

    Returns
    -------
    str
    """
    shown = ", ".join(f"{k} {v}" for k, v in settings.items() if v is not None)
    return f"{name}: {what}" + (f" ({shown})" if shown else "")


class Figures:
    """Saves figures with the Agg backend; without matplotlib says once how to get it.

    Parameters
    ----------
    stderr : text file
        Where the one note goes.
    """

    def __init__(self, stderr: TextIO) -> None:
        self.stderr = stderr
        self.noted = False

    def note_missing(self) -> None:
        """Say, once, that figures need matplotlib."""
        if not self.noted:
            print(f"kvaro: {_PLOT_HINT}", file=self.stderr)
            self.noted = True

    def save(
        self,
        path: str | None,
        title: str,
        panels: Sequence[Callable[[Any], Any]],
        size: tuple[float, float] = (9.0, 4.5),
    ) -> list[str]:
        """Draw one panel per callable, stacked, under a title into an image file.

        The file is written whole or not at all, at ``path`` as given: a PNG, unless its
        extension names another format matplotlib writes (``.svg``, ``.pdf``, ...). A pipe or a
        device (``/dev/stdout``) is written to as it is.

        Parameters
        ----------
        path : str or None
            The file; None or "" draws nothing.
        title : str
            Above the panels.
        panels : sequence of callables
            Each draws into the axes it is given (a result's ``plot``, say).
        size : (float, float), optional
            Inches of one panel, width and height.

        Returns
        -------
        list of str
            The files written: ``[path]``, or none without a path or without matplotlib.

        Raises
        ------
        OSError
            Naming ``path``: its folder does not exist, it is a folder, or it cannot be written.
        """
        if not path:
            return []
        try:
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            self.note_missing()
            return []
        from ..io._files import atomic_write, check_target

        check_target(path, streams=True)  # before the drawing
        fig, axes = plt.subplots(
            len(panels), 1, squeeze=False, constrained_layout=True, figsize=(size[0], size[1] * len(panels))
        )
        try:
            for draw, ax in zip(panels, axes[:, 0], strict=False):
                draw(ax)
            if len(panels) == 1:  # one title: the panel's own goes under the figure's
                ax = axes[0, 0]
                title = "\n".join(t for t in (title, ax.get_title()) if t)
                ax.set_title("")
            fig.suptitle(title)
            image = io.BytesIO()
            fig.savefig(image, format=_image_format(fig, path), dpi=110)
        except ImportError:
            self.note_missing()
            return []
        finally:
            plt.close(fig)
        atomic_write(path, lambda f: f.write(image.getbuffer()), streams=True)
        return [path]


def _image_format(fig: Any, path: str) -> str:
    """The format of a figure file: its extension's, when matplotlib writes that format; PNG
    otherwise (no extension, or one of no image format)."""
    extension = os.path.splitext(path)[1][1:].lower()
    return extension if extension in fig.canvas.get_supported_filetypes() else "png"
