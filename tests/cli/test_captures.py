"""The kvaro command on a recording of several captures: info lists them."""

import pytest
from captures_file import CENTERS, COUNTS, DATETIMES, RATE, write_captures

from .conftest import run, run_json

pytest.importorskip("sigmf")


@pytest.fixture
def captures(tmp_path, rng):
    base, _ = write_captures(tmp_path, rng=rng)
    return base


def test_info_lists_every_capture_in_the_report_and_the_json(captures):
    result = run_json(["info", captures])["result"]
    assert [(s["capture"], s["sample_count"], s["center_hz"], s["datetime"]) for s in result["segments"]] == list(
        zip(range(3), COUNTS, CENTERS, DATETIMES, strict=True)
    )
    assert [s["start_s"] for s in result["segments"]] == [0.0, COUNTS[0] / RATE, (COUNTS[0] + COUNTS[1]) / RATE]
    assert len(result["captures"]) == 3  # the SigMF dicts, as before
    rc, out, _ = run(["info", captures])
    assert rc == 0
    rows = [line.split() for line in out.splitlines() if line.startswith("       ")][1:]  # after the heading
    assert rows == [
        ["0", "0", "12,288", "0", "ms", "433.92", "MHz", "2026-05-01T10:00:00Z"],
        ["1", "12,288", "8,192", "12.288", "ms", "434.5", "MHz", "2026-05-01T10:00:00.012288Z"],
        ["2", "20,480", "16,384", "20.48", "ms", "868.3", "MHz", "-"],
    ]
