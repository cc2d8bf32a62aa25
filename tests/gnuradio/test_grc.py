"""The GNU Radio Companion definitions: they match the blocks, GRC's compiler loads every
example flowgraph, and the examples without a GUI run to their end."""

import inspect
import os
import shutil
import subprocess
import sys
from pathlib import Path

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import pytest
import yaml
from conftest import OUTSIDE_CHECKOUT

import kvaro.gnuradio as kg

GRCC = shutil.which("grcc")
EXAMPLES = sorted(Path(kg.examples_dir()).glob("*.grc"))
DEFINITIONS = sorted(Path(kg.grc_blocks_dir()).glob("*.block.yml"))
BLOCKS = {
    "kvaro_spectrum_probe": kg.spectrum_probe,
    "kvaro_detector": kg.detector,
    "kvaro_ber_sink": kg.ber_sink,
    "kvaro_agc": kg.agc,
}


def test_one_definition_and_one_example_per_block():
    assert sorted(yaml.safe_load(p.read_text())["id"] for p in DEFINITIONS) == sorted(BLOCKS)
    used = {b["id"] for p in EXAMPLES for b in yaml.safe_load(p.read_text())["blocks"]}
    assert set(BLOCKS) <= used and len(EXAMPLES) == len(BLOCKS)


@pytest.mark.parametrize("path", DEFINITIONS, ids=lambda p: p.name)
def test_definition_passes_every_parameter_by_its_name(path):
    d = yaml.safe_load(path.read_text())
    cls = BLOCKS[d["id"]]
    accepted = set(inspect.signature(cls.__init__).parameters) - {"self"}
    make = d["templates"]["make"]
    assert make.startswith(f"kvaro.gnuradio.{cls.__name__}(")
    ids = [p["id"] for p in d["parameters"]]
    assert set(ids) <= accepted, f"GRC parameters the block does not take: {set(ids) - accepted}"
    for pid in ids:
        assert f"${{{pid}}}" in make or f"{pid} " in make, f"{pid} is not passed on"
    for callback in d["templates"].get("callbacks", []):
        assert hasattr(cls, callback.split("(")[0])
    assert d["documentation"].strip()


def grcc(path, out, env):
    # GRC evaluates the flowgraph's expressions (numpy, kvaro.prbs) in its own interpreter, so it
    # runs on the Python that has kvaro.
    return subprocess.run(
        [sys.executable, GRCC, "-o", str(out), str(path)], env=env, capture_output=True, text=True, timeout=120
    )


@pytest.fixture
def grc_env(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GRC_")}
    env["HOME"] = str(tmp_path)  # GRC keeps preferences there
    env["GRC_BLOCKS_PATH"] = kg.grc_blocks_dir()
    return env


@pytest.mark.skipif(GRCC is None, reason="grcc is not installed")
@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_example_compiles_and_runs(path, tmp_path, grc_env):
    done = grcc(path, tmp_path, grc_env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Error" not in done.stdout + done.stderr
    doc = yaml.safe_load(path.read_text())
    program = tmp_path / f"{doc['options']['parameters']['id']}.py"
    assert "kvaro.gnuradio." in program.read_text()
    if doc["options"]["parameters"]["generate_options"] != "no_gui":
        return  # a QT flowgraph runs until its window closes
    ran = subprocess.run([sys.executable, str(program)], env=grc_env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr[-2000:]
    expect = {
        "kvaro_detector": "Key: kvaro_detect",
        "kvaro_ber_sink": "(event . interval)",
        "kvaro_agc": "(gain_db . #[",
    }
    (block,) = [b["id"] for b in doc["blocks"] if b["id"] in BLOCKS]
    assert expect[block] in ran.stdout


@pytest.mark.skipif(GRCC is None, reason="grcc is not installed")
def test_installed_definitions_are_found_by_grc(tmp_path, grc_env):
    # Installed by the command, as a user does it; GRC then finds them with no GRC_BLOCKS_PATH.
    user = tmp_path / "grc-user"
    env = dict(grc_env, GRC_HIER_PATH=str(user))
    del env["GRC_BLOCKS_PATH"]
    done = subprocess.run(
        [sys.executable, "-m", "kvaro", "gnuradio", "install-grc"],
        env=env,
        cwd=OUTSIDE_CHECKOUT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    written = sorted(user.glob("*.block.yml"))
    assert [p.name for p in written] == [p.name for p in DEFINITIONS]
    assert all(p.read_bytes() == (Path(kg.grc_blocks_dir()) / p.name).read_bytes() for p in written)
    assert f"copied 4 block definitions to {user}" in done.stdout
    done = grcc(Path(kg.examples_dir()) / "kvaro_agc.grc", tmp_path, env)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.skipif(GRCC is None, reason="grcc is not installed")
def test_spectrum_probe_without_its_vector_output_compiles(tmp_path, grc_env):
    doc = yaml.safe_load((Path(kg.examples_dir()) / "kvaro_spectrum_probe.grc").read_text())
    (probe,) = [b for b in doc["blocks"] if b["id"] == "kvaro_spectrum_probe"]
    probe["parameters"]["vector_out"] = "False"
    doc["blocks"] = [b for b in doc["blocks"] if b["id"] != "qtgui_vector_sink_f"]
    doc["connections"] = [c for c in doc["connections"] if c[1] != "0" or c[0] != probe["name"]]
    path = tmp_path / "no_vector.grc"
    path.write_text(yaml.safe_dump(doc, sort_keys=False))
    done = grcc(path, tmp_path, grc_env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "vector_out=False" in (tmp_path / "kvaro_spectrum_probe_demo.py").read_text()
