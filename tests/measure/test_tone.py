"""A tone's level, SFDR, THD, SINAD and SNR against a tone the test builds: a complex tone with
harmonics and a spur at known levels in white noise of known variance (sampling folds the
harmonics the test writes at k * f, so the folding is the test's, not kvaro's), the expected
values computed here from those amplitudes."""

import math

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import measure
from kvaro.measure.tone import tone

RATE, N = 1.0e6, 1 << 18
A1, SIGMA = 0.5, 1e-4
SPUR = (-301.3e3, 3e-4)


def build(f1, harmonics, window="blackman-harris", seed=3):
    rng = np.random.default_rng(seed)
    t = np.arange(N)
    x = A1 * np.exp(2j * np.pi * f1 / RATE * t)
    for k, a in harmonics.items():
        x += a * np.exp(2j * np.pi * k * f1 / RATE * t)
    x += SPUR[1] * np.exp(2j * np.pi * SPUR[0] / RATE * t)
    x += SIGMA * complex_noise(rng, N) / math.sqrt(2)
    return measure.spectrum(x.astype(np.complex64), nfft=4096, window=window, rate=RATE)


def db(p):
    return 10 * math.log10(p)


@pytest.mark.parametrize(
    "f1, harmonics",
    [
        (100.0e3 + 123.4, {2: 5e-4, 3: 2e-4, 5: 1e-4}),  # between bins
        (237.0e3 + 77.0, {2: 1e-3, 3: 4e-4}),  # 3f and 2f fold back below -rate/2
        (61.03515625e3, {2: 5e-4, 4: 2e-4, 6: 1e-4}),  # on a bin
    ],
)
@pytest.mark.parametrize("window", ["blackman-harris", "kaiser"])
def test_tone_quality_is_what_was_built(f1, harmonics, window):
    sp = build(f1, harmonics, window)
    r = tone(sp)
    spur = SPUR[1] ** 2
    distortion = sum(a * a for a in harmonics.values())
    assert r.freq_hz == pytest.approx(f1, abs=RATE / sp.nfft / 10)
    assert r.level_dbfs == pytest.approx(db(A1**2), abs=0.02)
    assert r.thd_dbc == pytest.approx(db(distortion / A1**2), abs=0.05)
    assert r.sfdr_dbc == pytest.approx(db(A1**2 / max([spur] + [a * a for a in harmonics.values()])), abs=0.1)
    if not r.window_limited:  # Kaiser of beta 8 leaks near -63 dBc: the flag says so, then the noise is its own
        assert r.snr_db == pytest.approx(db(A1**2 / (SIGMA**2 + spur)), abs=0.2)
        assert r.sinad_db == pytest.approx(db(A1**2 / (SIGMA**2 + spur + distortion)), abs=0.2)
    folded = [(k * f1 + RATE / 2) % RATE - RATE / 2 for k in range(2, 7)]
    assert [h.freq_hz for h in r.harmonics] == pytest.approx(folded, abs=RATE / sp.nfft)
    assert r.harmonic_count == 5 and [h.order for h in r.harmonics] == [2, 3, 4, 5, 6]
    for h in r.harmonics:
        if h.order in harmonics:
            assert h.level_dbc == pytest.approx(db(harmonics[h.order] ** 2 / A1**2), abs=0.1)


def test_a_window_that_leaks_says_so_instead_of_reading_its_own_skirts():
    sp = build(100.0e3 + 123.4, {}, window="hann")
    r = tone(sp)
    assert r.window_limited and r.leakage_dbc > -60  # the true SNR is 64 dB
    assert r.to_dict()["window_limited"] is True
    assert not tone(build(100.0e3 + 123.4, {})).window_limited


def test_harmonics_folded_onto_the_tone_or_dc_are_named_and_left_out():
    f1 = RATE / 4  # 4f folds onto DC, 5f onto the tone itself, 3f onto -f... and 6f onto 2f
    sp = build(f1, {2: 1e-3, 3: 5e-4})
    r = tone(sp, harmonics=5)
    masked = {h.order: h.masked_by for h in r.harmonics}
    assert masked == {2: None, 3: None, 4: "dc", 5: "tone", 6: "harmonic 2"}
    assert r.thd_dbc == pytest.approx(db((1e-6 + 2.5e-7) / A1**2), abs=0.05)
    d = r.to_dict()
    assert d["harmonics"][2]["level_dbc"] is None and d["harmonics"][2]["masked_by"] == "dc"


def test_the_tone_asked_for_is_measured_and_holds_are_refused():
    rng = np.random.default_rng(1)
    t = np.arange(N)
    x = 0.5 * np.exp(2j * np.pi * 0.1 * t) + 0.05 * np.exp(-2j * np.pi * 0.2 * t) + 1e-4 * complex_noise(rng, N)
    sp = measure.spectrum(x.astype(np.complex64), nfft=2048, window="blackman-harris", rate=RATE, center=1e9)
    weak = sp.summary(tone_hz=1e9 - 0.2 * RATE, dbm_offset_db=-20.0).tone
    assert weak.freq_hz == pytest.approx(1e9 - 0.2 * RATE, abs=RATE / sp.nfft / 100)
    assert weak.level_dbfs == pytest.approx(-26.02, abs=0.02)
    assert weak.sfdr_dbc == pytest.approx(-20.0, abs=0.05)  # the stronger tone is its largest spur
    assert weak.to_dict(-20.0)["level_dbm"] == pytest.approx(weak.level_dbfs - 20.0)
    held = measure.spectrum(x.astype(np.complex64), nfft=2048, average="max", rate=RATE)
    with pytest.raises(ValueError, match="mean spectrum"):
        tone(held)
