"""A rejected snapshot leaves the receiving object byte-identical, whatever part of the blob
the rule that refused it looked at: the outer header, a nested component's header, or a value
checked after the nested component was read."""

import numpy as np
import pytest

from kvaro import agc, ber, spectral

C64 = np.complex64
N = 8
NY, NX = 2, 4


def impulse(shape):
    ref = np.zeros(shape, C64)
    ref.flat[0] = 1
    return ref


def frames(count, n):
    return (np.arange(count * n) % 5 + 1j).astype(C64)


def ber_scored(hi, flipped=()):
    """A QPSK meter aligned on a clean capture and scored over rx[:hi], some symbols inverted."""
    truth = np.random.default_rng(5).integers(0, 4, 800).astype(np.uint8)
    rx = np.exp(1j * (np.pi / 2 * truth + np.pi / 4)).astype(C64)
    rx[list(flipped)] *= -1
    meter = ber.BerMeter()
    meter.set_truth(truth)
    assert meter.align(rx, n_marker=64) == 1
    meter.score(rx, 0, hi)
    return meter


# name -> (make a receiver in one state, make a donor in another); each call builds afresh.
TYPES = {
    "PSD": (lambda: _psd(1), lambda: _psd(3)),
    "Corr": (
        lambda: _run(spectral.Corr(impulse(N), dwell=4), "execute", [frames(1, N)]),
        lambda: _run(spectral.Corr(impulse(N), dwell=4), "execute", [frames(1, N) * 2] * 2),
    ),
    "Corr2D": (
        lambda: _run(spectral.Corr2D(impulse((NY, NX)), dwell=4), "execute", [frames(1, NY * NX)]),
        lambda: _run(spectral.Corr2D(impulse((NY, NX)), dwell=4), "execute", [frames(1, NY * NX)] * 3),
    ),
    "CorrDetector": (
        lambda: _run(spectral.CorrDetector(impulse(N), dwell=4), "push", [frames(1, 3)]),
        lambda: _run(spectral.CorrDetector(impulse(N), dwell=4), "push", [frames(3, N) + 1]),
    ),
    "CorrDetector2D": (
        lambda: _run(spectral.CorrDetector2D(impulse((NY, NX)), dwell=4), "push", [frames(1, 3)]),
        lambda: _run(spectral.CorrDetector2D(impulse((NY, NX)), dwell=4), "push", [frames(3, NY * NX) + 1]),
    ),
    "BerMeter": (
        lambda: ber_scored(300),
        lambda: ber_scored(800, flipped=range(200, 260, 5)),
    ),
    "FrameMeter": (
        lambda: _run(ber.FrameMeter(), "add", [(1, 1)]),
        lambda: _run(ber.FrameMeter(), "add", [(1, 0), (0, 0), (1, 1)]),
    ),
    "AGC": (
        lambda: _run(agc.AGC(), "steps", [np.full(100, 0.5, C64)]),
        lambda: _run(agc.AGC(ref_db=3.0), "steps", [np.full(300, 4.0, C64)]),
    ),
}


def _run(obj, method, calls):
    for args in calls:
        getattr(obj, method)(*(args if isinstance(args, tuple) else (args,)))
    return obj


def _psd(frames_in):
    p = spectral.PSD(n=16)
    for k in range(frames_in):
        p.accumulate(np.full(16, k + 1, C64))
    return p


def _poke(offset, value, width):
    def damage(blob, obj):
        blob[offset : offset + width] = (
            value(obj).to_bytes(width, "little") if callable(value) else value.to_bytes(width, "little")
        )

    return damage


def _xor(offset):
    def damage(blob, obj):
        blob[offset] ^= 0x01

    return damage


# A damaged header is refused as such; a value no run gives names its field.
HEADER = "^set_state rejected the blob$"
OUTER = [
    ("magic", _xor(0), HEADER),
    ("version", _poke(4, 7, 2), HEADER),
    ("marker", _poke(6, 2, 1), HEADER),
    ("length", _poke(8, lambda o: o.state_bytes() + 1, 4), HEADER),
]
NESTED = [
    ("nested magic", _xor(16), HEADER),
    ("nested version", _poke(20, 7, 2), HEADER),
    ("nested marker", _poke(22, 0, 1), HEADER),
    ("nested length", _poke(24, 0, 4), HEADER),
]
# The ring fill follows the nested correlator snapshot (24 + 8 n bytes) at offset 16.
FILL = "^set_state rejected the blob: ring fill exceeds ring_cap$"
FILL_1D = ("ring fill", _poke(16 + 24 + 8 * N, lambda o: o.ring_cap + 1, 8), FILL)
FILL_2D = ("ring fill", _poke(16 + 24 + 8 * NY * NX, lambda o: o.ring_cap + 1, 8), FILL)
DAMAGES = {
    "PSD": OUTER + NESTED,
    "Corr": OUTER,
    "Corr2D": OUTER,
    "CorrDetector": OUTER + NESTED + [FILL_1D],
    "CorrDetector2D": OUTER + NESTED + [FILL_2D],
    "BerMeter": OUTER,
    "FrameMeter": OUTER,
    "AGC": OUTER,
}
CASES = [(t, name, damage, message) for t, damages in DAMAGES.items() for name, damage, message in damages]


@pytest.mark.parametrize("type_name, damage_name, damage, message", CASES, ids=[f"{t}-{d}" for t, d, _, _ in CASES])
def test_rejected_blob_changes_nothing(type_name, damage_name, damage, message):
    make_receiver, make_donor = TYPES[type_name]
    donor_blob = make_donor().get_state()
    receiver = make_receiver()
    before = receiver.get_state()
    assert before != donor_blob  # a partial restore would show
    receiver.set_state(donor_blob)  # the undamaged donor is accepted ...
    assert receiver.get_state() == donor_blob
    receiver = make_receiver()
    blob = bytearray(donor_blob)
    damage(blob, receiver)
    with pytest.raises(ValueError, match=message):
        receiver.set_state(bytes(blob))
    assert receiver.get_state() == before  # ... a damaged one changes nothing


def test_refused_detector_keeps_streaming_as_before():
    # The audit's case: a fill beyond the ring used to keep the correlator part (count 1 -> 3).
    donor = spectral.CorrDetector(impulse(N), dwell=4)
    donor.push(frames(3, N) + 1)
    receiver = spectral.CorrDetector(impulse(N), dwell=4)
    receiver.push(frames(1, N))
    twin = spectral.CorrDetector(impulse(N), dwell=4)
    twin.push(frames(1, N))
    blob = bytearray(donor.get_state())
    FILL_1D[1](blob, receiver)
    with pytest.raises(ValueError, match=FILL):
        receiver.set_state(bytes(blob))
    assert receiver.count == 1
    chunk = frames(6, N)
    assert receiver.push(chunk) == twin.push(chunk)
