"""What a user reads of a spectrum and of detections comes from the result objects: the
spectrum's summary is what ``kvaro psd --json`` writes, detections become SigMF annotations that
the sigmf library reads back, and the holds answer to both of their names."""

import contextlib
import io as stdio
import json
import math

import numpy as np
import pytest
from conftest import complex_noise

from kvaro import _json, cli, io, measure

sigmf = pytest.importorskip("sigmf")

RATE, CENTER = 1.0e6, 433.92e6
TONES = [(-250e3, 0.1), (125e3, 0.02)]  # Hz from the centre, amplitude (on bins of nfft 1024 and 2048)


@pytest.fixture(scope="module")
def tones(tmp_path_factory):
    """Two tones on bins in white noise, as a cf32 SigMF recording."""
    rng = np.random.default_rng(5)
    n = 200_000
    t = np.arange(n) / RATE
    x = complex_noise(rng, n) * 1e-3
    for f, a in TONES:
        x += a * np.exp(2j * np.pi * f * t)
    x = x.astype(np.complex64)
    return io.write_sigmf(str(tmp_path_factory.mktemp("tones") / "tones"), x, RATE, CENTER), x


def psd_json(argv):
    out, err = stdio.StringIO(), stdio.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        assert cli.main([str(a) for a in argv] + ["--json", "-", "--quiet"]) == 0, err.getvalue()
    return json.loads(out.getvalue())


@pytest.mark.parametrize(
    "options, kwargs",
    [
        ([], {}),
        (
            ["--nfft", "2048", "--window", "blackman-harris", "--peaks", "1", "--min-snr", "3", "--obw", "0.9"],
            dict(nfft=2048, window="blackman-harris", peaks=1, min_snr_db=3.0, obw=0.9),
        ),
        (["--average", "maxhold", "--obw-total", "--overlap", "0"], dict(average="max", above_floor=False, overlap=0)),
    ],
)
def test_psd_json_result_is_the_spectrums_to_dict(tones, options, kwargs):
    meta, _ = tones
    doc = psd_json(["psd", meta] + options)
    shown = {k: kwargs.pop(k) for k in ("peaks", "min_snr_db", "obw", "above_floor") if k in kwargs}
    with io.open(meta) as rec:
        sp = measure.spectrum(rec, **kwargs)
    assert doc["result"] == _json.jsonable(sp.to_dict(**shown))


def test_summary_names_the_tones_over_the_floor(tones):
    meta, x = tones
    sp = measure.spectrum(x, nfft=1024, rate=RATE, center=CENTER)
    s = sp.summary(peaks=5, min_snr_db=10.0)
    floor = float(np.median(sp.dbfs))  # an even count of bins: the median of the two middle ones, near enough
    assert abs(s.noise_floor_dbfs - floor) < 0.5
    want = sorted(TONES, key=lambda t: -t[1])
    assert [round(p["freq_hz"]) for p in s.peaks] == [round(CENTER + f) for f, _ in want]
    for p, (_, a) in zip(s.peaks, want, strict=True):
        assert abs(p["level_dbfs"] - 20 * math.log10(a)) < 0.1
        assert p["snr_db"] == pytest.approx(p["level_dbfs"] - s.noise_floor_dbfs)
    lo, hi = s.occupied_band_hz  # above the floor: the two tones hold all of it
    assert lo <= CENTER - 250e3 and hi >= CENTER + 125e3 and s.occupied_bw_hz == sp.occupied_bw(0.99, True)
    assert s.to_dict()["occupied_band_hz"] == [lo, hi]


def test_summary_of_a_spectrum_without_frames_is_null_not_a_number_that_looks_measured():
    sp = measure.spectrum(np.zeros(100, np.complex64), nfft=1024)
    d = sp.to_dict()
    assert d["frames"] == 0 and d["peaks"] == []
    assert d["noise_floor_dbfs"] is None and d["occupied_bw_hz"] is None and d["occupied_band_hz"] == [None, None]
    json.dumps(_json.jsonable(d), allow_nan=False)


@pytest.mark.parametrize("hold, alias", [("max", "maxhold"), ("min", "minhold")])
def test_holds_answer_to_both_names(tones, hold, alias):
    _, x = tones
    a = measure.spectrum(x, nfft=512, average=hold)
    b = measure.spectrum(x, nfft=512, average=alias)
    assert b.average == hold and b.to_dict()["average"] == hold
    np.testing.assert_array_equal(a.dbfs, b.dbfs)
    acc = measure.SpectrumAccumulator(nfft=512, average=alias)
    acc.push(x[:5000])
    restored = measure.SpectrumAccumulator(nfft=512, average=hold)
    restored.set_state(acc.get_state())  # one accumulator, whichever name built it
    with pytest.raises(ValueError, match='"maxhold", "minhold"'):
        measure.spectrum(x, nfft=512, average="hold")


@pytest.mark.parametrize("dwell", [1, 3])
def test_detections_annotate_a_recording_that_the_sigmf_library_reads_back(tmp_path, dwell):
    rng = np.random.default_rng(11)
    ref = complex_noise(rng, 64, np.complex64)
    span = (dwell - 1) * 64 + 64
    x = (complex_noise(rng, 60_000) * 0.05).astype(np.complex64)
    starts = [1_000, 17_777, 40_001]
    for s in starts:
        for d in range(dwell):
            x[s + 64 * d : s + 64 * (d + 1)] += ref
    meta = io.write_sigmf(str(tmp_path / "bursts"), x, RATE, CENTER)
    found = measure.detect(x, ref, 8.0, dwell=dwell, rate=RATE)
    assert [d.sample for d in found.detections] == starts
    io.annotate(meta, found.annotations("preamble", reference="ref.npy"))
    got = sigmf.sigmffile.fromfile(meta).get_annotations()
    assert [(a["core:sample_start"], a["core:sample_count"], a["core:label"]) for a in got] == [
        (s, span, "preamble") for s in starts
    ]
    for a, d in zip(got, found.detections, strict=True):
        assert a["core:comment"] == f"kvaro detect: peak/noise {d.stat:.2f} (threshold 8), reference ref.npy"
    assert "reference" not in found.annotations()[0]["core:comment"]
