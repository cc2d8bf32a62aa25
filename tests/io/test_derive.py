"""kvaro.io.derive: a recording made from another keeps its metadata, re-based to the range taken;
the annotations kvaro writes carry what viewers need and replace only kvaro's own under a label."""

import tarfile
from fractions import Fraction

import numpy as np
import pytest
from conftest import edit_meta
from foreign import ANNOTATIONS, CAPTURES, GLOBAL, RATE, foreign_recording, kept_globals, strictly_valid

import kvaro

io = pytest.importorskip("kvaro.io")
derive = pytest.importorskip("kvaro.io.derive")
sigmf = pytest.importorskip("sigmf")

GENERATOR = f"kvaro {kvaro.__version__}"


def moved(stamp, samples):
    """numpy's datetime64 arithmetic, to the nanosecond: the oracle for a moved capture time."""
    ns = np.timedelta64(round(samples / RATE * 1e9), "ns")
    return np.datetime64(stamp.rstrip("Z"), "ns") + ns


@pytest.mark.parametrize("kind", ["pair", "archive"])
def test_a_range_keeps_the_metadata_re_based(tmp_path, kind):
    base, raw = foreign_recording(tmp_path)
    first, count = 1500, 2000
    out = tmp_path / ("cut.sigmf" if kind == "archive" else "cut")
    with io.open(base) as rec:
        w = derive.write_derived(out, rec, "convert: a test", first=first, count=count)
    handle = strictly_valid(w.path)
    assert (w.samples, w.first, w.dropped, w.cut, w.annotations) == (count, first, 3, 1, 3)
    assert kept_globals(handle) == {k: v for k, v in GLOBAL.items() if k != "core:description"}
    glob = handle.get_global_info()
    assert glob["core:datatype"] == "ci16_le" and glob["core:sample_rate"] == RATE
    assert {e["name"] for e in glob["core:extensions"]} == {"acme", "kvaro"}
    assert glob["core:description"] == "field capture; kvaro convert: a test"
    assert glob["kvaro:processing"] == [f"{GENERATOR} convert: a test"]
    assert glob["kvaro:derived_from"] == {"name": "field.sigmf-meta", "sample_start": first, "sample_count": count}
    # The capture in force at sample 1500 starts the cut, its time moved on by 500 samples; the
    # one at 3000 follows at 1500; the first, over before the range, is gone.
    caps = handle.get_captures()
    assert [(c["core:sample_start"], c["core:frequency"]) for c in caps] == [(0, 434.5e6), (1500, 868.3e6)]
    assert np.datetime64(caps[0]["core:datetime"].rstrip("Z"), "ns") == moved(CAPTURES[1][2], first - 1000)
    assert caps[1]["core:datetime"] == CAPTURES[2][2]
    notes = [(a["core:sample_start"], a.get("core:sample_count"), a["core:label"]) for a in handle.get_annotations()]
    assert notes == [(0, 100, "a2"), (500, None, "a3"), (1900, 50, "a4")]
    assert all(a["acme:snr_db"] == 12.0 for a in handle.get_annotations())
    if kind == "archive":
        with tarfile.open(out) as tar:
            data = next(m for m in tar.getmembers() if m.name.endswith(".sigmf-data"))
            stored = np.frombuffer(tar.extractfile(data).read(), np.int16)
    else:
        stored = np.fromfile(tmp_path / "cut.sigmf-data", np.int16)
    np.testing.assert_array_equal(stored, raw[2 * first : 2 * (first + count)])
    with io.open(w.path, verify=True) as back:  # kvaro reads it back, and its hash holds
        assert back.num_samples == count and back.center == 434.5e6


@pytest.mark.parametrize(
    "stamp, seconds, expected",
    [
        ("2026-03-01T12:00:00Z", Fraction(3, 2), "2026-03-01T12:00:01.5Z"),
        ("2026-03-01T12:00:00.250Z", Fraction(0), "2026-03-01T12:00:00.250Z"),
        ("2026-12-31T23:59:59.999999999Z", Fraction(1, 10**9), "2027-01-01T00:00:00.000000000Z"),
        ("2026-03-01T12:00:00.5+02:00", Fraction(1, 3), "2026-03-01T12:00:00.833333333+02:00"),
    ],
    ids=["whole seconds", "unmoved", "over the year", "offset kept"],
)
def test_a_capture_time_moves_to_the_nanosecond(stamp, seconds, expected):
    assert derive.later(stamp, seconds) == expected


def test_a_capture_time_that_cannot_be_moved_is_refused():
    with pytest.raises(io.RecordingError, match="cannot be moved"):
        derive.later("2026-W10-1", Fraction(1))


def test_annotations_kvaro_writes_carry_edges_and_generator_and_replace_only_its_own(tmp_path):
    base, _ = foreign_recording(tmp_path)
    # Another tool's annotation under the label kvaro uses: never replaced.
    theirs = {"core:sample_start": 10, "core:label": "det", "core:generator": "inspectrum"}
    edit_meta(base, lambda m: m["annotations"].insert(0, theirs))
    io.annotate(base, [{"core:sample_start": 100, "core:sample_count": 10, "core:label": "det", "kvaro:stat": 9.5}])
    handle = strictly_valid(f"{base}.sigmf-meta")
    mine = [a for a in handle.get_annotations() if a.get("core:generator") == GENERATOR]
    assert len(mine) == 1 and len(handle.get_annotations()) == len(ANNOTATIONS) + 2
    assert (mine[0]["core:freq_lower_edge"], mine[0]["core:freq_upper_edge"]) == (433.92e6 - 24e3, 433.92e6 + 24e3)
    assert mine[0]["kvaro:stat"] == 9.5
    assert {e["name"] for e in handle.get_global_info()["core:extensions"]} == {"acme", "kvaro"}

    def labelled(label):
        notes = strictly_valid(f"{base}.sigmf-meta").get_annotations()
        return [a for a in notes if a.get("core:label") == label and a.get("core:generator") != "inspectrum"]

    later = [{"core:sample_start": 3500, "core:label": "det"}, {"core:sample_start": 1200, "core:label": "det"}]
    io.annotate(base, later)  # replaces the first "det"
    assert [(a["core:sample_start"], a["core:freq_lower_edge"]) for a in labelled("det")] == [
        (1200, 434.5e6 - 24e3),
        (3500, 868.3e6 - 24e3),
    ]
    io.annotate(base, [{"core:sample_start": 50, "core:label": "det"}], append=True)
    assert [a["core:sample_start"] for a in labelled("det")] == [50, 1200, 3500]
    io.annotate(base, [], labels=["det"])  # nothing found this time: the label cleared
    assert labelled("det") == [] and [a["core:label"] for a in labelled("a1")] == ["a1"]
    assert strictly_valid(f"{base}.sigmf-meta").get_annotations()[0] == theirs
    assert len(strictly_valid(f"{base}.sigmf-meta").get_annotations()) == len(ANNOTATIONS) + 1


@pytest.mark.parametrize(
    "note, words",
    [
        ({"core:sample_start": 5, "core:label": "x" * 21}, "at most 20 characters"),
        ({"core:sample_start": 5, "core:freq_lower_edge": 1e6}, "are no band"),
        ({"core:sample_start": 5, "core:freq_lower_edge": 2e6, "core:freq_upper_edge": 1e6}, "are no band"),
        ({"core:sample_start": 5, "core:sample_count": 2.5}, "no whole number of samples"),
    ],
    ids=["long label", "one edge", "edges reversed", "fractional count"],
)
def test_annotations_viewers_could_not_draw_are_refused(tmp_path, note, words):
    base, _ = foreign_recording(tmp_path)
    before = open(f"{base}.sigmf-meta").read()
    with pytest.raises(io.RecordingError, match=words) as caught:
        io.annotate(base, [note])
    assert caught.value.argument == "annotations" and open(f"{base}.sigmf-meta").read() == before
