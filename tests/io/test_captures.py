"""A recording's captures: each sample read from where its capture's bytes lie (header bytes
between captures skipped, trailing bytes left out), with the sigmf library's own reading of each
capture and the bytes the test wrote as oracles; every sample knows its capture."""

import json

import numpy as np
import pytest
from captures_file import CENTERS, COUNTS, DATETIMES, HEADERS, RATE, write_captures

io = pytest.importorskip("kvaro.io")
sigmf = pytest.importorskip("sigmf")

STARTS = np.concatenate([[0], np.cumsum(COUNTS)]).tolist()  # and the end


@pytest.fixture
def recording(tmp_path, rng):
    base, samples = write_captures(tmp_path, rng=rng)
    sigmf.fromfile(base + ".sigmf-meta").validate()
    return base, samples


def test_each_capture_reads_as_the_sigmf_library_reads_it_without_headers_or_trailer(recording):
    base, samples = recording
    theirs = sigmf.fromfile(base + ".sigmf-meta")
    with io.open(base) as rec:
        assert rec.num_samples == sum(COUNTS)  # no sample lost to a header, none made of the trailer
        x = rec.read()
    assert np.all(np.abs(x) < 1)  # a header read as samples would be 3.4e38
    for k in range(len(COUNTS)):
        part = x[STARTS[k] : STARTS[k + 1]]
        assert np.array_equal(part, theirs.read_samples_in_capture(k))
        assert np.array_equal(part, samples[k])


def test_captures_know_their_start_length_centre_and_time(recording):
    base, _ = recording
    with io.open(base) as rec:
        got = [c.to_dict() for c in rec.segments]
        assert [rec.capture_of(s).index for s in (0, STARTS[1] - 1, STARTS[1], STARTS[2], STARTS[3] - 1)] == [
            0,
            0,
            1,
            2,
            2,
        ]
        with pytest.raises(io.RecordingError, match=r"sample 36864 is not in the recording \(0 to 36863\)"):
            rec.capture_of(STARTS[3])
    assert got == [
        {
            "capture": k,
            "sample_start": STARTS[k],
            "sample_count": COUNTS[k],
            "start_s": STARTS[k] / RATE,
            "duration_s": COUNTS[k] / RATE,
            "center_hz": CENTERS[k],
            "datetime": DATETIMES[k],
            "header_bytes": HEADERS[k],
        }
        for k in range(len(COUNTS))
    ]


B1, B2 = STARTS[1], STARTS[2]


@pytest.mark.parametrize(
    "start, count",
    [
        (B1 - 5, 10),  # across the first header
        (B1, 3),  # from a capture's first sample
        (B1 - 1, 1),  # a capture's last sample
        (B1 - 7, B2 - B1 + 14),  # across both headers
        (B2 - 1, None),  # to the end: the trailer is not read
        (0, None),
    ],
)
def test_ranges_across_capture_boundaries_skip_the_headers(recording, start, count):
    base, samples = recording
    whole = np.concatenate(samples)
    with io.open(base) as rec:
        got = rec.read(start, count)
    assert np.array_equal(got, whole[start : None if count is None else start + count])


@pytest.mark.parametrize("reuse", [False, True])
@pytest.mark.parametrize(
    "size, overlap, start, stop", [(1000, 0, 0, None), (4093, 37, 5, None), (B1 + 3, 3, 2, B2 + 9)]
)
def test_chunks_across_capture_boundaries_are_the_samples_without_headers(recording, reuse, size, overlap, start, stop):
    base, samples = recording
    whole = np.concatenate(samples)
    end = whole.size if stop is None else stop
    with io.open(base) as rec:
        for first, chunk in rec.chunks(size, start, stop, overlap=overlap, reuse=reuse):
            assert np.array_equal(chunk, whole[first : first + chunk.size])
            assert first + chunk.size <= end
    assert first + chunk.size == end


def test_stored_bytes_of_a_range_across_a_header_leave_the_header_out(recording):
    base, samples = recording
    with io.open(base) as rec:
        got = rec._samples_bytes(B1 - 2, B1 + 2)
    assert got.tobytes() == np.concatenate([samples[0][-2:], samples[1][:2]]).astype("<c8").tobytes()


def test_one_capture_with_a_header_and_a_trailer(tmp_path):
    x = (np.arange(10) * (1 + 1j)).astype("<c8")
    (tmp_path / "one.sigmf-data").write_bytes(b"H" * 24 + x.tobytes() + b"T" * 8)
    meta = {
        "global": {"core:datatype": "cf32_le", "core:sample_rate": 1.0, "core:trailing_bytes": 8},
        "captures": [{"core:sample_start": 0, "core:header_bytes": 24}],
        "annotations": [],
    }
    (tmp_path / "one.sigmf-meta").write_text(json.dumps(meta))
    with io.open(tmp_path / "one") as rec:
        assert np.array_equal(rec.read(), x)
        assert [(c.sample_start, c.sample_count) for c in rec.segments] == [(0, 10)]


@pytest.mark.parametrize(
    "captures, words",
    [
        (
            [{"core:sample_start": 0}, {"core:sample_start": 100_000}],
            r"capture 1 starts at sample 100000, but the data holds only 36868 samples",
        ),
        (
            [{"core:sample_start": 0}, {"core:sample_start": 500}, {"core:sample_start": 500}],
            r"capture 2 starts at sample 500, not after capture 1 \(at 500\)",
        ),
    ],
)
def test_captures_the_data_cannot_hold_are_refused(tmp_path, captures, words):
    base, _ = write_captures(tmp_path, captures=captures)
    with pytest.raises(io.RecordingError, match=words):
        io.open(base)


def test_a_raw_file_is_one_capture_at_its_centre(tmp_path):
    (tmp_path / "x.cf32").write_bytes(np.zeros(64, "<c8").tobytes())
    with io.open(tmp_path / "x.cf32", rate=2e6, center=915e6) as rec:
        (c,) = rec.segments
        assert (c.sample_start, c.sample_count, c.center, c.datetime) == (0, 64, 915e6, None)
