"""A recording measured in parts is the one whose length the measurement took, or the run fails.

A file replaced or rewritten after the length was taken and before (or while) the parts read it
fails the run with a RecordingError naming the file and what changed, on a real Dask cluster
(kvaro.parallel's spectrum, spectrogram, detect and campaigns) and on the threads of
kvaro.measure.spectrum(workers=); it never comes back with fewer frames or other samples.
"""

import os

import numpy as np
import pytest
from conftest import ReplacingClient, complex_noise

from kvaro import io, measure
from kvaro.errors import RecordingError

pytest.importorskip("distributed")
parallel = pytest.importorskip("kvaro.parallel")

RATE = 1e6
N = 400_000


def samples(seed, n=N):
    rng = np.random.default_rng(seed)
    return (complex_noise(rng, n, np.complex64) * np.float32(0.1)).astype(np.complex64)


def write_raw(path, x):
    x.tofile(path)
    return path


@pytest.fixture(params=["raw", "sigmf"])
def recording(request, tmp_path):
    """A recording and the file its samples are in (the data file of a SigMF pair)."""
    x = samples(1)
    if request.param == "raw":
        path = write_raw(str(tmp_path / "capture.cf32"), x)
        return path, path
    meta = io.write_sigmf(str(tmp_path / "capture"), x, RATE)
    return meta, str(tmp_path / "capture.sigmf-data")


def shorter(data):
    """Replaced by a shorter file of other samples (written beside it, renamed over it)."""
    write_raw(data + ".new", samples(2, N - 3 * 2**17))
    os.replace(data + ".new", data)


def rewritten(data):
    """Rewritten in place, as long, with other samples."""
    with open(data, "r+b") as f:
        f.write(samples(3).tobytes())


MEASUREMENTS = {
    "spectrum": lambda rec, **kw: parallel.spectrum(rec, nfft=1024, **kw),
    "spectrogram": lambda rec, **kw: parallel.spectrogram(rec, nfft=512, max_rows=64, **kw),
    "detect": lambda rec, **kw: parallel.detect(rec, samples(4, 64), 8.0, frame=1024, **kw),
}


@pytest.mark.parametrize("replace, words", [(shorter, "samples"), (rewritten, "mtime")])
@pytest.mark.parametrize("measurement", sorted(MEASUREMENTS))
def test_a_recording_replaced_before_the_parts_read_it_fails_the_run(
    dask_client, recording, measurement, replace, words
):
    path, data = recording
    client = ReplacingClient(dask_client, lambda: replace(data))
    with pytest.raises(RecordingError, match=f"{os.path.basename(path)}: the recording .*{words}"):
        MEASUREMENTS[measurement](path, rate=RATE, client=client, parts=6)


def test_an_open_recording_replaced_before_the_parts_read_it_fails_the_run(dask_client, recording):
    path, data = recording
    with io.open(path, rate=RATE) as rec:
        shorter(data)  # after the recording took its length, before the measurement starts
        with pytest.raises(RecordingError, match="has 6784 samples, 400000 when its measurement began"):
            parallel.spectrum(rec, nfft=1024, client=dask_client, parts=4)


def test_a_campaign_over_a_recording_replaced_before_its_task_runs_fails(dask_client, recording, tmp_path):
    path, data = recording
    other = write_raw(str(tmp_path / "other.cf32"), samples(5, 50_000))
    client = ReplacingClient(dask_client, lambda: rewritten(data))
    with pytest.raises(RecordingError, match="the recording changed since its measurement began"):
        parallel.campaign([other, path], "spectrum", rate=RATE, client=client, nfft=1024)


def test_parts_of_an_unchanged_recording_are_one_pass(dask_client, recording):
    path, _ = recording
    with io.open(path, rate=RATE) as rec:
        one = measure.spectrum(rec, nfft=1024)
    got = parallel.spectrum(path, nfft=1024, rate=RATE, client=ReplacingClient(dask_client, None), parts=6)
    assert (got.frames, got.samples_unused) == (one.frames, one.samples_unused)


class Writer:
    """A Recording that another program rewrites in place as soon as it is first read."""

    def __init__(self, rec, data):
        self.rec, self.data, self.written = rec, data, False
        self.path, self.rate, self.center, self.num_samples = rec.path, rec.rate, rec.center, rec.num_samples

    def chunks(self, size, start=0, stop=None, **kw):
        if not self.written:
            self.written = True
            rewritten(self.data)
        return self.rec.chunks(size, start, stop, **kw)


def test_threaded_parts_of_a_recording_rewritten_while_they_read_fail(recording):
    path, data = recording
    with (
        io.open(path, rate=RATE) as rec,
        pytest.raises(RecordingError, match="the recording changed since its measurement began"),
    ):
        measure.spectrum(Writer(rec, data), nfft=1024, workers=4)


class Short:
    """A recording whose chunks end before the length it gives."""

    path, rate, center, num_samples = "short.cf32", RATE, None, N

    def chunks(self, size, start=0, stop=None, **kw):
        x = samples(6, N - 5000)
        stop = min(x.shape[0], N if stop is None else stop)
        for i in range(start, stop, size):
            yield i, x[i : min(i + size, stop)]


def test_a_part_that_comes_back_short_fails_instead_of_dropping_frames():
    with pytest.raises(RecordingError, match="short.cf32: the recording ends at sample 395000"):
        measure.spectrum(Short(), nfft=1024, workers=3)
