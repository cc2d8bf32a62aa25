"""kvaro.io.names: every SigMF file name from any of them, a non-conforming dataset (core:dataset)
read, annotated and identified in checkpoints, with the sigmf library as the reader of record."""

import io as stdio
import json
import os

import numpy as np
import pytest
from conftest import INTEGER_FORMATS, RATE, same_bits, tone_ci16

io = pytest.importorskip("kvaro.io")
sigmf = pytest.importorskip("sigmf")
names = pytest.importorskip("kvaro.io.names")
checkpoint = pytest.importorskip("kvaro.checkpoint")


@pytest.mark.parametrize(
    "given, base, archive",
    [
        ("d/tone", "d/tone", "d/tone.sigmf"),
        ("d/tone.sigmf-meta", "d/tone", "d/tone.sigmf"),
        ("d/tone.sigmf-data", "d/tone", "d/tone.sigmf"),
        ("d/tone.SIGMF-META", "d/tone", "d/tone.sigmf"),
        ("d/tone.sigmf", "d/tone", "d/tone.sigmf"),
        ("d/tone.sigmf.gz", "d/tone", "d/tone.sigmf.gz"),
        ("d/tone.sigmf.zip", "d/tone", "d/tone.sigmf.zip"),
        ("d/v1.2.cs16", "d/v1.2.cs16", "d/v1.2.cs16.sigmf"),  # a base name keeps its dots
    ],
)
def test_every_name_from_any_of_them(given, base, archive):
    n = names.sigmf_names(given, {})
    assert (n.base, n.meta, n.data, n.archive, n.dataset) == (
        base,
        base + ".sigmf-meta",
        base + ".sigmf-data",
        archive,
        None,
    )


@pytest.fixture
def dataset(tmp_path):
    """A non-conforming dataset: ci16_le samples behind a 44-byte WAV-like header in capture.bin,
    described by tone.sigmf-meta (written by the sigmf library), and the stored values."""
    raw = tone_ci16(1000)
    (tmp_path / "capture.bin").write_bytes(b"H" * 44 + raw.tobytes())
    meta = sigmf.SigMFFile(
        global_info={"core:datatype": "ci16_le", "core:sample_rate": RATE, "core:dataset": "capture.bin"}
    )
    meta.add_capture(0, metadata={"core:header_bytes": 44})
    meta.tofile(str(tmp_path / "tone.sigmf-meta"))
    return tmp_path, raw


@pytest.mark.parametrize("given", ["tone", "tone.sigmf-meta", "tone.sigmf-data"])
def test_core_dataset_names_the_data_file_beside_the_metadata(dataset, given):
    d, raw = dataset
    n = names.sigmf_names(d / given)
    assert (n.meta, n.data, n.dataset) == (str(d / "tone.sigmf-meta"), str(d / "capture.bin"), "capture.bin")
    # What the caller already holds decides, not the file; archives keep their own members.
    assert names.sigmf_names(d / given, {}).data == str(d / "tone.sigmf-data")
    assert names.sigmf_names(d / "tone.sigmf").data == str(d / "tone.sigmf-data")
    with io.open(d / given) as rec:
        assert rec.path == str(d / "tone.sigmf-meta") and rec.num_samples == 1000
        samples = rec.read()
    assert same_bits(samples, INTEGER_FORMATS["ci16_le"][1](raw))
    np.testing.assert_allclose(samples, sigmf.fromfile(str(d / "tone.sigmf-meta")).read_samples(), atol=1e-4)


def test_annotate_keeps_a_non_conforming_dataset_readable(dataset, tmp_path_factory):
    d, raw = dataset
    expected = INTEGER_FORMATS["ci16_le"][1](raw)
    note = {"core:sample_start": 100, "core:sample_count": 10, "core:label": "here"}
    elsewhere = tmp_path_factory.mktemp("copy")
    copy = io.annotate(d / "tone", [note], out=elsewhere / "copy")
    assert copy == str(elsewhere / "copy.sigmf-meta")
    assert (elsewhere / "capture.bin").read_bytes() == (d / "capture.bin").read_bytes()
    assert not (elsewhere / "copy.sigmf-data").exists()
    io.annotate(d / "tone.sigmf-meta", [note])  # in place
    beside = io.annotate(d / "tone", [{"core:sample_start": 5}], out=d / "twin")  # shares capture.bin
    assert sorted(os.listdir(d)) == ["capture.bin", "tone.sigmf-meta", "twin.sigmf-meta"]
    for meta in (copy, str(d / "tone.sigmf-meta"), beside):
        back = sigmf.fromfile(meta)
        back.validate()
        assert back.get_global_info()["core:dataset"] == "capture.bin"
        assert back.get_annotations()[0]["core:sample_start"] in (5, 100)
        np.testing.assert_allclose(back.read_samples(), expected, atol=1e-4)
        with io.open(meta) as rec:
            assert same_bits(rec.read(), expected)


def stat_of(path):
    st = os.stat(path)
    return st.st_size, st.st_mtime_ns


def test_identity_covers_the_data_file_that_core_dataset_names(dataset):
    d, _ = dataset
    meta, data = d / "tone.sigmf-meta", d / "capture.bin"
    ident = names.recording_identity(meta)
    size, mtime = stat_of(meta)
    data_size, data_mtime = stat_of(data)
    assert ident == {
        "path": str(meta),
        "size": size,
        "mtime_ns": mtime,
        "data_size": data_size,
        "data_mtime_ns": data_mtime,
    }
    assert names.recording_identity(d / "tone") == ident == checkpoint.identity(str(meta))
    assert json.loads(json.dumps(ident)) == ident  # as a checkpoint header carries it
    # A checkpoint of the recording is refused once its samples changed, metadata untouched.
    saved = checkpoint.Checkpoint("psd", {}, ident, 0)
    with open(data, "r+b") as f:
        f.seek(100)
        f.write(b"\xff\xff")
    os.utime(data, ns=(data_mtime + 10**9, data_mtime + 10**9))
    with pytest.raises(checkpoint.CheckpointError, match="data_mtime_ns differs"):
        checkpoint.check_belongs(saved, "ckpt", "psd", {}, checkpoint.identity(str(meta)))


def test_identity_of_files_that_have_no_separate_data_file(sigmf_ci16, tmp_path):
    base, raw, meta = sigmf_ci16
    raw.tofile(tmp_path / "cap.cs16")
    meta.tofile(str(tmp_path / "arch.sigmf"))
    for path in (tmp_path / "cap.cs16", tmp_path / "arch.sigmf", tmp_path / "tone.sigmf-data"):
        size, mtime = stat_of(path)
        assert names.recording_identity(path) == {"path": str(path), "size": size, "mtime_ns": mtime}
    pair = names.recording_identity(base)
    assert (pair["path"], pair["data_size"]) == (str(base) + ".sigmf-meta", raw.nbytes)
    with pytest.raises(FileNotFoundError):
        names.recording_identity(tmp_path / "none.cs16")


@pytest.mark.parametrize("outside", ["../capture.bin", "sub/capture.bin", "/tmp/capture.bin", "..", "sub\\capture.bin"])
def test_core_dataset_outside_the_metadata_folder_is_refused(dataset, tmp_path_factory, outside):
    d, _ = dataset
    with open(d / "tone.sigmf-meta") as f:
        doc = json.load(f)
    doc["global"]["core:dataset"] = outside
    with open(d / "tone.sigmf-meta", "w") as f:
        json.dump(doc, f)
    (d.parent / "capture.bin").write_bytes((d / "capture.bin").read_bytes())  # there, to be read if allowed
    meta = d / "tone.sigmf-meta"
    copy = tmp_path_factory.mktemp("copy")
    for call in (
        lambda: io.open(d / "tone"),
        lambda: io.annotate(d / "tone", [{"core:sample_start": 1}], out=copy / "copy"),
        lambda: names.recording_identity(d / "tone.sigmf-meta"),
    ):
        with pytest.raises(io.RecordingError) as caught:
            call()
        message = str(caught.value)  # kvaro's words, or the schema's where its pattern catches the name
        assert message.startswith(f"{meta}: ") and "core:dataset" in message and "\n" not in message
    assert os.listdir(copy) == []


@pytest.mark.parametrize(
    "name, expected",
    [
        ("g001_433.92M_1024k.cu8", ("rtl_433", 1.024e6, 433.92e6, None, None)),
        ("g012_868.3M_250k.cs16", ("rtl_433", 250e3, 868.3e6, None, None)),
        ("gqrx_20240501_123456_433920000_2400000_fc.raw", ("gqrx", 2.4e6, 433.92e6, "cf32_le", None)),
        ("SDRSharp_20240501_123456Z_433920000Hz_IQ.wav", ("SDR#", None, 433.92e6, None, "2024-05-01T12:34:56Z")),
        ("HDSDR_20240501_123456Z_433920kHz_RF.wav", ("HDSDR", None, 433.92e6, None, "2024-05-01T12:34:56Z")),
        ("baseband_433920000Hz_12-34-56_01-05-2024.wav", ("SDR++", None, 433.92e6, None, None)),
        ("SDRuno_20240501_123456_433920kHz.wav", ("SDRuno", None, 433.92e6, None, None)),
        ("capture.cu8", (None, None, None, None, None)),
        ("tone.wav", (None, None, None, None, None)),
        ("both_433MHz_868MHz.wav", (None, None, None, None, None)),  # which one would it be?
        ("g001_433.92M_1024k.txt", (None, None, None, None, None)),
    ],
)
def test_values_that_recording_programs_write_into_names(name, expected):
    v = names.name_values(f"/some/dir/{name}")
    assert (v.pattern, v.rate, v.center, v.format, v.start_time) == expected


def test_a_recording_takes_what_its_name_says_and_says_so(tmp_path):
    from kvaro.cli import main

    cu8 = tmp_path / "g001_433.92M_1024k.cu8"
    cu8.write_bytes(bytes(range(256)) * 4)
    with io.open(cu8) as rec:
        assert (rec.rate, rec.center, rec.notes) == (1.024e6, 433.92e6, [])
        assert rec.sources == {"rate_hz": "file name (rtl_433)", "center_hz": "file name (rtl_433)"}
    with io.open(cu8, rate=2.048e6) as rec:  # a given value wins, and the note says what it replaced
        assert (rec.rate, rec.sources) == (2.048e6, {"center_hz": "file name (rtl_433)"})
        assert rec.notes == ["rate=2.048e+06 given replaces 1.024e+06 Hz of the file name (rtl_433)"]
    gqrx = tmp_path / "gqrx_20240501_123456_100000000_48000_fc.raw"
    gqrx.write_bytes(np.arange(8, dtype="<f4").tobytes())
    out = stdio.StringIO()
    assert main(["info", str(gqrx), "--json", "-"], stdout=out) == 0
    rec = json.loads(out.getvalue())["recording"]
    assert (rec["format"], rec["rate_hz"], rec["center_hz"], rec["num_samples"]) == ("cf32_le", 48e3, 100e6, 4)
    assert rec["sources"] == {
        "format": "file name (gqrx)",
        "rate_hz": "file name (gqrx)",
        "center_hz": "file name (gqrx)",
    }
