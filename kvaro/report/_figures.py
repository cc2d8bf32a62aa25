"""A document's figure, drawn again from its numbers, as inline SVG."""

from __future__ import annotations

import io
from collections.abc import Callable
from typing import Any

__all__ = ["figure_of"]


def _sweep(result: dict[str, Any]) -> Callable[[Any], Any]:
    from ..campaign import Waterfall

    return Waterfall.from_dict(result).plot


def _psd(result: dict[str, Any]) -> Callable[[Any], Any] | None:
    freqs, levels = result.get("freq_hz"), result.get("level_dbfs")
    if not freqs or not levels:
        return None

    def draw(ax: Any) -> Any:
        import numpy as np

        f = np.asarray(freqs, float)
        scale, unit = next(
            ((s, u) for s, u in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")) if abs(f).max() >= s), (1, "Hz")
        )
        y = np.array([np.nan if v is None else v for v in levels], float)
        ax.plot(f / scale, y, lw=0.8, color="tab:blue")
        rbw = result.get("rbw_hz")
        ax.set_xlabel(f"frequency ({unit})")
        ax.set_ylabel(f"level (dBFS per bin, RBW {rbw:.4g} Hz)" if rbw else "level (dBFS per bin)")
        floor = result.get("noise_floor_dbfs")
        if floor is not None:
            ax.axhline(floor, color="0.4", ls=":", lw=1, label=f"noise floor {floor:.1f} dBFS")
            ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small")
        ax.grid(True, alpha=0.3)
        return ax

    return draw


_DRAWERS: dict[str, Callable[[dict[str, Any]], Callable[[Any], Any] | None]] = {
    "sweep": _sweep,
    "campaign-ber": _sweep,
    "psd": _psd,
}


def figure_of(doc: dict[str, Any]) -> str | None:
    """The SVG text of a document's figure (None for a command without one, or without matplotlib).

    Parameters
    ----------
    doc : dict
        A JSON document of the ``kvaro`` command.

    Returns
    -------
    str or None
        An ``<svg>`` element.
    """
    kind = doc.get("command", "")
    result = doc.get("result") or {}
    if kind == "campaign" and "points" in result:
        kind = "campaign-ber"
    make = _DRAWERS.get(kind)
    if make is None:
        return None
    draw = make(result)
    if draw is None:
        return None
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    with matplotlib.rc_context({"svg.fonttype": "path", "svg.hashsalt": "kvaro"}):
        fig, ax = plt.subplots(figsize=(9.0, 4.8), constrained_layout=True)
        try:
            draw(ax)
            out = io.StringIO()
            fig.savefig(out, format="svg", metadata={"Date": None})
        finally:
            plt.close(fig)
    text = out.getvalue()
    return text[text.index("<svg") :]  # the element alone: no XML declaration or DOCTYPE inside the page
