"""kvaro psd's band, channel and tone measurements from the command line: the levels synth put in,
the CSV read back with the csv module against the JSON, the dBm offset, and the options that
cannot be measured refused before any work."""

import csv
import math

import pytest

from .conftest import CENTER, RATE, TONES, run, run_json

MEASURE = [
    "--band=-260k:-240k",  # offsets from the centre
    f"--band={(CENTER + 300e3) / 1e6:.6f}M:{(CENTER + 320e3) / 1e6:.6f}M",  # absolute
    "--channel=-250k:40k",
    "--adjacent",
    "100k,200k",
    "--tone",
    "--window",
    "blackman-harris",
]


def rows_of(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def same(cell, value):
    if value is None:
        return cell == ""
    if isinstance(value, str):
        return cell == value
    return float(cell) == pytest.approx(value, rel=1e-12)


def test_bands_channels_and_tone_read_the_levels_synth_wrote_and_csv_is_the_json(tones_only, tmp_path):
    table = tmp_path / "psd.csv"
    doc = run_json(["psd", tones_only, *MEASURE, "--csv", table, "--quiet"])
    r = doc["result"]
    (strong, strong_db), (weak, weak_db) = TONES
    near, absolute = r["bands"]
    assert near["low_hz"] == CENTER - 260e3 and absolute["high_hz"] == pytest.approx(CENTER + 320e3)
    assert near["power_dbfs"] == pytest.approx(strong_db, abs=0.1)
    assert absolute["power_dbfs"] == pytest.approx(weak_db, abs=0.1)
    (ch,) = r["channels"]
    assert ch["power_dbfs"] == pytest.approx(strong_db, abs=0.1) and ch["reference_bw_hz"] == 40e3
    assert r["tone"]["freq_hz"] == pytest.approx(CENTER + strong, abs=1.0)
    assert r["tone"]["sfdr_dbc"] == pytest.approx(strong_db - weak_db, abs=0.1)
    assert r["dbm_offset_db"] is None and "level_dbm" not in r["tone"]

    rows = rows_of(table)
    assert rows_of(table)[0].keys() >= {"kind", "freq_hz", "power_dbfs", "dbc", "sfdr_dbc"}
    kinds = [row["kind"] for row in rows]
    assert (
        kinds
        == ["peak"] * len(r["peaks"]) + ["band"] * 2 + ["channel"] + ["adjacent"] * 4 + ["tone"] + ["harmonic"] * 5
    )
    for row, p in zip(rows, r["peaks"], strict=False):
        assert all(same(row[k], p[k]) for k in ("freq_hz", "level_dbfs", "snr_per_bin_db", "snr_db_hz"))
    for row, b in zip([x for x in rows if x["kind"] == "band"], r["bands"], strict=True):
        assert all(same(row[k], b[k]) for k in ("low_hz", "high_hz", "bw_hz", "power_dbfs", "noise_dbfs", "snr_db"))
    adjacent = [x for x in rows if x["kind"] == "adjacent"]
    for a, (lo, hi) in zip(ch["adjacent"], zip(adjacent[::2], adjacent[1::2], strict=True), strict=True):
        assert same(lo["dbc"], a["lower_dbc"]) and same(hi["dbc"], a["upper_dbc"])
        assert same(lo["offset_hz"], -a["offset_hz"]) and same(hi["power_dbfs"], a["upper_power_dbfs"])
    (tone,) = [x for x in rows if x["kind"] == "tone"]
    assert all(same(tone[k], r["tone"][k]) for k in ("freq_hz", "level_dbfs", "sfdr_dbc", "thd_dbc", "sinad_db"))
    for row, h in zip([x for x in rows if x["kind"] == "harmonic"], r["tone"]["harmonics"], strict=True):
        assert same(row["order"], h["order"]) and same(row["dbc"], h["level_dbc"])


def test_a_reference_level_gives_every_level_in_dbm_too(tones_only):
    plain = run_json(["psd", tones_only, "--band=-260k:-240k", "--tone", "--quiet"])["result"]
    argv = ["psd", tones_only, "--band=-260k:-240k", "--tone", "--ref-level-dbm", "-10", "--gain-db", "25"]
    r = run_json(argv + ["--quiet"])["result"]
    assert r["dbm_offset_db"] == -35.0
    assert r["noise_floor_dbm"] == pytest.approx(plain["noise_floor_dbfs"] - 35.0)
    assert r["bands"][0]["power_dbm"] == pytest.approx(plain["bands"][0]["power_dbfs"] - 35.0)
    assert r["tone"]["level_dbm"] == pytest.approx(plain["tone"]["level_dbfs"] - 35.0)
    assert all(p["level_dbm"] == pytest.approx(p["level_dbfs"] - 35.0) for p in r["peaks"])
    rc, text, _ = run(argv)
    assert rc == 0 and "0 dBFS = -35 dBm (--ref-level-dbm -10, less --gain-db 25)" in text
    assert "dB per bin" in text and "dB-Hz" in text


@pytest.mark.parametrize(
    "options, message",
    [
        (["--gain-db", "20"], "--gain-db needs --ref-level-dbm"),
        (["--adjacent", "100k"], "--adjacent needs --channel"),
        (["--band=-600k:-400k"], "outside"),
        (["--band", "200k:100k"], "low edge"),
        (["--channel", "450k:200k"], "reaches outside"),
        (["--channel", "0:100k", "--adjacent", "460k"], "adjacent channel at 460000 Hz"),
        (["--tone", "--average", "max"], "--tone needs --average mean"),
        (["--band", "1:2:3"], "LO:HI"),
    ],
)
def test_what_cannot_be_measured_is_refused_with_the_usage_line(tones_only, options, message):
    rc, _, err = run(["psd", tones_only, *options, "--quiet"])
    assert rc == 2 and message in err and "usage: kvaro psd" in err


def test_frequencies_that_read_two_ways_are_refused_unless_the_rule_is_given(tmp_path):
    base = str(tmp_path / "low")
    run_json(
        [
            "synth",
            base,
            "--rate",
            RATE,
            "--center",
            "200k",
            "--tone=100000:-20",
            "--no-bursts",
            "--step-at",
            "-1",
            "--quiet",
        ]
    )
    rc, _, err = run(["psd", base + ".sigmf-meta", "--band", "280k:320k", "--quiet"])
    assert rc == 2 and "fit both" in err and "pass --frequencies offset or --frequencies absolute" in err
    offset = run_json(["psd", base + ".sigmf-meta", "--band", "80k:120k", "--frequencies", "offset", "--quiet"])
    absolute = run_json(["psd", base + ".sigmf-meta", "--band", "280k:320k", "--frequencies", "absolute", "--quiet"])
    assert offset["result"]["bands"] == absolute["result"]["bands"]
    assert math.isclose(absolute["result"]["bands"][0]["power_dbfs"], -20.0, abs_tol=0.2)


@pytest.mark.parametrize("option", [["--band=-10k:10k"], ["--tone"], ["--csv", "x.csv"], ["--ref-level-dbm", "0"]])
def test_measurements_that_every_interval_does_not_report_are_refused_with_every(tones_only, option):
    rc, _, err = run(["psd", tones_only, "--every", "50ms", *option, "--quiet"])
    assert rc == 2 and f"{option[0].split('=')[0]} does not go with --every" in err
