"""Every ```python block of README.md runs as written, and type-checks against the stubs.

Each block runs on its own, in a fresh namespace and a scratch working directory (examples may
write files). A block is skipped only while a name it imports from kvaro does not exist in the
build under test, so an example can land before the type it shows.
"""

import importlib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import SANITIZED

REPO = Path(__file__).resolve().parents[1]
README = REPO / "README.md"
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```", re.MULTILINE | re.DOTALL)
FROM_KVARO = re.compile(r"^from\s+(kvaro(?:\.\w+)*)\s+import\s+\(?([^)#\n]+)", re.MULTILINE)


def python_blocks():
    """(first line number in README.md, code) of each python block."""
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


def missing_names(code):
    """Names the block imports from kvaro modules that lack them."""
    missing = []
    for module_name, names in FROM_KVARO.findall(code):
        module = importlib.import_module(module_name)
        for name in names.split(","):
            name = name.split(" as ")[0].strip()
            if name and not hasattr(module, name):
                missing.append(f"{module_name}.{name}")
    return missing


BLOCKS = python_blocks()


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"README.md:{line}" for line, _ in BLOCKS])
def test_readme_example_runs(line, code, tmp_path, monkeypatch):
    missing = missing_names(code)
    if missing:
        pytest.skip(f"this build has no {', '.join(missing)} yet")
    monkeypatch.chdir(tmp_path)
    # Leading newlines keep tracebacks pointing at README.md's own line numbers.
    program = compile("\n" * (line - 1) + code, str(README), "exec")
    exec(program, {"__name__": "__readme__"})


def test_missing_names_reads_the_imports():
    code = "import numpy as np\nfrom kvaro.spectral import PSD, NoSuchType as N\nfrom kvaro.ber import BerMeter\n"
    assert missing_names(code) == ["kvaro.spectral.NoSuchType"]


def test_readme_examples_pass_mypy(tmp_path):
    pytest.importorskip("mypy")
    if SANITIZED:
        pytest.skip("mypy checks no native code; not run under the sanitizers")
    if not (REPO / "kvaro" / "spectral.pyi").exists():
        pytest.skip("needs the source tree with the type stubs")
    files = []
    for line, code in BLOCKS:
        path = tmp_path / f"readme_line_{line}.py"
        path.write_text(code, encoding="utf-8")
        files.append(str(path))
    # From the source tree, so that kvaro resolves to the package with its stubs; checked as a
    # user's script is, with mypy's defaults rather than the package's strict configuration.
    config = tmp_path / "mypy.ini"
    ignore = "[mypy-sigmf,sigmf.*,jsonschema,jsonschema.*]\nignore_missing_imports = True\n"
    config.write_text("[mypy]\n" + ignore, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--no-error-summary",
            "--config-file",
            str(config),
            "--cache-dir",
            str(tmp_path / "cache"),
            *files,
        ],
        cwd=REPO,
        env=env,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
