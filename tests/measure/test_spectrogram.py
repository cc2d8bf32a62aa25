"""kvaro.measure.spectrogram against numpy's transforms of the frames: rows, their bounded
number, chunking, resumption and the parts."""

import numpy as np
import pytest
from conftest import random_chunks, tone_in_noise, window_values

from kvaro import measure

RATE = 2.0e6
CENTER = 915.0e6

# -- spectrogram -------------------------------------------------------------------------------


def frame_powers(x, nfft, hop, window="hann"):
    w = window_values(window, nfft)
    frames = np.lib.stride_tricks.sliding_window_view(x.astype(np.complex128), nfft)[::hop]
    return np.abs(np.fft.fftshift(np.fft.fft(frames * w, axis=1), axes=1)) ** 2 / w.sum() ** 2


@pytest.mark.threads
@pytest.mark.parametrize("hop, max_rows", [(128, 1000), (128, 40), (300, 7), (256, 1)])
def test_spectrogram_rows_average_frames_and_stay_bounded(rng, hop, max_rows):
    n = 60_000
    chirp = np.exp(1j * np.pi * 0.8 * np.arange(n) ** 2 / n - 0.4j * np.pi * np.arange(n)).astype(np.complex64)
    x = chirp + tone_in_noise(rng, n, 0.0, amp=0.0, noise=0.05)
    s = measure.spectrogram(random_chunks(rng, x), nfft=256, hop=hop, max_rows=max_rows, rate=RATE, center=CENTER)
    p = frame_powers(x, 256, hop)
    assert s.frames.sum() == p.shape[0] and s.db.shape[0] <= max_rows
    assert s.frames_per_row == 1 or s.db.shape[0] >= max_rows // 2  # merged only when it had to
    f = s.frames_per_row
    expected = np.array([p[i : i + f].mean(axis=0) for i in range(0, p.shape[0], f)])
    # Single-precision transforms: compare in power, to a part in 1e6 of the strongest bin.
    np.testing.assert_allclose(10 ** (s.db / 10), expected, rtol=1e-3, atol=1e-6 * expected.max())
    assert s.times[0] == pytest.approx(((s.frames[0] - 1) * hop + 256) / 2 / RATE)
    np.testing.assert_array_equal(s.db, measure.spectrogram(x, nfft=256, hop=hop, max_rows=max_rows).db)
    first = measure.SpectrogramAccumulator(256, hop, max_rows=max_rows)
    first.push(x[:20_001])
    resumed = measure.SpectrogramAccumulator(256, hop, max_rows=max_rows)
    resumed.set_state(first.get_state())
    resumed.push(x[20_001:])
    np.testing.assert_array_equal(resumed.result().db, s.db)
    from kvaro.measure import _parts  # the parts kvaro.parallel.spectrogram cuts, here on threads
    from kvaro.measure.spectrogram import SpectrogramJob

    args = dict(nfft=256, hop=hop, max_rows=max_rows, rate=RATE, center=CENTER)
    split = _parts.in_threads(SpectrogramJob(args, n), x, 3, False, "spectrogram")
    assert split.frames_per_row == s.frames_per_row
    np.testing.assert_array_equal(split.frames, s.frames)
    np.testing.assert_array_equal(split.times, s.times)
    np.testing.assert_allclose(split.db, s.db, rtol=0, atol=1e-4)


@pytest.mark.parametrize("workers", [3, 0])
def test_spectrogram_on_threads_holds_the_rows_of_one_pass(rng, tmp_path, workers):
    io = pytest.importorskip("kvaro.io")
    x = tone_in_noise(rng, 150_000, 0.1, noise=0.05)
    io.write_sigmf(str(tmp_path / "rec"), x, RATE)
    one = measure.spectrogram(x, nfft=256, max_rows=40, rate=RATE)
    with io.open(str(tmp_path / "rec")) as rec:
        for source in (rec, x):
            split = measure.spectrogram(source, nfft=256, max_rows=40, rate=RATE, workers=workers)
            assert split.frames_per_row == one.frames_per_row and split.samples_seen == one.samples_seen
            np.testing.assert_array_equal(split.frames, one.frames)
            np.testing.assert_array_equal(split.times, one.times)
            np.testing.assert_allclose(split.db, one.db, rtol=0, atol=1e-4)  # rows summed in another order
    chunked = measure.spectrogram(random_chunks(rng, x), nfft=256, max_rows=40, rate=RATE, workers=workers)
    np.testing.assert_array_equal(chunked.db, one.db)  # an iterable: one pass
