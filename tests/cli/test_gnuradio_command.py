"""``kvaro gnuradio``: it copies the GRC definitions from a Python without GNU Radio."""

import json
import os
import subprocess
import sys
from pathlib import Path

from conftest import OUTSIDE_CHECKOUT

import kvaro

BLOCKS = Path(kvaro.__file__).parent / "gnuradio" / "blocks"
#: What selects the kvaro under test and its sanitizer runtime.
UNDER_TEST = {"PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "KVARO_SANITIZED"}


def kvaro_command(*args, env=None):
    # A fresh interpreter: the command must not need GNU Radio's bindings, whatever this one imported.
    return subprocess.run(
        [sys.executable, "-m", "kvaro", *args],
        cwd=OUTSIDE_CHECKOUT,
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )


def test_install_grc_copies_every_definition(tmp_path):
    dest = tmp_path / "new" / "blocks"
    (tmp_path / "new").mkdir()
    done = kvaro_command("gnuradio", "install-grc", "--dest", str(dest), "--json", str(tmp_path / "r.json"))
    assert done.returncode == 0, done.stderr
    shipped = sorted(BLOCKS.glob("*.block.yml"))
    assert len(shipped) == 4
    assert [p.name for p in sorted(dest.iterdir())] == [p.name for p in shipped]
    assert all((dest / p.name).read_bytes() == p.read_bytes() for p in shipped)
    doc = json.loads((tmp_path / "r.json").read_text())
    assert doc["result"]["written"] == [str(dest / p.name) for p in shipped]
    again = kvaro_command("gnuradio", "install-grc", "--dest", str(dest))  # replaces, touches nothing else
    assert again.returncode == 0 and len(list(dest.iterdir())) == 4


def test_install_grc_defaults_to_the_folder_grc_reads(tmp_path):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "GRC_HIER_PATH": str(tmp_path / "hier")}
    # The kvaro under test (a developer build, sanitized perhaps), not the installed one.
    env.update({k: v for k, v in os.environ.items() if k in UNDER_TEST})
    done = kvaro_command("gnuradio", "install-grc", env=env)
    assert done.returncode == 0, done.stderr
    assert len(list((tmp_path / "hier").glob("kvaro_*.block.yml"))) == 4
    env.pop("GRC_HIER_PATH")
    done = kvaro_command("gnuradio", "paths", "--json", "-", env=env)
    result = json.loads(done.stdout)["result"]
    assert result["user_blocks_dir"] == str(tmp_path / ".grc_gnuradio")
    assert Path(result["blocks_dir"]) == BLOCKS and Path(result["examples_dir"], "kvaro_agc.grc").is_file()


def test_paths_takes_no_dest():
    done = kvaro_command("gnuradio", "paths", "--dest", "x")
    assert done.returncode == 2 and "--dest is for install-grc" in done.stderr
