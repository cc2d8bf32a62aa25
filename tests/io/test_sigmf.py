"""kvaro.io.sigmf: recordings the sigmf library wrote read back (pairs, archives, compressed), and
recordings kvaro writes and annotates read back by the sigmf library."""

import gzip
import json
import os
import shutil

import numpy as np
import pytest
from conftest import CENTER, INTEGER_FORMATS, RATE, TONE, edit_meta, same_bits

io = pytest.importorskip("kvaro.io")
sigmf = pytest.importorskip("sigmf")


def peak_offset_hz(samples, rate):
    spectrum = np.fft.fftshift(np.abs(np.fft.fft(samples)))
    return (np.argmax(spectrum) - samples.size // 2) * rate / samples.size


@pytest.mark.parametrize("name", ["tone", "tone.sigmf-meta", "tone.sigmf-data"])
def test_sigmf_recording_written_by_the_sigmf_library_reads_back(sigmf_ci16, name):
    base, raw, meta = sigmf_ci16
    with io.open(base.with_name(name)) as rec:
        assert (rec.format, rec.rate, rec.center, rec.num_samples) == ("ci16_le", RATE, CENTER, 4800)
        assert rec.name == "tone" and rec.duration == pytest.approx(0.1)
        assert rec.annotations[0]["core:label"] == "burst" and rec.annotations[0]["core:sample_start"] == 1000
        assert rec.captures[0]["core:frequency"] == CENTER
        samples = rec.read()
    assert same_bits(samples, INTEGER_FORMATS["ci16_le"][1](raw))
    assert peak_offset_hz(samples, RATE) == TONE
    np.testing.assert_allclose(samples, meta.read_samples(), atol=1e-4)


def test_verify_checks_the_data_against_its_hash(sigmf_ci16, tmp_path):
    base, _, meta = sigmf_ci16
    meta.tofile(str(tmp_path / "arch.sigmf"))
    io.open(base, verify=True).close()
    io.open(tmp_path / "arch.sigmf", verify=True).close()
    data = np.fromfile(f"{base}.sigmf-data", np.int16)
    archive = bytearray((tmp_path / "arch.sigmf").read_bytes())
    archive[archive.index(data[:8].tobytes()) + 3] ^= 1
    data[7] += 1
    data.tofile(f"{base}.sigmf-data")
    (tmp_path / "arch.sigmf").write_bytes(archive)
    for path in (base, tmp_path / "arch.sigmf"):
        io.open(path).close()  # not checked unless asked
        with pytest.raises(io.RecordingError, match="does not match core:sha512"):
            io.open(path, verify=True)


def test_sigmf_archives_read_in_place_and_compressed(sigmf_ci16, tmp_path):
    base, raw, meta = sigmf_ci16
    expected = INTEGER_FORMATS["ci16_le"][1](raw)
    meta.tofile(str(tmp_path / "arch.sigmf"))
    with gzip.open(tmp_path / "arch.sigmf.gz", "wb") as gz, open(tmp_path / "arch.sigmf", "rb") as src:
        shutil.copyfileobj(src, gz)
    meta.tofile(str(tmp_path / "arch.sigmf.zip"))
    for name in ["arch.sigmf", "arch.sigmf.gz", "arch.sigmf.zip"]:
        with io.open(tmp_path / name) as rec:
            assert (rec.format, rec.rate, rec.center, rec.name) == ("ci16_le", RATE, CENTER, "arch")
            assert same_bits(rec.read(), expected)
            data_path = rec._data_path
        assert os.path.exists(data_path) == (name == "arch.sigmf")  # the unpacked copy is gone


def test_written_sigmf_reads_back_in_the_sigmf_library(tmp_path, rng):
    x = ((rng.standard_normal(1000) + 1j * rng.standard_normal(1000)) * 0.2).astype(np.complex64)
    notes = [{"core:sample_start": 10, "core:sample_count": 5, "core:label": "a"}]
    meta_path = io.write_sigmf(
        tmp_path / "out.sigmf-meta", x, rate=1e6, center=915e6, annotations=notes, description="test"
    )
    assert meta_path == str(tmp_path / "out.sigmf-meta")
    back = sigmf.fromfile(meta_path)
    back.validate()
    assert np.array_equal(back.read_samples(), x)
    assert back.get_global_info()["core:sample_rate"] == 1e6
    assert back.get_captures()[0]["core:frequency"] == 915e6
    assert back.get_annotations()[0]["core:label"] == "a"
    io.open(meta_path, verify=True).close()  # the hash written matches the data
    # Written like any new file (the umask decides), not private as a temporary file is.
    mask = os.umask(0o022)
    os.umask(mask)
    for written in (meta_path, tmp_path / "out.sigmf-data"):
        assert os.stat(written).st_mode & 0o777 == 0o666 & ~mask
    # ci16_le stores round(x * 32768): the stored codes read back within half a step.
    io.write_sigmf(tmp_path / "q", [x[:500], x[500:]], rate=1e6, datatype="ci16_le")
    with io.open(tmp_path / "q") as rec:
        assert rec.format == "ci16_le" and rec.center is None
        assert np.max(np.abs(rec.read() - x)) <= 0.5 / 32768 * np.sqrt(2)
    codes = np.fromfile(tmp_path / "q.sigmf-data", np.int16)
    assert np.array_equal(codes, np.round(x.view(np.float32).astype(np.float64) * 32768))


def test_write_sigmf_refuses_and_leaves_nothing(tmp_path):
    def failing():
        yield np.zeros(10, np.complex64)
        raise RuntimeError("source failed")

    cases = [
        (np.ones(4), "cf32_le", io.RecordingError, "complex"),
        (np.full(4, 1.5 + 0j), "ci16_le", io.RecordingError, "full scale"),
        (np.ones((2, 2), np.complex64), "cf32_le", io.RecordingError, "1-D"),
        (failing(), "cf32_le", RuntimeError, "source failed"),
    ]
    for samples, datatype, exc, text in cases:
        with pytest.raises(exc, match=text):
            io.write_sigmf(tmp_path / "bad", samples, rate=1e6, datatype=datatype)
        assert os.listdir(tmp_path) == []
    with pytest.raises(io.RecordingError, match="core:sample_start"):
        io.write_sigmf(tmp_path / "bad", np.zeros(4, np.complex64), 1e6, annotations=[{"core:label": "x"}])
    with pytest.raises(io.RecordingError, match="rate"):
        io.write_sigmf(tmp_path / "bad", np.zeros(4, np.complex64), rate=0)
    assert os.listdir(tmp_path) == []


def test_annotate_in_place_and_into_a_copy(sigmf_ci16, tmp_path):
    base, raw, _ = sigmf_ci16
    copy = io.annotate(base, [{"core:sample_start": 3000, "core:label": "later"}], out=tmp_path / "copy")
    with io.open(copy) as rec:
        assert [a["core:label"] for a in rec.annotations] == ["burst", "later"]
        assert same_bits(rec.read(), INTEGER_FORMATS["ci16_le"][1](raw))
    with io.open(base) as rec:
        assert len(rec.annotations) == 1
    io.annotate(str(base) + ".sigmf-data", [{"core:sample_start": 5, "core:comment": "first"}])
    sigmf.fromfile(str(base)).validate()
    with io.open(base) as rec:
        assert rec.annotations[0]["core:comment"] == "first" and len(rec.annotations) == 2


def test_annotate_refuses_what_has_no_metadata_to_annotate(sigmf_ci16, tmp_path):
    base, raw, meta = sigmf_ci16
    raw.tofile(tmp_path / "cap.cs16")
    meta.tofile(str(tmp_path / "arch.sigmf"))
    note = [{"core:sample_start": 0}]
    for path, text in [
        (tmp_path / "cap.cs16", "not a SigMF recording"),
        (tmp_path / "arch.sigmf", "not archives"),
        (tmp_path / "none", "none.sigmf-meta"),
    ]:
        with pytest.raises((io.RecordingError, FileNotFoundError), match=text):
            io.annotate(path, note)


def nested(levels):
    return "[" * levels + "]" * levels


@pytest.mark.parametrize(
    "edit, words",
    [
        (lambda m: m["global"].update({"core:sample_rate": float("nan")}), "global/core:sample_rate is nan"),
        (lambda m: m["global"].update({"core:sample_rate": float("inf")}), "global/core:sample_rate is inf"),
        (lambda m: m["global"].update({"core:sample_rate": 0}), "(at global/core:sample_rate): 0 is less than"),
        (lambda m: m["captures"][0].update({"core:frequency": float("nan")}), "captures/0/core:frequency is nan"),
        (
            lambda m: m["annotations"][0].update({"core:freq_upper_edge": float("-inf")}),
            "annotations/0/core:freq_upper_edge is -inf",
        ),
        (lambda m: m["global"].update({"x:deep": json.loads(nested(40))}), "nested deeper than 32 levels"),
        # Text that Python's own reader gives up on: a RecursionError inside the json module.
        ('{"global": {"x:deep": ' + nested(100_000) + "}}", "nested deeper than 32 levels"),
        ("{nope", "not a SigMF metadata file (bad JSON: Expecting property name"),
    ],
    ids=["NaN rate", "infinite rate", "rate 0", "NaN frequency", "infinite edge", "deep", "very deep", "bad JSON"],
)
def test_metadata_that_would_mislead_or_break_the_reader_is_refused_naming_file_and_field(sigmf_ci16, edit, words):
    base = sigmf_ci16[0]
    meta_path = f"{base}.sigmf-meta"
    if isinstance(edit, str):
        with open(meta_path, "w") as f:
            f.write(edit)
    else:
        edit_meta(base, edit)  # json writes NaN and Infinity as Python reads them back
    with pytest.raises(io.RecordingError) as caught:
        io.open(base)
    message = str(caught.value)
    assert message.startswith(f"{meta_path}: ") and words in message and "\n" not in message


def test_kvaro_writes_no_metadata_it_would_refuse_to_read(sigmf_ci16, tmp_path):
    base = sigmf_ci16[0]
    before = open(f"{base}.sigmf-meta").read()
    odd = [{"core:sample_start": 10, "core:freq_lower_edge": np.float32("nan")}]
    for write in (
        lambda: io.write_sigmf(tmp_path / "w", np.zeros(16, np.complex64), 1e6, annotations=odd),
        lambda: io.annotate(base, odd),
    ):
        with pytest.raises(io.RecordingError, match="annotation at 10: core:freq_lower_edge is nan") as caught:
            write()
        assert caught.value.argument == "annotations"
    assert sorted(os.listdir(tmp_path)) == ["tone.sigmf-data", "tone.sigmf-meta"]
    assert open(f"{base}.sigmf-meta").read() == before
