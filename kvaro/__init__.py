"""kvaro: signal processing for software-defined-radio measurement and receiver testing.

Modules:
    kvaro.spectral   FFT engines, windows, PSD estimation, correlators and streaming detectors.
    kvaro.ber        bit/symbol/frame error rates with exact confidence intervals, link theory.
    kvaro.agc        log-domain automatic gain control with telemetry.
    kvaro.telemetry  telemetry contexts that an AGC publishes into.
    kvaro.io         recordings in (SigMF, raw I/Q, 2-channel WAV), read in constant memory.
    kvaro.tune       measured FFT plans stored as wisdom for every later engine.
"""
from pkgutil import extend_path

# Python run from a source checkout finds this directory first, without the compiled modules;
# they are then found in the built or installed copy further down sys.path.
__path__ = extend_path(__path__, __name__)

__version__ = "0.1.0"
__all__ = ["__version__"]


def _rebuild(type_name: str, args: tuple) -> object:  # type: ignore[type-arg]
    """A native object rebuilt for pickle and copy from its type's name ("spectral.PSD") and its
    construction arguments; its snapshot follows through __setstate__."""
    import importlib

    module, _, name = type_name.partition(".")
    return getattr(importlib.import_module(f"kvaro.{module}"), name)(*args)
