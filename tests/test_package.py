"""The package as installed: its declared licence, and one consistent copy of kvaro whichever
way Python is started in a source checkout."""

import os
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SOURCE_TREE = (REPO / "pyproject.toml").exists() and (REPO / "kvaro" / "__init__.py").exists()


def test_declared_licence_is_gpl2_or_later():
    try:
        meta = metadata.metadata("kvaro")
    except metadata.PackageNotFoundError:
        pytest.skip("kvaro is not installed")
    assert meta["License-Expression"] == "GPL-2.0-or-later"
    assert "LICENSE" in (meta.get_all("License-File") or [])


def python_in_checkout(*args):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([sys.executable, *args], cwd=REPO, env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.skipif(not SOURCE_TREE, reason="needs the source tree")
def test_bare_checkout_says_what_to_run():
    if any(p.name.startswith("spectral.") for p in (REPO / "kvaro").iterdir() if p.suffix in (".so", ".pyd")):
        pytest.skip("compiled modules were placed into the source tree")
    run = python_in_checkout("-c", "import kvaro.telemetry")
    assert run.returncode != 0
    assert "ImportError: kvaro was imported from its source tree" in run.stderr
    assert "make setup" in run.stderr and "-I" in run.stderr


@pytest.mark.skipif(not SOURCE_TREE, reason="needs the source tree")
def test_isolated_start_in_checkout_uses_one_copy():
    run = python_in_checkout(
        "-I",
        "-c",
        "import os, kvaro, kvaro.agc, kvaro.telemetry as t; "
        "print(*{os.path.dirname(m.__file__) for m in (kvaro, kvaro.agc, t)})",
    )
    assert run.returncode == 0, run.stderr
    (where,) = run.stdout.split()
    assert Path(where) != REPO / "kvaro"


def configured_fftw_include():
    """The FFTW include directory a configured build of this checkout found, if any."""
    for cache in sorted(REPO.glob("build/*/CMakeCache.txt")):
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("FFTW3_INCLUDE_DIR:") and not line.endswith("NOTFOUND"):
                return line.split("=", 1)[1]
    return None


def test_missing_fftw_names_the_package_to_install(tmp_path):
    cmake = Path(sys.executable).with_name("cmake")
    include = configured_fftw_include()
    if not SOURCE_TREE or include is None or not cmake.exists():
        pytest.skip("needs the source tree, a configured build and cmake beside the interpreter")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    run = subprocess.run(
        [
            str(cmake),
            "-S",
            str(REPO),
            "-B",
            str(tmp_path),
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DCMAKE_IGNORE_PATH={include}",
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode != 0
    message = " ".join(run.stderr.split())
    for words in (
        "FFTW 3 was not found",
        "libfftw3-dev",
        "fftw-devel",
        "fftw with Homebrew",
        "`make demo` and `make test` install it themselves",
    ):
        assert words in message
