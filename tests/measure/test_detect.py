"""kvaro.measure.detect: every burst found once at its exact sample whatever its offset against
the frames, at the stream's edges, with dwell, for any chunking, after a resume and in parts."""

import numpy as np
import pytest
from conftest import random_chunks

from kvaro import measure

RATE = 2.0e6
CENTER = 915.0e6

# -- detection ---------------------------------------------------------------------------------

REF_LEN = 100


@pytest.fixture
def reference(rng):
    return np.exp(2j * np.pi * rng.random(REF_LEN)).astype(np.complex64)


def bursts_at(rng, reference, starts, n, amp=1.0, noise=0.3):
    x = (noise * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    for s in starts:
        x[s : s + reference.shape[0]] += amp * reference
    return x


def offset_classes(frame, hop, length):
    """Offsets of a burst start from a frame start: both ends of the kept lags, the middle, and
    the places where the burst straddles the frame's end (the next frame's start)."""
    return sorted(
        {
            0,
            1,
            hop // 2,
            hop - 2,
            hop - 1,
            frame - length,
            frame - length + 1,
            frame - 2 * length // 3,
            frame - 1,
            hop + 1,
        }
    )


def test_every_burst_is_found_once_at_its_sample_whatever_its_offset(rng, reference):
    acc = measure.DetectAccumulator(reference, 6.0)
    frame, hop = acc.frame, acc.hop
    starts = []
    for k, offset in enumerate(offset_classes(frame, hop, REF_LEN)):
        starts.append(3 * k * frame + frame + offset)  # well apart, each at its offset from a frame start
    x = bursts_at(rng, reference, starts, starts[-1] + 2 * frame)
    for source in (x, random_chunks(rng, x, 40)):
        got = measure.detect(source, reference, 6.0)
        assert [d.sample for d in got.detections] == starts
    d = got.detections[0]
    assert d.time == d.sample / 1.0 and d.stat == pytest.approx(d.peak / d.noise, rel=1e-6)


def test_detection_at_the_edges_of_the_stream(rng, reference):
    n = 3000
    x = bursts_at(rng, reference, [0, n - REF_LEN], n)
    assert [d.sample for d in measure.detect(x, reference, 6.0, rate=RATE).detections] == [0, n - REF_LEN]
    cut = x[: n - 1]  # the last burst no longer lies wholly inside the data
    assert [d.sample for d in measure.detect(cut, reference, 6.0).detections] == [0]


def test_noise_alone_gives_no_detection(rng, reference):
    x = bursts_at(rng, reference, [], 200_000, noise=1.0)
    result = measure.detect(x, reference, 6.0)
    assert result.detections == []
    assert result.frame_stat.shape == result.frame_starts.shape and result.frame_stat.max() < 6.0


def test_dwell_integrates_repetitions_of_the_reference(rng, reference):
    period = 150
    starts = [1234, 9000]
    x = (0.9 * (rng.standard_normal(20_000) + 1j * rng.standard_normal(20_000))).astype(np.complex64)
    for s in starts:
        for rep in range(4):
            x[s + rep * period : s + rep * period + REF_LEN] += 0.5 * reference
    once = measure.detect(x, reference, 7.0)
    four = measure.detect(x, reference, 7.0, dwell=4, period=period)
    assert [d.sample for d in four.detections] == starts
    assert min(d.stat for d in four.detections) > max([d.stat for d in once.detections], default=0.0)


def test_detection_is_the_same_for_any_chunking_and_after_a_resume(rng, reference):
    starts = sorted(rng.choice(np.arange(0, 60_000, 2 * REF_LEN), 40, replace=False).tolist())
    x = bursts_at(rng, reference, starts, 60_000 + REF_LEN)
    whole = measure.detect(x, reference, 6.0)
    assert [d.sample for d in whole.detections] == starts
    chunked = measure.detect(random_chunks(rng, x, 60), reference, 6.0)
    assert chunked.to_dict() == whole.to_dict()
    first = measure.DetectAccumulator(reference, 6.0)
    for chunk in random_chunks(rng, x[:23_456], 7):
        first.push(chunk)
    resumed = measure.DetectAccumulator(reference, 6.0)
    resumed.set_state(first.get_state())
    resumed.push(x[23_456:])
    assert resumed.result().to_dict() == whole.to_dict()


@pytest.mark.threads
def test_detections_in_parts_are_those_of_one_pass_at_every_part_edge(rng):
    # A constant reference correlates as a wide triangle, so the lags of a burst that pass the
    # threshold run across the edge of the parts it straddles; one burst sits on every edge.
    # The parts here run on threads, as kvaro.parallel runs the same parts on Dask.
    from kvaro.measure import _parts
    from kvaro.measure.detect import DetectJob

    ref = np.ones(200, np.complex64)
    n, frame, workers = 400_000, 1024, 6
    job = DetectJob(dict(reference=ref, threshold=4.0, frame=frame), n)
    edges = [start for start, _ in job.spans(workers)[1:]]  # one part per thread
    starts = [e - 20 for e in edges] + [n - 900]  # and one in the frame that ends with the data
    x = bursts_at(rng, ref, starts, n, amp=1.0, noise=0.05)
    one = measure.detect(x, ref, 4.0, frame=frame)
    # Once each; the sample of the largest statistic may lie a little after the start, where a
    # frame holding less of the triangle has a lower noise estimate.
    assert len(one.detections) == len(starts)
    assert all(0 <= d.sample - s < 200 for d, s in zip(one.detections, starts, strict=False))
    got = _parts.in_threads(job, x, workers, False, "detect")
    assert got.detections == one.detections
    np.testing.assert_array_equal(got.frame_starts, one.frame_starts)
    np.testing.assert_array_equal(got.frame_stat, one.frame_stat)
    assert got.samples_seen == n


@pytest.mark.parametrize("noise", ["mean", "max"])
def test_frame_statistics_are_those_of_numpy_correlations(rng, reference, noise):
    # Each frame's largest peak/noise over its kept lags, from an FFT correlation in float64;
    # a stretch of zeros has no noise, so its frames read 0 and find nothing.
    x = bursts_at(rng, reference, [5000, 12_345], 30_000)
    x[16_000:28_000] = 0
    got = measure.detect(x, reference, 6.0, noise=noise)
    frame, hop = got.frame, got.hop
    padded = np.zeros(frame, np.complex128)
    padded[:REF_LEN] = reference
    ref_fft = np.conj(np.fft.fft(padded))
    want = []
    for s in got.frame_starts[:-1]:  # the last is the zero-padded frame that ends with the data
        mag = np.abs(np.fft.ifft(np.fft.fft(x[s : s + frame].astype(np.complex128)) * ref_fft))
        level = mag.mean() if noise == "mean" else mag.max()
        want.append(mag[:hop].max() / level if level > 0 else 0.0)
    np.testing.assert_allclose(got.frame_stat[:-1], want, rtol=1e-4)
    assert (got.frame_stat == 0).any()
    assert {5000, 12_345} <= {d.sample for d in got.detections} or noise == "max"  # max: every stat <= 1


@pytest.mark.parametrize("workers", [3, 0])
def test_detection_on_threads_is_that_of_one_pass(rng, reference, tmp_path, workers):
    io = pytest.importorskip("kvaro.io")
    starts = sorted(rng.choice(np.arange(0, 80_000, 3 * REF_LEN), 30, replace=False).tolist())
    x = bursts_at(rng, reference, starts, 80_000 + REF_LEN)
    io.write_sigmf(str(tmp_path / "rec"), x, RATE)
    one = measure.detect(x, reference, 6.0, rate=RATE)
    assert [d.sample for d in one.detections] == starts
    with io.open(str(tmp_path / "rec")) as rec:
        for source in (rec, x, random_chunks(rng, x)):
            split = measure.detect(source, reference, 6.0, rate=RATE, workers=workers)
            assert split.detections == one.detections and split.samples_seen == one.samples_seen
            np.testing.assert_array_equal(split.frame_starts, one.frame_starts)
            np.testing.assert_array_equal(split.frame_stat, one.frame_stat)
