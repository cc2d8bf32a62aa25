"""Restoring the measurement accumulators: a state is one some run could have reached, or it is
refused with a ValueError naming the field and the accumulator is left as it was.

Every accumulator of kvaro.measure is run over a stream to two points; its states there are
then truncated, flipped byte by byte, mixed with each other's fields and blobs, handed to the
other kinds, and forged count by count. A state that is accepted must carry on as a run would:
pushing the rest of the stream, the result and the next state all work.
"""

import json
import struct
from dataclasses import dataclass
from typing import Any

import numpy as np
import pytest
from conftest import complex_noise, received

from kvaro import io, measure, prbs
from kvaro.measure._state import pack_state
from kvaro.measure.bursts import BurstsAccumulator, annotated

MARKER = (64, 64)  # kvaro.synth's bursts: 64 preamble symbols, then the marker


@dataclass
class Case:
    """An accumulator and what it is fed: state A after `cut` items, state B after all of them."""

    make: Any
    items: list[Any]
    cut: int
    push: Any = None  # (acc, item); default acc.push(item)
    finish: bool = False  # AgcAccumulator.finish() after the items

    def feed(self, acc, items):
        for item in items:
            self.push(acc, item) if self.push else acc.push(item)
        return acc

    def at(self, end):
        acc = self.feed(self.make(), self.items[:end])
        if self.finish and end == len(self.items):
            acc.finish()
        return acc

    def usable(self, acc):
        """A restored accumulator carries on: the items after A, its result, its state again."""
        if not getattr(acc, "finished", False):
            self.feed(acc, self.items[self.cut :])
        acc.result()
        self.make().set_state(acc.get_state())


def _cases(tmp):
    rng = np.random.default_rng(11)
    x = complex_noise(rng, 6000, np.complex64) * np.float32(0.1) + np.exp(0.3j * np.arange(6000)).astype(np.complex64)
    pieces = np.split(x, [700, 1333, 2001, 2002, 4100, 5555])
    ref = complex_noise(rng, 40, np.complex64)
    bursty = (complex_noise(rng, 6000, np.complex64) * np.float32(0.05)).astype(np.complex64)
    for at in (300, 1900, 2030, 5910):
        bursty[at : at + 40] += ref
    truth = prbs.symbols("PRBS-15", 4, 20_000)
    rx, _ = received(rng, truth, 4, 23, 8.0, 12_000)
    noisy, _ = received(rng, truth, 4, 23, 2.0, 12_000)
    sym = np.split(rx, [900, 5300, 9999])
    # Bursts, one annotated twice (scored once) and a window with no burst (a sync miss).
    marks = tmp["marks"][:3] + [tmp["marks"][2], (tmp["end"] - 50, 0)] + tmp["marks"][3:8]
    return {
        "spectrum lanes": Case(lambda: measure.SpectrumAccumulator(64, overlap=0.5), pieces, 3),
        "spectrum strided": Case(lambda: measure.SpectrumAccumulator(64, overlap=0.3), pieces, 2),
        "spectrum max hold": Case(lambda: measure.SpectrumAccumulator(32, overlap=0.75, average="max"), pieces, 4),
        "spectrogram": Case(lambda: measure.SpectrogramAccumulator(32, 24, max_rows=5), pieces, 3),
        "spectrogram gaps": Case(lambda: measure.SpectrogramAccumulator(16, 40, max_rows=3), pieces, 3),
        "detect": Case(lambda: measure.DetectAccumulator(ref, 6.0, frame=256), np.split(bursty, [1950, 3000]), 1),
        "agc": Case(lambda: measure.AgcAccumulator(decim=7, trace_decim=3), pieces, 3),
        "agc finished": Case(lambda: measure.AgcAccumulator(decim=7, trace_decim=3), pieces, 3, finish=True),
        "ber prbs": Case(lambda: measure.BerAccumulator("PRBS-15", block=500), sym, 2),
        "ber array": Case(lambda: measure.BerAccumulator(truth[:15_000], block=700), sym, 2),
        "ber aligning": Case(lambda: measure.BerAccumulator("PRBS-15"), np.split(rx[:650], [300]), 1),
        "ber failed": Case(lambda: measure.BerAccumulator("PRBS-15"), np.split(x, [800, 2000]), 2),
        "ber stopped": Case(
            lambda: measure.BerAccumulator("PRBS-15", stop=True, target_errors=40, block=256),
            np.split(noisy, [1000, 3000]),
            2,
        ),
        "ber part": Case(
            lambda: measure.BerAccumulator("PRBS-15", start=6000, alignment=tmp["alignment"], block=400),
            np.split(rx[6000:], [1234, 3000]),
            1,
        ),
        "bursts": Case(
            lambda: BurstsAccumulator(tmp["truth"], marker=MARKER, target_errors=10**6),
            marks,
            5,
            push=lambda acc, mark: acc.push_annotation(tmp["rec"], *mark),
        ),
    }


@pytest.fixture(scope="module")
def cases(noisy_bursts):
    truth = prbs.symbols("PRBS-15", 4, 20_000)
    rx, _ = received(np.random.default_rng(11), truth, 4, 23, 8.0, 12_000)
    first = measure.BerAccumulator("PRBS-15", block=400)
    first.push(rx[:6000])
    with io.open(noisy_bursts.meta) as rec:
        marks = annotated(rec, "burst")
        at = {"alignment": first.alignment, "truth": noisy_bursts.synthesized.truth, "rec": rec, "marks": marks}
        built = _cases(at | {"end": rec.num_samples})
        assert sorted(built) == sorted(NAMES)
        yield built


NAMES = [
    "spectrum lanes",
    "spectrum strided",
    "spectrum max hold",
    "spectrogram",
    "spectrogram gaps",
    "detect",
    "agc",
    "agc finished",
    "ber prbs",
    "ber array",
    "ber aligning",
    "ber failed",
    "ber stopped",
    "ber part",
    "bursts",
]


def unpacked(blob):
    """The record and blobs of a state, as the test reads the format itself."""
    (n,) = struct.unpack_from("<I", blob, 6)
    meta = json.loads(blob[10 : 10 + n])
    pos = 10 + n
    (count,) = struct.unpack_from("<I", blob, pos)
    pos += 4
    blobs = []
    for _ in range(count):
        (length,) = struct.unpack_from("<Q", blob, pos)
        blobs.append(blob[pos + 8 : pos + 8 + length])
        pos += 8 + length
    return meta, blobs


def repacked(meta, blobs):
    return pack_state(meta["kind"], meta["config"], meta["fields"], blobs)


def outcome(case, target, blob):
    """Restore `blob` into `target`: True when accepted (and usable), False when refused (and
    `target` unchanged). Anything but a ValueError fails the test."""
    before = target.get_state()
    try:
        target.set_state(blob)
    except ValueError as exc:
        assert target.get_state() == before, f"refused ({exc}) but changed"
        return False
    case.usable(target)
    return True


@pytest.mark.parametrize("name", NAMES)
def test_states_restore_where_they_were_taken(cases, name):
    case = cases[name]
    for end in (case.cut, len(case.items)):
        a = case.at(end)
        b = case.make()
        b.set_state(a.get_state())
        assert b.get_state() == a.get_state()
        case.usable(b)


@pytest.mark.parametrize("name", NAMES)
def test_a_truncated_or_flipped_state_is_refused_or_carries_on(cases, name):
    case = cases[name]
    rng = np.random.default_rng(5)
    state = case.at(case.cut).get_state()
    target = case.at(1)  # somewhere else in the stream, so that an unchanged target tells
    cuts = sorted(set(range(0, min(len(state), 64))) | set(rng.integers(0, len(state), 40).tolist()))
    for n in cuts + [len(state) - 1]:
        assert not outcome(case, target, state[:n])
    assert not outcome(case, target, state + b"\0")
    # Every byte of the header, the record (positions, counts) and the head of the first blob (a
    # core snapshot's header and counts), and a sample of the rest.
    head = 10 + struct.unpack_from("<I", state, 6)[0] + 4 + 8 + min(64, len(unpacked(state)[1][0]))
    rest = rng.choice(np.arange(head, len(state)), min(200, len(state) - head), replace=False).tolist()
    for i in list(range(min(head, len(state)))) + rest:
        for bit in (0x01, 0x80):
            forged = bytearray(state)
            forged[i] ^= bit
            if outcome(case, target, bytes(forged)):
                target = case.at(1)  # it went on from the forged state


def _mixes(a, b):
    """State A with one field or one blob of state B (of the same accumulator, further on)."""
    meta_a, blobs_a = unpacked(a)
    meta_b, blobs_b = unpacked(b)
    fields_a, fields_b = meta_a["fields"], meta_b["fields"]
    for key in fields_a:
        if fields_a[key] != fields_b[key]:
            yield f"field {key}", repacked({**meta_a, "fields": {**fields_a, key: fields_b[key]}}, blobs_a)
    for i, blob in enumerate(blobs_b):
        if blob != blobs_a[i]:
            yield f"blob {i}", repacked(meta_a, blobs_a[:i] + [blob] + blobs_a[i + 1 :])


# Parts of a state that hold measured values of the same shape at both points, rather than
# positions and counts: another point's values there are a state some run could have reached (a
# stream with other samples). Blob 1 of a spectrogram: the power summed in its unfinished row.
FREE = {("spectrogram", "blob 1"), ("spectrogram gaps", "blob 1")}


@pytest.mark.parametrize("name", NAMES)
def test_fields_and_blobs_from_elsewhere_in_the_stream_are_refused(cases, name):
    case = cases[name]
    a, b = case.at(case.cut).get_state(), case.at(len(case.items)).get_state()
    accepted = []
    for what, mixed in _mixes(a, b):
        if outcome(case, case.at(1), mixed):
            accepted.append(what)
    assert [w for w in accepted if (name, w) not in FREE] == []


def test_states_of_other_kinds_are_refused_by_kind_and_by_their_fields(cases):
    states = {name: cases[name].at(cases[name].cut).get_state() for name in NAMES}
    for name in NAMES:
        target = cases[name].at(1)
        meta, blobs = unpacked(target.get_state())
        for other in NAMES:
            o_meta, o_blobs = unpacked(states[other])
            if o_meta["kind"] != meta["kind"]:
                with pytest.raises(ValueError, match="not of a"):
                    target.set_state(states[other])
                # Another kind's fields and blobs under this kind's record.
                assert not outcome(cases[name], target, repacked({**meta, "fields": o_meta["fields"]}, o_blobs))


# (case, field, forged value, words of the message): counts and positions off by a little
FORGED = [
    ("spectrum lanes", "seen", lambda v: v + 1, "carry"),
    ("spectrum lanes", "seen", lambda v: -1, "seen"),
    ("spectrum lanes", "seen", lambda v: float(v), "seen"),
    ("spectrum lanes", "seen", lambda v: True, "seen"),
    ("spectrum lanes", "skip", lambda v: v[:1], "skip"),
    ("spectrum lanes", "skip", lambda v: [v[0], v[1] + 1], r"skip\[1\]"),
    ("spectrum lanes", "skip", lambda v: None, "skip"),
    ("spectrum strided", "skip", lambda v: [0], "skip"),
    ("spectrogram", "frames", lambda v: v + 1, "frames"),
    ("spectrogram", "per_row", lambda v: v * 2, "per_row"),
    ("spectrogram", "rows", lambda v: v - 1, "rows"),
    ("spectrogram", "count", lambda v: v + 1, "count"),
    ("spectrogram", "back", lambda v: v + 1, "back"),
    ("spectrogram gaps", "seen", lambda v: v + 1, "back|carry"),
    ("detect", "start", lambda v: v + 1, "start"),
    ("detect", "found", lambda v: v + [[10**6, 50.0, 5.0, 0.1]], r"found\[\d\]\[0\]"),
    ("detect", "found", lambda v: [[v[0][0], v[0][1] * 2, v[0][2], v[0][3]]] + v[1:], r"found\[0\]"),
    ("detect", "found", lambda v: [v[0][:3]] + v[1:], r"found\[0\]"),
    ("detect", "found", lambda v: [v[0], [v[0][0] + 3, *v[0][1:]]], "closer than"),
    ("detect", "pending", lambda v: [1, 2.0, 3.0, 4.0, 5], "pending"),
    ("agc", "out", lambda v: v + 7, "out"),
    ("agc", "updates", lambda v: v - 1, "updates"),
    ("agc", "finished", lambda v: True, "out"),
    ("ber prbs", "pos", lambda v: v + 500, "pos|skipped"),
    ("ber prbs", "skipped", lambda v: v + 1, "skipped"),
    ("ber prbs", "sums", lambda v: v[:3] + [v[3] + 1], r"sums\[3\]"),
    ("ber prbs", "stage", lambda v: "stopped", "stage|skipped"),
    ("ber prbs", "stage", lambda v: "done", "stage"),
    ("ber prbs", "align", lambda v: {**v, "lag": v["lag"] + 1}, "truth"),
    ("ber prbs", "align", lambda v: {**v, "lag": 5000}, "align.lag"),
    ("ber prbs", "align", lambda v: {**v, "phase": 4.0}, "align.phase"),
    ("ber prbs", "align", lambda v: {**v, "ok": False}, "align.ok"),
    ("ber prbs", "align", lambda v: {"lag": v["lag"]}, "align"),
    ("ber part", "align", lambda v: {**v, "phase": v["phase"] / 2}, "given"),
    ("ber aligning", "seen", lambda v: v + 1, "buf"),
    ("ber failed", "skipped", lambda v: v - 1, "skipped"),
    ("bursts", "missed", lambda v: v + 1, "frames"),
    ("bursts", "errors", lambda v: [v[0] + 1] + v[1:], "meter"),
    ("bursts", "starts", lambda v: [v[1] + 1] + v[1:], "starts"),
    ("bursts", "phases", lambda v: v[1:], "phases"),
]


@pytest.mark.parametrize("name, key, forge, words", FORGED)
def test_forged_counts_are_refused_naming_the_field(cases, name, key, forge, words):
    case = cases[name]
    meta, blobs = unpacked(case.at(case.cut).get_state())
    target = case.at(1)
    before = target.get_state()
    forged = repacked({**meta, "fields": {**meta["fields"], key: forge(meta["fields"][key])}}, blobs)
    with pytest.raises(ValueError, match=f"state refused: .*({words})"):
        target.set_state(forged)
    assert target.get_state() == before
