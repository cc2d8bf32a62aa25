"""kvaro's measurements as GNU Radio blocks, for flowgraphs and GNU Radio Companion.

Blocks (Python blocks on ``gr.sync_block`` / ``gr.basic_block``; each keeps its state through
``stop()`` / ``start()`` and gives the results of :mod:`kvaro.measure` on the same samples):

==================  ======================================================================
block               what it does
==================  ======================================================================
:class:`spectrum_probe`  averaged spectrum every N frames as a message (and a dBFS vector)
:class:`detector`   passes the stream through, tags each burst of a reference at its sample
:class:`ber_sink`   symbol and bit error rates with exact intervals against a PRBS or truth
:class:`agc`        log-domain AGC; its gain as stream tags or messages
==================  ======================================================================

Messages are PMT dictionaries with the keys and units of the results' ``to_dict()``; numbers
go through the JSON policy of kvaro (a non-finite number becomes PMT nil), arrays of numbers
become ``f64vector``. :func:`install_grc` copies the GNU Radio Companion definitions where GRC
finds them; :func:`grc_blocks_dir` and :func:`examples_dir` say where they are in the package.

GNU Radio's Python bindings come with GNU Radio itself (Debian and Ubuntu: ``apt-get install
gnuradio``), built against the distribution's Python and numpy: install kvaro for that Python
(a virtualenv made with ``--system-site-packages``, see the README).
"""

from __future__ import annotations

try:
    from gnuradio import gr as _gr  # type: ignore[import-not-found]
except ImportError as exc:
    raise ImportError(
        "kvaro.gnuradio needs GNU Radio's Python bindings (GNU Radio 3.10), which pip cannot install: "
        "install GNU Radio from your distribution (apt-get install gnuradio), then kvaro for the "
        "Python it uses, in a virtualenv made with --system-site-packages on that Python (in a kvaro "
        "checkout `make test-gnuradio` makes one, .venv-gr; see the README, section GNU Radio)"
    ) from exc

from .._grc import examples_dir, grc_blocks_dir, install_grc
from .agc import agc
from .ber_sink import ber_sink
from .detector import detector
from .spectrum_probe import spectrum_probe

__all__ = [
    "agc",
    "ber_sink",
    "detector",
    "examples_dir",
    "grc_blocks_dir",
    "install_grc",
    "spectrum_probe",
]

del _gr
