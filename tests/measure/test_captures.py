"""Measurements per capture: each capture of a recording at three centre frequencies measured on
its own, each peak at its absolute frequency (numpy's transform of the samples the test wrote as
the oracle), detections and rows at samples and times from the recording's first sample, and one
resumable pass (CaptureRouter) agreeing with capture-by-capture reads."""

import numpy as np
import pytest
from captures_file import CENTERS, COUNTS, OFFSETS, RATE, write_captures

from kvaro import io, measure
from kvaro.measure._captures import CaptureRouter

pytest.importorskip("sigmf")
STARTS = np.concatenate([[0], np.cumsum(COUNTS)]).tolist()


@pytest.fixture
def recording(tmp_path, rng):
    base, samples = write_captures(tmp_path, rng=rng)
    with io.open(base) as rec:
        yield rec, samples


def numpy_peak_hz(x, centre, nfft=1024):
    """The strongest bin of the mean periodogram of whole frames, in absolute Hz."""
    frames = x[: x.size // nfft * nfft].reshape(-1, nfft)
    power = np.mean(np.abs(np.fft.fftshift(np.fft.fft(frames, axis=1), axes=1)) ** 2, axis=0)
    return centre + (np.argmax(power) - nfft // 2) * RATE / nfft


@pytest.mark.parametrize("workers", [1, 3])
def test_each_capture_s_spectrum_peaks_at_its_absolute_frequency(recording, workers):
    rec, samples = recording
    per = measure.by_capture(measure.spectrum, rec, nfft=1024, workers=workers)
    assert [c.capture.index for c in per.captures] == [0, 1, 2]
    for k, c in enumerate(per.captures):
        sp = c.result
        assert sp.center == CENTERS[k] and sp.freqs[512] == CENTERS[k]
        peak = sp.summary(peaks=1).peaks[0]["freq_hz"]
        assert peak == pytest.approx(numpy_peak_hz(samples[k], CENTERS[k]), abs=1.0)
        assert peak == pytest.approx(CENTERS[k] + OFFSETS[k], abs=1.0)
        assert sp.frames == (COUNTS[k] - 1024) // 512 + 1  # no frame reaches into a neighbour
    d = per.to_dict(peaks=1)["captures"][1]
    assert (d["capture"], d["sample_start"], d["sample_count"], d["center_hz"]) == (1, STARTS[1], COUNTS[1], CENTERS[1])
    assert d["freq_hz"][512] == CENTERS[1]


def test_one_pass_through_the_router_gives_each_capture_s_own_measurement(recording):
    rec, _ = recording
    alone = measure.by_capture(measure.spectrum, rec, nfft=512)
    router = CaptureRouter(rec.segments, lambda c: measure.SpectrumAccumulator(512, rate=rec.rate, center=c.center))
    for _, x in rec.chunks(3000):
        router.push(x)
    for a, b in zip(alone.captures, router.result().captures, strict=True):
        assert a.capture == b.capture
        assert np.array_equal(a.result.dbfs, b.result.dbfs) and np.array_equal(a.result.freqs, b.result.freqs)


def test_a_resumed_router_continues_as_one_pass(recording):
    rec, _ = recording

    def router():
        return CaptureRouter(rec.segments, lambda c: measure.SpectrogramAccumulator(256, rate=rec.rate))

    whole, first = router(), router()
    chunks = [x.copy() for _, x in rec.chunks(7000)]
    for x in chunks:
        whole.push(x)
    for x in chunks[:3]:  # stops inside capture 1
        first.push(x)
    again = router()
    again.set_state(first.get_state())
    for x in chunks[3:]:
        again.push(x)
    for a, b in zip(whole.result().captures, again.result().captures, strict=True):
        assert np.array_equal(a.result.db, b.result.db) and np.array_equal(a.result.times, b.result.times)
    other = CaptureRouter(rec.segments[:2], lambda c: measure.SpectrogramAccumulator(256, rate=rec.rate))
    with pytest.raises(ValueError, match="state"):
        other.set_state(first.get_state())


def test_times_and_samples_count_from_the_recording_s_first_sample(tmp_path, rng):
    ref = np.exp(2j * np.pi * rng.random(256)).astype(np.complex64)
    base, samples = write_captures(tmp_path, rng=rng)
    # A burst inside capture 1, and one across the retune from capture 1 to 2 (not a burst of either).
    data = np.fromfile(base + ".sigmf-data", np.uint8)
    at, across = 3000, COUNTS[1] - 128
    header = 16
    for where, part in ((at, ref), (across, ref[:128])):
        byte = STARTS[1] * 8 + header + where * 8
        data[byte : byte + part.size * 8] = np.frombuffer(part.astype("<c8").tobytes(), np.uint8)
    byte = STARTS[2] * 8 + 2 * header
    data[byte : byte + 128 * 8] = np.frombuffer(ref[128:].astype("<c8").tobytes(), np.uint8)
    data.tofile(base + ".sigmf-data")
    with io.open(base) as rec:
        per = measure.by_capture(measure.detect, rec, ref, 8.0)
        as_one = [d.sample for d in measure.detect(rec.read(), ref, 8.0).detections]
        grams = measure.by_capture(measure.spectrogram, rec, nfft=256, capture=2)
    assert as_one == [STARTS[1] + at, STARTS[2] - 128]  # read as one stream, the retune makes a burst
    found = [[d.sample for d in c.result.detections] for c in per.captures]
    assert found == [[], [STARTS[1] + at], []]
    assert per.captures[1].result.detections[0].time == (STARTS[1] + at) / RATE
    (g,) = grams.captures
    assert g.result.times[0] == pytest.approx((STARTS[2] + 128) / RATE)  # the first row's centre


def test_a_capture_the_recording_lacks_is_refused_saying_how_many_it_has(recording):
    rec, _ = recording
    for k in (3, -1):
        with pytest.raises(io.RecordingError, match=rf"no capture {k}: the recording has 3 captures \(0 to 2\)"):
            measure.by_capture(measure.spectrum, rec, capture=k)
    with pytest.raises(TypeError, match="by_capture measures a kvaro.io.Recording"):
        measure.by_capture(measure.spectrum, np.zeros(10, np.complex64))


@pytest.mark.parametrize("what", ["spectrum", "spectrogram", "detect"])
def test_a_recording_of_several_centres_is_not_measured_as_one_stream(recording, what):
    rec, _ = recording
    args = (np.ones(16, np.complex64), 8.0) if what == "detect" else ()
    with pytest.raises(io.RecordingError, match=rf"captures lie at different centre.*by_capture\(kvaro.measure.{what}"):
        getattr(measure, what)(rec, *args)
    # Nor in parts on a cluster: refused before any worker starts, by path or open recording.
    parallel = pytest.importorskip("kvaro.parallel")
    for given in (rec, rec.path):
        with pytest.raises(io.RecordingError, match=rf"captures lie at different centre.*kvaro.measure.{what}"):
            getattr(parallel, what)(given, *args, scheduler="tcp://127.0.0.1:1")
