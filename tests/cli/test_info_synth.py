"""kvaro info and kvaro synth: what synth writes is what info reads, at the levels and places asked."""

import numpy as np
import pytest

from .conftest import CENTER, RATE, run, run_json, synth_args


def test_info_describes_what_synth_wrote(recording):
    meta, made = recording
    info = run_json(["info", meta])["result"]
    assert info["rate_hz"] == RATE and info["center_hz"] == CENTER
    assert info["num_samples"] == made["result"]["num_samples"] == round(0.1 * RATE)
    assert info["duration_s"] == pytest.approx(0.1)
    assert info["format"] == "cf32_le"
    bursts = [(a["core:sample_start"], a["core:sample_count"]) for a in info["annotations"]]
    assert bursts == [(b["sample"], b["sample_count"]) for b in made["result"]["bursts"]]
    assert len(bursts) >= 10
    rc, text, _ = run(["info", meta])
    assert rc == 0 and "433.92 MHz" in text and f"{len(bursts)} x burst" in text


def test_synth_levels_and_positions(tmp_path):
    # The samples themselves: noise power, burst spacing and the level step where they belong.
    from kvaro.synth import SynthSettings, synthesize

    s = SynthSettings(duration_s=0.05, tones=[], noise_dbfs=-30.0, bursts=False, step_s=0.025, step_db=6.0)
    x = synthesize(s).samples
    half = x.size // 2
    assert 10 * np.log10(np.mean(np.abs(x[:half]) ** 2)) == pytest.approx(-30.0, abs=0.1)
    assert 10 * np.log10(np.mean(np.abs(x[half:]) ** 2)) == pytest.approx(-24.0, abs=0.1)
    syn = synthesize(SynthSettings(duration_s=0.05, gap=500))
    starts = np.array(syn.burst_starts)
    assert starts[0] == 500 and set(np.diff(starts)) == {500 + syn.burst_len}


@pytest.mark.parametrize("datatype", ["ci16_le", "ci8"])
def test_synth_integer_datatypes(tmp_path, datatype):
    base = str(tmp_path / "int")
    run_json(synth_args(base, duration="0.01", datatype=datatype))
    assert run_json(["info", base + ".sigmf-meta"])["result"]["format"] == datatype
    rc, _, err = run(synth_args(str(tmp_path / "loud"), duration="0.01", datatype=datatype, noise="3"))
    assert rc == 1 and "would clip" in err


def test_info_prints_a_file_s_labels_escaped(tmp_path):
    # A label is the file's text: an escape sequence in it must reach the terminal as text.
    import numpy as np

    from kvaro import io as kio

    meta = kio.write_sigmf(
        str(tmp_path / "rec"),
        np.zeros(64, np.complex64),
        rate=1e6,
        annotations=[{"core:sample_start": 0, "core:sample_count": 8, "core:label": "\x1b[2J\x1b[31mred\x07"}],
    )
    rc, out, err = run(["info", meta])
    assert rc == 0, err
    assert "\x1b" not in out and "\x07" not in out
    assert "red" in out and "\\x1b" in out
