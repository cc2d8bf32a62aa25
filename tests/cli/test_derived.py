"""Recordings the kvaro command writes from a recording keep its metadata, as the sigmf library
reads them back: the AGC's output, annotated copies of raw, WAV and SigMF input, and `kvaro
convert`."""

import pytest
from foreign import ANNOTATIONS, CAPTURES, GLOBAL, foreign_recording, kept_globals, strictly_valid

import kvaro

from .conftest import run_json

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
