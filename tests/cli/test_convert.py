"""kvaro convert: raw, WAV, SigMF and a piped stream to a SigMF pair or archive, the samples
exactly the source's stored values (numpy reads both), the metadata kept and re-based to a range,
every file valid for the sigmf library."""

import subprocess
import sys
import tarfile

import numpy as np
import pytest
from conftest import OUTSIDE_CHECKOUT, write_wav
from foreign import GLOBAL, foreign_recording, kept_globals, strictly_valid

from .conftest import run, run_json

pytest.importorskip("sigmf")
RATE = 250e3

# extension or --format -> (SigMF datatype, numpy dtype of the stored values)
RAW = [
    ("cap.cu8", None, "cu8", np.uint8),
    ("cap.cs8", None, "ci8", np.int8),
    ("cap.cs16", None, "ci16_le", "<i2"),
    ("cap.cf32", None, "cf32_le", "<f4"),
    ("cap.bin", "cf64_le", "cf64_le", "<f8"),
    ("cap.bin", "ci16_be", "ci16_be", ">i2"),
]


def stored_values(dtype, n, seed=3):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return rng.standard_normal(2 * n).astype(dtype) * 0.3
    info = np.iinfo(np.dtype(dtype))
    return rng.integers(info.min, info.max, 2 * n, endpoint=True).astype(dtype)


@pytest.mark.parametrize("name, fmt, datatype, dtype", RAW, ids=[r[2] for r in RAW])
def test_a_raw_file_converts_bit_for_bit(tmp_path, name, fmt, datatype, dtype):
    values = stored_values(dtype, 3000)
    values.tofile(tmp_path / name)
    argv = ["convert", tmp_path / name, tmp_path / "out", "--rate", "250k", "--center", "433.92M"]
    doc = run_json(argv + (["--format", fmt] if fmt else []))
    assert doc["outputs"] == [str(tmp_path / "out.sigmf-meta")] and doc["result"]["samples"] == 3000
    handle = strictly_valid(tmp_path / "out.sigmf-meta")
    glob = handle.get_global_info()
    assert (glob["core:datatype"], glob["core:sample_rate"]) == (datatype, RATE)
    assert handle.get_captures() == [{"core:sample_start": 0, "core:frequency": 433.92e6}]
    np.testing.assert_array_equal(np.fromfile(tmp_path / "out.sigmf-data", dtype), values)
    if datatype == "cf32_le":  # the sigmf library reads the same samples numpy does
        np.testing.assert_array_equal(handle.read_samples().astype(np.complex64), values.view(np.complex64))


def test_a_wav_converts_its_samples_and_rate(tmp_path):
    values = stored_values("<i2", 2000)
    write_wav(tmp_path / "iq.wav", 2, 2, values, rate=RATE)
    run_json(["convert", tmp_path / "iq.wav", tmp_path / "out"])
    handle = strictly_valid(tmp_path / "out.sigmf-meta")
    assert (
        handle.get_global_info()["core:datatype"] == "ci16_le" and handle.get_global_info()["core:sample_rate"] == RATE
    )
    np.testing.assert_array_equal(np.fromfile(tmp_path / "out.sigmf-data", "<i2"), values)
    assert handle.get_global_info()["kvaro:derived_from"]["name"] == "iq.wav"


@pytest.mark.parametrize("out", ["cut", "cut.sigmf"], ids=["pair", "archive"])
def test_a_range_in_seconds_keeps_the_metadata_re_based(tmp_path, out):
    base, raw = foreign_recording(tmp_path)
    # 31.25 ms at 48 kHz is sample 1500.
    doc = run_json(["convert", f"{base}.sigmf-meta", tmp_path / out, "--start", "31.25ms", "--count", "2000"])
    r = doc["result"]
    assert (r["first_sample"], r["samples"], r["annotations"], r["annotations_dropped"], r["annotations_cut"]) == (
        1500,
        2000,
        3,
        3,
        1,
    )
    written = tmp_path / (out if out.endswith(".sigmf") else f"{out}.sigmf-meta")
    assert doc["outputs"] == [str(written)] and r["archive"] == out.endswith(".sigmf")
    handle = strictly_valid(written)
    assert kept_globals(handle) == {k: v for k, v in GLOBAL.items() if k != "core:description"}
    assert [(c["core:sample_start"], c["core:frequency"]) for c in handle.get_captures()] == [
        (0, 434.5e6),
        (1500, 868.3e6),
    ]
    starts = [(a["core:sample_start"], a.get("core:sample_count")) for a in handle.get_annotations()]
    assert starts == [(0, 100), (500, None), (1900, 50)]
    if out.endswith(".sigmf"):
        with tarfile.open(written) as tar:
            member = next(m for m in tar.getmembers() if m.name.endswith(".sigmf-data"))
            stored = np.frombuffer(tar.extractfile(member).read(), "<i2")
    else:
        stored = np.fromfile(tmp_path / "cut.sigmf-data", "<i2")
    np.testing.assert_array_equal(stored, raw[3000:7000])
    rc, text, _ = run(["convert", f"{base}.sigmf-meta", tmp_path / "again", "--start", "31.25ms", "--count", "2000"])
    assert rc == 0 and "left out     3 annotation(s) wholly outside the range" in text


def test_a_piped_stream_is_recorded_with_its_metadata(tmp_path):
    values = stored_values(np.uint8, 5000)
    proc = subprocess.run(
        [sys.executable, "-m", "kvaro", "convert", "-", tmp_path / "rec", "--format", "cu8", "--rate", "2.4M"]
        + ["--center", "100M", "--json", "-"],
        input=values.tobytes(),
        capture_output=True,
        cwd=OUTSIDE_CHECKOUT,
    )
    assert proc.returncode == 0, proc.stderr
    handle = strictly_valid(tmp_path / "rec.sigmf-meta")
    glob = handle.get_global_info()
    assert (glob["core:datatype"], glob["core:sample_rate"]) == ("cu8", 2.4e6)
    assert glob["kvaro:derived_from"] == {"name": "-", "sample_start": 0, "sample_count": 5000}
    np.testing.assert_array_equal(np.fromfile(tmp_path / "rec.sigmf-data", np.uint8), values)


@pytest.mark.parametrize(
    "out, status, words",
    [("x.sigmf.gz", 2, "writes plain archives"), ("in.sigmf-meta", 1, "OUT would overwrite the input")],
    ids=["compressed", "over the input"],
)
def test_outputs_convert_cannot_write_are_refused_before_any_work(tmp_path, out, status, words):
    base, _ = foreign_recording(tmp_path, "in")
    before = sorted(p.name for p in tmp_path.iterdir())
    rc, _, err = run(["convert", f"{base}.sigmf-meta", tmp_path / out])
    assert rc == status and words in err and sorted(p.name for p in tmp_path.iterdir()) == before
