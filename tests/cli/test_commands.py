"""The table of commands: each one's module is imported only when that command runs."""

import json
import subprocess
import sys

import pytest
from conftest import OUTSIDE_CHECKOUT

from kvaro import cli

from .conftest import run

LOADED = """
import json, sys
from kvaro import cli
try:
    cli.main(sys.argv[1:])
except SystemExit:
    pass
print(json.dumps(sorted(m for m in sys.modules if m.startswith("kvaro."))), file=sys.stderr)
"""


def loaded_after(argv):
    """The kvaro modules a fresh interpreter holds after ``kvaro ARGV``."""
    done = subprocess.run(
        [sys.executable, "-c", LOADED, *map(str, argv)], capture_output=True, text=True, cwd=OUTSIDE_CHECKOUT
    )
    return set(json.loads(done.stderr.strip().splitlines()[-1]))


@pytest.mark.parametrize(
    "argv, command",
    [
        (["info", "{meta}"], "info"),
        (["psd", "{meta}", "--nfft", "256", "--quiet"], "psd"),
        (["ber", "{meta}", "--help"], "ber"),
        (["--help"], None),
        (["bogus"], None),
    ],
)
def test_only_the_chosen_command_is_imported(recording, argv, command):
    meta, _ = recording
    loaded = loaded_after([a.format(meta=meta) for a in argv])
    commands = {m.removeprefix("kvaro.cli.") for m in loaded} & set(cli.COMMANDS)
    assert commands == ({command} if command else set())
    assert "kvaro.cli._compat" not in loaded
    if command != "ber":  # nothing of another command's measurement either
        assert "kvaro.ber" not in loaded and "kvaro.parallel" not in loaded


@pytest.mark.parametrize("command", sorted(cli.COMMANDS))
def test_every_command_describes_itself(command, capsys):
    rc, out, _ = run([command, "--help"])
    assert rc == 0
    assert out.startswith(f"usage: kvaro {command}") and "--json" in out


def test_the_top_level_help_lists_every_command():
    rc, out, _ = run(["--help"])
    assert rc == 0
    for command, help in cli.COMMANDS.items():
        assert command in out and help in out


def test_nothing_of_kvaro_imports_the_command():
    # The command is built on the library, never the reverse (the demo included): no import circle.
    import ast
    import pathlib

    import kvaro

    root = pathlib.Path(kvaro.__file__).parent
    importers = []
    for path in root.rglob("*.py"):
        if path.is_relative_to(root / "cli") or path.name == "__main__.py":
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            names = []
            if isinstance(node, ast.Import):
                names = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                names = [node.module or ""] + [f"{node.module}.{a.name}" for a in node.names]
            if any(n == "kvaro.cli" or n.startswith("kvaro.cli.") for n in names):
                importers.append(str(path.relative_to(root)))
    assert importers == []
