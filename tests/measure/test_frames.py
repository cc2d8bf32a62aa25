"""The one framer (kvaro.measure._frames.Framer) against frames sliced from the whole stream:
any chunking, overlap, gaps, offset and history, and a state taken between chunks."""

import numpy as np
import pytest

from kvaro.measure._frames import Framer


def sliced(x, n, hop, offset):
    return [x[s : s + n] for s in range(offset, x.shape[0] - n + 1, hop)]


@pytest.mark.parametrize(
    "n, hop, offset, history",
    [
        (64, 64, 0, 0),  # back to back (the spectrum's lanes, the AGC's blocks)
        (64, 64, 48, 0),  # a lane that starts later
        (64, 32, 0, 0),  # overlapping by half
        (64, 27, 0, 0),  # a hop that does not divide the frame (the strided spectrum)
        (64, 100, 5, 0),  # gaps between frames
        (64, 41, 0, 64),  # a frame of history kept (detection's last frame)
        (1, 1, 0, 0),
    ],
)
def test_frames_are_those_of_the_whole_stream_however_it_is_cut(rng, n, hop, offset, history):
    x = (rng.standard_normal(5000) + 1j * rng.standard_normal(5000)).astype(np.complex64)
    for pieces in (1, 7, 300):  # one chunk, a few, many shorter than a frame (some empty)
        f = Framer(n, hop, offset, history)
        got, seen = [], 0
        for chunk in np.split(x, np.sort(rng.integers(0, x.shape[0], pieces))):
            for frames in f.push(chunk):
                assert frames.shape[1] == n
                got += list(frames)
            seen += chunk.shape[0]
            start = offset + f.count * hop  # the next frame start, absolute
            kept = max(0, min(start, seen) - history)
            np.testing.assert_array_equal(f.carry, x[kept:seen])
            assert f.back == start - kept
            assert f.reached(seen) == (f.count, f.back, f.carry.shape[0])  # what a restored state must hold
        want = sliced(x, n, hop, offset)
        assert f.count == len(want) == len(got)
        np.testing.assert_array_equal(np.array(got).reshape(-1, n), np.array(want).reshape(-1, n))


def test_restored_framer_carries_on_as_the_original(rng):
    x = (rng.standard_normal(3000) + 1j * rng.standard_normal(3000)).astype(np.complex64)
    a = Framer(128, 50, 3, 128)
    a.push(x[:1111])
    b = Framer(128, 50, 3, 128)
    b.restore(a.back, a.carry.copy(), a.count)
    fa, fb = a.push(x[1111:]), b.push(x[1111:])
    np.testing.assert_array_equal(np.concatenate(fa), np.concatenate(fb))
    assert (a.back, a.count) == (b.back, b.count)
    np.testing.assert_array_equal(a.carry, b.carry)


def test_back_to_back_frames_of_a_chunk_come_without_a_copy(rng):
    x = (rng.standard_normal(1000) + 1j * rng.standard_normal(1000)).astype(np.complex64)
    f = Framer(100)
    f.push(x[:30])
    head, body = f.push(x[30:])
    assert head.shape == (1, 100) and not np.shares_memory(head, x)  # carried samples + head of x
    assert body.shape == (9, 100) and np.shares_memory(body, x) and body.flags.c_contiguous


@pytest.mark.parametrize("args", [(0,), (8, 0), (8, 4, -1), (8, 4, 0, -1)])
def test_framer_refuses_what_cuts_no_frames(args):
    with pytest.raises(ValueError, match="n >= 1 and hop >= 1"):
        Framer(*args)
