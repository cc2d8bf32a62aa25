"""No Python input may crash the interpreter: every public callable, fed awkward arguments in
a child process, may raise but must not bring the process down."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SANITIZED

SCRIPT = Path(__file__).with_name("fuzz_bindings.py")


def limited_memory():
    # Huge but valid sizes would otherwise really be allocated and touched.
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_arguments_never_crash(seed):
    env = dict(os.environ)
    preexec = None
    if SANITIZED:
        # The sanitizer reserves more address space than any limit allows; cap allocations instead.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=2048"
    else:
        preexec = limited_memory
    run = subprocess.run([sys.executable, "-W", "ignore", str(SCRIPT), str(seed)], env=env, preexec_fn=preexec,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip().endswith("survived")
