"""Receiver-test campaigns: error rates measured point by point against a swept variable.

:func:`sweep` synthesises and measures each point (the waterfall of a receiver chain, with a
user's signal or receiver model swapped in); :func:`ber_campaign` scores many recordings as
``kvaro ber`` does and takes each one's value of the variable from its metadata, its file name
or a table. Every point runs under the same :class:`StopRules` and says why it stopped; the
:class:`Waterfall` holds the points, the implementation loss at a reference BER and a verdict
per point on a claimed BER.
"""

from __future__ import annotations

from ._point import Point
from ._stop import REASONS, StopRules
from .recordings import Variable, ber_campaign
from .sweep import sweep
from .waterfall import Loss, Waterfall

__all__ = ["REASONS", "Loss", "Point", "StopRules", "Variable", "Waterfall", "ber_campaign", "sweep"]
