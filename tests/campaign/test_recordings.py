"""BER campaigns over recordings written by the sigmf library from an independent shift
register: theory within every interval, the loss found, the same table on threads, on a real
two-worker Dask cluster and after an interrupted run."""

import csv
import json
import math

import numpy as np
import pytest
import sigmf
from cli.conftest import run
from measure.test_ber import register_stream
from scipy.special import erfc

from kvaro import campaign
from kvaro.errors import RecordingError

ESN0 = [0, 1, 2, 3, 4, 5, 6, 7, 8]


def write(folder, name, x, global_extra):
    data = folder / f"{name}.sigmf-data"
    x.astype(np.complex64).tofile(data)
    meta = sigmf.SigMFFile(
        data_file=str(data),
        global_info={
            sigmf.DATATYPE_KEY: "cf32_le",
            sigmf.SAMPLE_RATE_KEY: 1e6,
            sigmf.VERSION_KEY: sigmf.__specification__,
            "core:extensions": [{"name": "test", "version": "1.0.0", "optional": True}],
            **global_extra,
        },
    )
    meta.add_capture(0, metadata={sigmf.FREQUENCY_KEY: 915e6})
    meta.tofile(str(folder / f"{name}.sigmf-meta"))
    return str(folder / f"{name}.sigmf-meta")


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    folder = tmp_path_factory.mktemp("campaign")
    rng = np.random.default_rng(5)
    paths = []
    for es in ESN0[::-1]:  # written out of order: the campaign orders them by their value
        x, _, _ = register_stream(rng, "PRBS-15", 4, 60_000, es, phase=0.3)
        paths.append(write(folder, f"rx_att{12 - es}dB", x, {"test:esn0_db": float(es)}))
    return folder, paths


def qpsk_ber(esn0_db):
    return 0.5 * erfc(math.sqrt(10 ** (esn0_db / 10) / 2))


def strip(w):
    return [{k: v for k, v in r.items() if k != "elapsed_s"} for r in w.rows()]


RULES = campaign.StopRules(target_errors=150, max_symbols=None)


def test_theory_lies_in_every_interval(recordings):
    _, paths = recordings
    w = campaign.ber_campaign(paths, campaign.Variable(key="test:esn0_db"), truth="auto", rules=RULES, at_ber=1e-2)
    assert [p.value for p in w.points] == ESN0 and w.variable == "esn0_db"
    for p in w.points:
        assert p.pattern == "PRBS-15" and p.stop == "target_errors"
        assert p.ber.lo <= qpsk_ber(p.value) <= p.ber.hi
        assert p.recording["path"].endswith(f"rx_att{12 - int(p.value)}dB.sigmf-meta")
        assert p.recording["variable_source"] == "global" and p.recording["size"] > 0
    assert abs(w.loss.loss_db) < 0.1


def test_the_variable_from_a_name_or_a_table(recordings, tmp_path):
    folder, paths = recordings
    by_name = campaign.ber_campaign(paths, campaign.Variable(pattern="rx_att{att_db}dB"), truth="PRBS-15", rules=RULES)
    assert by_name.variable == "att_db" and [p.value for p in by_name.points] == [12 - e for e in ESN0[::-1]]
    table = tmp_path / "att.csv"
    table.write_text("file,att_db\n" + "".join(f"rx_att{12 - e}dB.sigmf-meta,{12 - e}\n" for e in ESN0))
    by_table = campaign.ber_campaign(paths, campaign.Variable(table=str(table)), truth="PRBS-15", rules=RULES)
    assert [p.recording["variable_source"] for p in by_table.points] == ["table"] * len(ESN0)
    assert strip(by_table) == strip(by_name)  # the rows hold no source: the same numbers either way
    with pytest.raises(RecordingError, match="does not match the pattern"):
        campaign.ber_campaign(paths, campaign.Variable(pattern="tx_{x}"), truth="PRBS-15")
    with pytest.raises(RecordingError, match="no test:snr_db in its global object"):
        campaign.ber_campaign(paths, campaign.Variable(key="test:snr_db"), truth="PRBS-15")


def test_same_table_on_threads_on_dask_and_after_an_interruption(recordings, dask_client, tmp_path):
    _, paths = recordings
    var = campaign.Variable(key="test:esn0_db")
    one = campaign.ber_campaign(paths, var, truth="PRBS-15", rules=RULES)
    threads = campaign.ber_campaign(paths, var, truth="PRBS-15", rules=RULES, workers=4)
    dask = campaign.ber_campaign(paths, var, truth="PRBS-15", rules=RULES, workers=2, client=dask_client)
    ckpt = str(tmp_path / "c.ckpt")

    def killed(i, point):
        if i == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        campaign.ber_campaign(paths, var, truth="PRBS-15", rules=RULES, checkpoint=ckpt, progress=killed)
    assert len(json.load(open(ckpt))["points"]) == 4
    resumed = campaign.ber_campaign(paths, var, truth="PRBS-15", rules=RULES, checkpoint=ckpt)
    for w in (threads, dask, resumed):
        assert strip(w) == strip(one)


def test_command_line_campaign(recordings, tmp_path):
    folder, paths = recordings
    out, table = tmp_path / "c.json", tmp_path / "c.csv"
    argv = ["campaign", "ber", *paths, "--mod", "qpsk", "--prbs", "15", "--by", "test:esn0_db"]
    rc, text, err = run(argv + ["--target-errors", 150, "--at-ber", 1e-2, "--json", out, "--csv", table])
    assert rc == 0, err
    doc = json.loads(out.read_text())
    rows = list(csv.DictReader(table.open()))
    assert [float(r["esn0_db"]) for r in rows] == ESN0
    for r, p in zip(rows, doc["result"]["points"], strict=True):
        assert r["path"] == p["recording"]["path"] and float(r["ber"]) == p["ber"]["p_hat"]
    assert "implementation loss at BER 0.01" in text
    rc, _, err = run(["campaign", "ber", *paths, "--mod", "qpsk", "--prbs", "15"])
    assert rc == 2 and "--by KEY, --by-name PATTERN or --by-csv FILE" in err
    rc, _, err = run(["campaign", "spectrum", paths[0], "--by", "x"])
    assert rc == 2 and "go with campaign ber" in err


def test_bursts_give_a_frame_error_rate_per_point(tmp_path):
    paths = []
    for es in (6, 10):
        base = tmp_path / f"b_{es}dB"
        assert run(["synth", base, "--esn0", es, "--duration", 0.05, "--quiet"])[0] == 0
        paths.append(f"{base}.sigmf-meta")
    truth = np.load(tmp_path / "b_6dB.truth.npy")
    w = campaign.ber_campaign(
        paths, campaign.Variable(pattern="b_{esn0_db}dB"), truth=truth, bursts="burst", rules=RULES
    )
    assert [p.value for p in w.points] == [6.0, 10.0]
    for p in w.points:
        assert p.fer is not None and p.fer.count > 0 and p.fer.estimator == "r/N"
        assert 0 < p.ser.count <= p.fer.count * truth.size  # the marker symbols are not scored
        assert p.stop in ("target_errors", "end_of_data")
    assert w.points[0].fer.p_hat >= w.points[1].fer.p_hat
    with pytest.raises(ValueError, match="give truth as an array"):
        campaign.ber_campaign(paths, campaign.Variable(pattern="b_{esn0_db}dB"), truth="PRBS-15", bursts="burst")
