"""The one loop (kvaro.measure._run) over a real SigMF recording: Ctrl-C saves a checkpoint and
raises Interrupted, a resumed run ends where an uninterrupted one does, a finished run removes
its checkpoint, and a checkpoint of other measurements is refused as a CheckpointError."""

import os
import signal
import sys

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import io, measure
from kvaro.errors import CheckpointError
from kvaro.measure import _run

CHUNK = 4096


@pytest.fixture
def recording(tmp_path, rng):
    x = (complex_noise(rng, 40 * CHUNK + 123, np.complex64) * np.float32(0.1)).astype(np.complex64)
    return io.write_sigmf(str(tmp_path / "noise"), x, 1e6, 100e6), x


class Ctrl_C_After:
    """A spectrum accumulator whose n-th push sends this process SIGINT (a real Ctrl-C)."""

    def __init__(self, n):
        self.acc, self.n = measure.SpectrumAccumulator(nfft=512, rate=1e6, center=100e6), n

    def push(self, x):
        self.acc.push(x)
        self.n -= 1
        if self.n == 0:
            signal.raise_signal(signal.SIGINT)

    def get_state(self):
        return self.acc.get_state()

    def set_state(self, b):
        self.acc.set_state(b)


def new_run(rec, acc, ckpt, **kw):
    return _run.Run("psd", {"nfft": 512}, rec, {"spectrum": acc}, checkpoint=ckpt, chunk=CHUNK, **kw)


def interrupted(rec, ckpt, pushes):
    """A run stopped by Ctrl-C after `pushes` chunks, its checkpoint saved: its accumulator."""
    first = Ctrl_C_After(pushes)
    with pytest.raises(_run.Interrupted):
        _run.stream(new_run(rec, first, ckpt), [first])
    return first


def test_ctrl_c_checkpoints_and_the_resumed_run_ends_as_one_pass(recording, tmp_path):
    meta, x = recording
    ckpt = str(tmp_path / "run.ckpt")
    one = measure.spectrum(x, nfft=512, rate=1e6, center=100e6)
    with io.open(meta) as rec:
        first = Ctrl_C_After(7)
        run = new_run(rec, first, ckpt, every_s=3600.0)
        with pytest.raises(_run.Interrupted) as caught:
            _run.stream(run, [first])
        assert caught.value.args == (ckpt,) and os.path.exists(ckpt)
        assert run.position == 7 * CHUNK
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler  # the handler is put back

        again = measure.SpectrumAccumulator(nfft=512, rate=1e6, center=100e6)
        assert _run.stream(new_run(rec, again, ckpt), [again]) is True
    assert not os.path.exists(ckpt)  # a finished run removes its checkpoint
    got = again.result()
    assert (got.frames, got.samples_unused) == (one.frames, one.samples_unused)
    np.testing.assert_array_equal(got.dbfs, one.dbfs)


def test_checkpoint_every_step_makes_outputs_durable_first_and_done_stops_early(recording, tmp_path):
    meta, _ = recording
    ckpt = str(tmp_path / "run.ckpt")
    order = []
    with io.open(meta) as rec:
        acc = measure.SpectrumAccumulator(nfft=512, rate=1e6)
        run = new_run(rec, acc, ckpt, every_s=0.0)
        run.before_save = lambda: order.append(("sync", run.position, os.path.exists(ckpt)))
        run.done = lambda: run.position >= 5 * CHUNK
        assert _run.stream(run, [acc]) is False
    # a checkpoint after each of the first four chunks (the fifth ends the run), then removed
    assert [o[1] for o in order] == [CHUNK, 2 * CHUNK, 3 * CHUNK, 4 * CHUNK]
    assert [o[2] for o in order] == [False, True, True, True]
    assert acc.samples_seen == 5 * CHUNK and not os.path.exists(ckpt)


def test_checkpoint_of_other_measurements_is_a_checkpoint_error_not_an_interruption(recording, tmp_path):
    meta, _ = recording
    ckpt = str(tmp_path / "run.ckpt")
    with io.open(meta) as rec:
        interrupted(rec, ckpt, 2)
        acc = measure.SpectrumAccumulator(nfft=512, rate=1e6)
        other = _run.Run("psd", {"nfft": 512}, rec, {"detect": acc}, checkpoint=ckpt, chunk=CHUNK)
        with pytest.raises(CheckpointError, match="holds other measurements") as caught:
            _run.stream(other, [acc])
    assert isinstance(caught.value, ValueError) and not isinstance(caught.value, _run.Interrupted)
    assert os.path.exists(ckpt)  # kept for the run it belongs to


def test_a_checkpoint_whose_state_no_run_left_is_a_checkpoint_error(recording, tmp_path):
    """Intact as a file (written here with a valid CRC), but its spectrum state counts a sample
    more than its carried samples hold: the command reports the checkpoint, not a fault of its own."""
    from kvaro import checkpoint
    from kvaro.measure._state import pack_state, unpack_state

    meta, _ = recording
    ckpt = str(tmp_path / "run.ckpt")
    with io.open(meta) as rec:
        first = interrupted(rec, ckpt, 3)
        saved = checkpoint.load(ckpt)
        config = first.acc._config()
        fields, blobs = unpack_state(saved.states["spectrum"], "spectrum", config)
        saved.states["spectrum"] = pack_state("spectrum", config, {**fields, "seen": fields["seen"] + 1}, blobs)
        checkpoint.save(ckpt, saved)
        again = measure.SpectrumAccumulator(nfft=512, rate=1e6, center=100e6)
        with pytest.raises(CheckpointError, match="its spectrum state is refused .*carry"):
            _run.stream(new_run(rec, again, ckpt), [again])
    assert again.samples_seen == 0 and os.path.exists(ckpt)


def test_drive_over_items_that_are_not_samples(recording, tmp_path):
    """Bursts, say: the position counts items, the bar and the checkpoint follow it."""
    meta, _ = recording
    ckpt = str(tmp_path / "run.ckpt")
    seen = []
    with io.open(meta) as rec:
        run = _run.Run("ber", {}, rec, {}, checkpoint=ckpt, every_s=0.0)

        def step(i):
            seen.append(i)
            if i == 3:
                signal.raise_signal(signal.SIGINT)
            return i + 1

        with pytest.raises(_run.Interrupted):
            _run.drive(run, lambda pos: iter(range(pos, 6)), step, 6, False, sys.stderr)
        assert seen == [0, 1, 2, 3]
        run = _run.Run("ber", {}, rec, {}, checkpoint=ckpt)
        assert _run.drive(run, lambda pos: iter(range(pos, 6)), step, 6, False, sys.stderr) is True
    assert seen == [0, 1, 2, 3, 4, 5] and run.position == 6
