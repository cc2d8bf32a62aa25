"""Recordings the kvaro command writes from a recording keep its metadata, as the sigmf library
reads them back: the AGC's output, annotated copies of raw, WAV and SigMF input, and `kvaro
convert`."""

import struct

import numpy as np
import pytest
from foreign import ANNOTATIONS, CAPTURES, GLOBAL, foreign_recording, kept_globals, strictly_valid

import kvaro

from .conftest import CENTER, RATE, run, run_json

pytest.importorskip("sigmf")
GENERATOR = f"kvaro {kvaro.__version__}"
KEPT = {k: v for k, v in GLOBAL.items() if k != "core:description"}


def notes_of(handle):
    return [(a["core:sample_start"], a.get("core:sample_count"), a["core:label"]) for a in handle.get_annotations()]


@pytest.mark.parametrize("how", ["command", "python"])
def test_agc_output_keeps_every_capture_annotation_and_field(tmp_path, how):
    base, _ = foreign_recording(tmp_path)
    out = tmp_path / "levelled"
    if how == "command":
        doc = run_json(["agc", f"{base}.sigmf-meta", "--out", out, "--target", "-10"])
        assert doc["outputs"] == [f"{out}.sigmf-meta"]
    else:
        from kvaro import io, measure

        with io.open(base) as rec:
            measure.agc(rec, out=str(out), ref_db=-10.0)
    handle = strictly_valid(f"{out}.sigmf-meta")
    assert kept_globals(handle) == KEPT
    caps = handle.get_captures()
    assert [(c["core:sample_start"], c["core:frequency"], c["core:datetime"]) for c in caps] == CAPTURES
    assert notes_of(handle) == ANNOTATIONS
    assert all(a["acme:snr_db"] == 12.0 for a in handle.get_annotations())
    glob = handle.get_global_info()
    assert glob["core:datatype"] == "cf32_le" and glob["core:description"].startswith("field capture; kvaro agc: ")
    assert len(glob["kvaro:processing"]) == 1 and glob["kvaro:processing"][0].startswith(f"{GENERATOR} agc: ")
    assert glob["kvaro:derived_from"] == {"name": "field.sigmf-meta", "sample_start": 0, "sample_count": 4800}
    assert handle.read_samples().shape == (4800,)


def test_agc_over_a_range_re_bases_captures_and_annotations(tmp_path):
    base, _ = foreign_recording(tmp_path)
    out = tmp_path / "cut"
    run_json(["agc", f"{base}.sigmf-meta", "--out", out, "--first", "1500", "--count", "2000"])
    handle = strictly_valid(f"{out}.sigmf-meta")
    assert kept_globals(handle) == KEPT and handle.read_samples().shape == (2000,)
    assert [(c["core:sample_start"], c["core:frequency"]) for c in handle.get_captures()] == [
        (0, 434.5e6),
        (1500, 868.3e6),
    ]
    assert notes_of(handle) == [(0, 100, "a2"), (500, None, "a3"), (1900, 50, "a4")]
    derived_from = handle.get_global_info()["kvaro:derived_from"]
    assert derived_from == {"name": "field.sigmf-meta", "sample_start": 1500, "sample_count": 2000}


def energy_inside(ref, rate, lo, hi):
    """The share of the reference's energy between lo and hi (Hz from the centre), by numpy."""
    n = 1 << 16
    spectrum = np.abs(np.fft.fft(ref.astype(np.complex128), n)) ** 2
    f = np.fft.fftfreq(n, 1 / rate)
    return spectrum[(f >= lo) & (f <= hi)].sum() / spectrum.sum()


@pytest.fixture
def foreign_input(clean, tmp_path, request):
    """The clean recording's samples as a raw .cf32 or a 2-channel float WAV (no metadata)."""
    meta, made = clean
    x = np.fromfile(meta.replace(".sigmf-meta", ".sigmf-data"), np.complex64)
    if request.param == "raw":
        path = tmp_path / "cap.cf32"
        x.tofile(path)
    else:
        path = tmp_path / "cap.wav"
        write_float_wav(path, x, RATE)
    return path, x, meta.replace(".sigmf-meta", ".ref.npy"), made


def write_float_wav(path, x, rate):
    """A WAVE_FORMAT_IEEE_FLOAT file with I left and Q right, byte by byte."""
    data = x.view(np.float32).astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 2, int(rate), int(rate) * 8, 8, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


@pytest.mark.parametrize("foreign_input", ["raw", "wav"], indirect=True)
def test_annotate_out_on_raw_and_wav_writes_a_pair_viewers_draw(foreign_input, tmp_path):
    path, x, ref, made = foreign_input
    out = tmp_path / "marked"
    argv = ["detect", path, "--ref", ref, "--annotate", "--out", out, "--center", CENTER]
    doc = run_json(argv + (["--rate", RATE] if path.suffix == ".cf32" else []))
    assert doc["outputs"] == [f"{out}.sigmf-meta"] and doc["result"]["annotated"]["annotations"] == len(
        made["result"]["bursts"]
    )
    handle = strictly_valid(f"{out}.sigmf-meta")
    np.testing.assert_array_equal(handle.read_samples().astype(np.complex64), x)
    notes = handle.get_annotations()
    assert [a["core:sample_start"] for a in notes] == [b["sample"] for b in made["result"]["bursts"]]
    reference = np.load(ref)
    for a in notes:
        assert a["core:generator"] == GENERATOR and a["core:label"] == "detection"
        assert a["kvaro:stat"] > a["kvaro:threshold"] and a["kvaro:peak"] > a["kvaro:noise"] > 0
        lo, hi = a["core:freq_lower_edge"] - CENTER, a["core:freq_upper_edge"] - CENTER
        assert -RATE / 2 <= lo < hi <= RATE / 2
        assert energy_inside(reference, RATE, lo, hi) >= 0.989  # 99 % of its energy, to a bin
        assert energy_inside(reference, RATE, lo + RATE / 1000, hi - RATE / 1000) < 0.99  # and no wider
    glob = handle.get_global_info()
    assert glob["kvaro:derived_from"]["name"] == path.name and glob["core:datatype"] == "cf32_le"
    again = run_json(["detect", f"{out}.sigmf-meta", "--ref", ref])["result"]["detections"]  # kvaro reads it
    assert [d["sample"] for d in again] == [a["core:sample_start"] for a in notes]


def test_annotating_again_replaces_kvaros_own_and_append_keeps_them(clean, tmp_path):
    meta, made = clean
    work = tmp_path / "rec"
    for ext in (".sigmf-meta", ".sigmf-data"):
        (tmp_path / f"rec{ext}").write_bytes(open(meta.replace(".sigmf-meta", ext), "rb").read())
    ref, bursts = meta.replace(".sigmf-meta", ".ref.npy"), len(made["result"]["bursts"])

    def labels():
        return [a["core:label"] for a in strictly_valid(f"{work}.sigmf-meta").get_annotations()]

    first = run_json(["detect", f"{work}.sigmf-meta", "--ref", ref, "--annotate"])["result"]["annotated"]
    second = run_json(["detect", f"{work}.sigmf-meta", "--ref", ref, "--annotate"])["result"]["annotated"]
    assert (first["annotations_replaced"], second["annotations_replaced"]) == (0, bursts)
    assert labels().count("detection") == bursts and labels().count("burst") == bursts  # synth's own kept
    run_json(["detect", f"{work}.sigmf-meta", "--ref", ref, "--annotate", "--append"])
    assert labels().count("detection") == 2 * bursts


@pytest.mark.parametrize(
    "extra, words",
    [
        (["--annotate"], "add --out NAME"),
        (["--append"], "--append goes with --annotate"),
        (["--annotate", "--out", "x", "--label", "y" * 21], "a label of 1 to 20 characters"),
    ],
    ids=["raw in place", "append alone", "long label"],
)
def test_annotation_options_that_cannot_work_are_refused_before_any_work(clean, tmp_path, extra, words):
    meta, _ = clean
    raw = tmp_path / "cap.cf32"
    raw.write_bytes(open(meta.replace(".sigmf-meta", ".sigmf-data"), "rb").read())
    rc, _, err = run(["detect", raw, "--rate", RATE, "--ref", meta.replace(".sigmf-meta", ".ref.npy"), *extra])
    assert rc == 2 and words in err and sorted(p.name for p in tmp_path.iterdir()) == ["cap.cf32"]
