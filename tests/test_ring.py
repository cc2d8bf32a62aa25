"""The mirrored ring is internal to each library, so its checks are a small native program
compiled here from the ring's own source and run once per build flavour."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCES = [ROOT / "tests/native/mirrored_ring_test.cpp", ROOT / "core/common/mirrored_ring.cpp"]
CXX = shutil.which(os.environ.get("CXX", "g++"))

pytestmark = pytest.mark.skipif(
    CXX is None or not all(p.exists() for p in SOURCES), reason="needs g++ and the source tree"
)

FLAVOURS = {
    "plain": ["-O2"],
    "asan": ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"],
    "tsan": ["-O1", "-g", "-fsanitize=thread"],
}


def _clean_env():
    # The sanitized test run preloads ASan into this interpreter; the compiler and the
    # programs must not inherit that.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


@pytest.mark.parametrize("flavour", sorted(FLAVOURS))
def test_mirrored_ring_native(flavour, tmp_path):
    exe = tmp_path / f"ring_{flavour}"
    cmd = [
        CXX,
        "-std=c++20",
        "-Wall",
        "-Wextra",
        "-ffp-contract=off",
        f"-I{ROOT / 'core'}",
        *FLAVOURS[flavour],
        *map(str, SOURCES),
        "-o",
        str(exe),
        "-pthread",
    ]
    env = _clean_env()
    build = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if build.returncode != 0 and flavour != "plain" and "sanitize" in build.stderr:
        pytest.skip(f"{flavour} runtime not available: {build.stderr[-200:]}")
    assert build.returncode == 0, build.stderr
    env["ASAN_OPTIONS"] = "detect_leaks=1"
    env["TSAN_OPTIONS"] = "halt_on_error=1"
    run = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=120)
    if run.returncode != 0 and flavour == "tsan" and "unexpected memory mapping" in run.stderr:
        pytest.skip("ThreadSanitizer cannot run with this kernel's address layout")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith("ok")
