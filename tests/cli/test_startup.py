"""What starting the command loads: nothing heavy that the command does not use.

Each case runs ``kvaro ARGV`` in a fresh interpreter and reads its ``sys.modules`` afterwards, so
an import moved back to the top of a module shows up here, not only as a slower start. (How long
a start takes is measured side by side in bench/bench_startup.py.)
"""

import json
import subprocess
import sys

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT

MODULES_AFTER = """
import contextlib, io, json, sys
from kvaro import cli
with contextlib.redirect_stdout(io.StringIO()):
    try:
        status = cli.main(sys.argv[1:])
    except SystemExit as stop:
        status = stop.code
print(json.dumps([status, sorted(sys.modules)]), file=sys.stderr)
"""

#: Libraries no start-up needs: plotting, clusters, progress bars, scipy, the thread pool (and
#: its logging), the archive readers, the checkpoint file, the ctypes tables and the writer of
#: derived recordings.
NEVER = {
    "matplotlib",
    "dask",
    "distributed",
    "tqdm",
    "scipy",
    "concurrent.futures",
    "logging",
    "tarfile",
    "zipfile",
    "kvaro.checkpoint",
    "kvaro._native",
    "kvaro.telemetry",
    "kvaro.parallel",
    "kvaro.io.derive",
}
#: What only SigMF metadata needs: the sigmf library validates it, and imports the rest itself.
SIGMF = {"sigmf", "jsonschema", "hashlib", "tarfile", "zipfile", "logging", "concurrent.futures"}
#: The measurements a command does not run.
MEASUREMENTS = {f"kvaro.measure.{m}" for m in ("agc", "ber", "bursts", "detect", "spectrogram", "spectrum")}


def modules_after(argv):
    """The modules a fresh interpreter holds after ``kvaro ARGV`` (which must succeed)."""
    done = subprocess.run(
        [sys.executable, "-c", MODULES_AFTER, *map(str, argv)], capture_output=True, text=True, cwd=OUTSIDE_CHECKOUT
    )
    status, modules = json.loads(done.stderr.strip().splitlines()[-1])
    assert status == 0, done.stderr
    return set(modules)


@pytest.fixture(scope="module")
def raw_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("startup") / "tiny.cs16"
    np.arange(-2048, 2048, dtype="<i2").tofile(path)
    return str(path)


@pytest.mark.parametrize(
    "argv, allowed",
    [
        (["--version"], set()),
        (["info", "{raw}", "--rate", "1e6"], {"numpy"}),
        (["info", "{meta}"], {"numpy"} | SIGMF),
        (["psd", "{raw}", "--rate", "1e6", "--nfft", "256"], {"numpy", "kvaro.measure.spectrum"}),
        (["psd", "{meta}", "--nfft", "256"], {"numpy", "kvaro.measure.spectrum"} | SIGMF),
    ],
)
def test_start_up_loads_only_what_the_command_uses(recording, raw_file, argv, allowed):
    meta, _ = recording
    loaded = modules_after([a.format(raw=raw_file, meta=meta) for a in argv])
    heavy = (NEVER | SIGMF | MEASUREMENTS | {"numpy", "kvaro.io", "kvaro.measure"}) - allowed
    if "numpy" in allowed:  # a command on a recording reads it with kvaro.io, through kvaro.measure
        heavy -= {"kvaro.io", "kvaro.measure"}
    assert loaded & heavy == set()


FUNCTIONS_KEEP_THEIR_NAMES = """
import importlib, json, sys
import kvaro.measure as measure
names = ("agc", "ber", "detect", "spectrogram", "spectrum")
for name in names:  # the submodule first, as `from kvaro.measure.spectrum import X` does
    importlib.import_module(f"kvaro.measure.{name}")
print(json.dumps({
    "functions": [getattr(measure, n) is getattr(sys.modules[f"kvaro.measure.{n}"], n) for n in names],
    "imported": sorted(n for n in measure.__all__ if not hasattr(measure, n)),
    "listed": sorted(set(measure.__all__) - set(dir(measure))),
}))
"""


def test_the_measurements_package_resolves_its_names_when_used():
    # kvaro.measure imports a measurement's module on first use. Importing that module binds it
    # to its name in the package, where the function of the same name must stay.
    done = subprocess.run(
        [sys.executable, "-c", FUNCTIONS_KEEP_THEIR_NAMES], capture_output=True, text=True, cwd=OUTSIDE_CHECKOUT
    )
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found == {"functions": [True] * 5, "imported": [], "listed": []}
    import kvaro.measure

    with pytest.raises(AttributeError, match="no attribute 'spectra'"):
        kvaro.measure.spectra  # noqa: B018
