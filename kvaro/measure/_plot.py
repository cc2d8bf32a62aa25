"""What the results' ``plot()`` methods share: axes from matplotlib, frequency units."""

from __future__ import annotations

from typing import (
    Any,
)

import numpy as np

from ._source import F64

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
