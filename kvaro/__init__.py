"""kvaro: signal processing for software-defined-radio measurement and receiver testing.

The native core:
    kvaro.spectral    FFT engines, windows, PSD estimation, correlators and streaming detectors.
    kvaro.fft         numpy.fft's and scipy.fft's complex transforms on those engines; a scipy.fft backend.
    kvaro.ber         bit/symbol/frame error rates with exact confidence intervals, link theory.
    kvaro.agc         log-domain automatic gain control with telemetry.
    kvaro.telemetry   telemetry contexts that an AGC publishes into.
    kvaro.tune        measured FFT plans stored as wisdom for every later engine.

Measurements and recordings:
    kvaro.io          recordings in and out (SigMF, raw I/Q, 2-channel WAV), read in constant memory.
    kvaro.measure     spectrum, spectrogram, detection, BER (also over bursts) and AGC runs over recordings and streams.
    kvaro.modulation  the M-PSK modulations: names, orders, bits per symbol, constellation points.
    kvaro.parallel    the same measurements in parts on a Dask cluster, and campaigns over many files.
    kvaro.campaign    BER waterfalls: simulated sweeps point by point, stop rules, loss and verdicts.
    kvaro.report      one self-contained HTML page of the JSON that runs wrote.
    kvaro.prbs        pseudo-random bit sequences (PRBS-7 ... PRBS-31) as bits and symbols.
    kvaro.synth       test recordings: tones, bursts with a known preamble and payload, noise.
    kvaro.checkpoint  the file a long run saves its state in, to resume where it stopped.
    kvaro.errors      the errors kvaro raises for input it cannot use.
    kvaro.gnuradio    those measurements as GNU Radio blocks, with their GRC definitions (needs GNU Radio).

The command and the demo:
    kvaro.cli         the ``kvaro`` command.
    kvaro.demo        a complete receiver test on a synthetic capture (``kvaro demo``).
"""

import os as _os
from importlib.machinery import EXTENSION_SUFFIXES as _EXTENSION_SUFFIXES

__version__ = "0.1.0"
__all__ = ["__version__"]


def _refuse_a_bare_source_tree() -> None:
    # Python started in a checkout finds this directory first. It holds the Python sources but
    # not the compiled modules, and taking those from another copy would mix two versions
    # across the ctypes boundary of kvaro.telemetry; so say what to run instead.
    here = _os.path.dirname(_os.path.abspath(__file__))
    built = any(_os.path.exists(_os.path.join(here, "spectral" + s)) for s in _EXTENSION_SUFFIXES)
    root = _os.path.dirname(here)
    checkout = all(_os.path.exists(_os.path.join(root, f)) for f in ("pyproject.toml", "CMakeLists.txt"))
    if checkout and not built:
        raise ImportError(
            f"kvaro was imported from its source tree {here}, which holds no compiled modules. "
            "Run `make setup` once, then use the installed copy: the `.venv/bin/kvaro` command, or "
            f"{_os.path.join(root, '.venv', 'bin', 'python')} started outside the tree, or inside it "
            "with -I, which keeps the tree off sys.path (`.venv/bin/python -I -m kvaro demo`). For a "
            "developer build, run `make build` and use PYTHONPATH=build/dev from outside the tree."
        )


_refuse_a_bare_source_tree()


def _rebuild(type_name: str, args: tuple) -> object:  # type: ignore[type-arg]
    """A native object rebuilt for pickle and copy from its type's name ("spectral.PSD") and its
    construction arguments; its snapshot follows through __setstate__."""
    import importlib

    module, _, name = type_name.partition(".")
    return getattr(importlib.import_module(f"kvaro.{module}"), name)(*args)
