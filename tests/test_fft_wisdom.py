"""Stored FFT wisdom: tuning, where it is read from, that engines use it only where it covers
their plan, and that results repeat across processes on the same wisdom. Each case runs in a
fresh interpreter, since the wisdom is read once per process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import OUTSIDE_CHECKOUT, SANITIZED

pytestmark = pytest.mark.skipif(SANITIZED, reason="child interpreters do not carry the sanitizer runtime")


def run(code, wisdom, **extra_env):
    env = dict(os.environ, KVARO_FFTW_WISDOM=str(wisdom), **extra_env)
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        cwd=OUTSIDE_CHECKOUT,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


OUTPUTS = """
    import hashlib, json, numpy as np
    from kvaro import spectral, tune
    x = (np.cos(np.arange({n}) * 0.37) + 1j * np.sin(np.arange({n}) * 1.3)).astype(np.complex64)
    f = spectral.FFT({n})
    h = hashlib.sha256(f.execute_cf32(x).tobytes() + f.execute_cf64(x.astype(np.complex128)).tobytes())
    y = np.resize(x, (16, 16))
    g = spectral.FFT2D(16, 16, -1, 3)
    grid = g.execute_cf32(y)
    h.update(grid.tobytes() + g.execute_cf64(y.astype(np.complex128)).tobytes())
    err2d = float(np.abs(grid - np.fft.fft2(y.astype(np.complex128)).ravel()).max())
    info = tune.wisdom_info()
    plans = [p.to_dict() for p in tune.plan_info([{n}, 128, (16, 16)], signs=[-1])]
    print(json.dumps({{"digest": h.hexdigest(), "state": info.state, "path": info.path, "plans": plans,
                      "err2d": err2d}}))
"""


@pytest.fixture(scope="module")
def tuned(tmp_path_factory):
    path = tmp_path_factory.mktemp("wisdom") / "fftw-wisdom"
    got = run(
        """
        import json
        from kvaro import tune
        r = tune.tune([64, (16, 16)], time_limit=0.5)
        print(json.dumps(r.to_dict()))
    """,
        path,
    )
    return path, got


def test_tune_measures_the_sizes_named_into_the_file(tuned):
    path, got = tuned
    assert got["path"] == str(path) and path.stat().st_size > 0
    assert {(tuple(p["shape"]), p["sign"]) for p in got["plans"]} == {
        ((64,), -1),
        ((64,), 1),
        ((16, 16), -1),
        ((16, 16), 1),
    }
    assert all(p["complex128"] and p["complex64"] for p in got["plans"])


def test_engines_use_stored_wisdom_only_where_it_covers_them(tuned):
    path, _ = tuned
    first = run(OUTPUTS.format(n=64), path)
    assert first["state"] == "loaded" and first["path"] == str(path)
    covered = {tuple(p["shape"]): (p["complex128"], p["complex64"]) for p in first["plans"]}
    assert covered == {(64,): (True, True), (128,): (False, False), (16, 16): (True, True)}
    assert first["err2d"] < 1e-4  # the 2-D engine on its measured row and column plans is the DFT
    # The same wisdom gives the same bits in another process.
    assert run(OUTPUTS.format(n=64), path)["digest"] == first["digest"]


@pytest.mark.parametrize("setting, state", [("off", "off"), ("{tmp}/absent", "none"), ("{tmp}/garbage", "invalid")])
def test_without_usable_wisdom_every_plan_is_estimated(tmp_path, setting, state):
    (tmp_path / "garbage").write_bytes(b"kvaro-fftw-wisdom 1\ndouble 5\n(oops")
    got = run(OUTPUTS.format(n=64), setting.format(tmp=tmp_path))
    assert got["state"] == state
    assert not any(p["complex128"] or p["complex64"] for p in got["plans"])
    # Results without wisdom are those of a session that never heard of one.
    assert got["digest"] == run(OUTPUTS.format(n=64), "off")["digest"]


def test_tune_refuses_to_store_nowhere():
    got = run(
        """
        import json
        from kvaro import tune
        try:
            tune.tune([64])
        except ValueError as e:
            print(json.dumps(str(e)))
    """,
        "off",
    )
    assert "pass path=" in got


def test_the_kvaro_command_tunes_and_reports(tmp_path):
    path = tmp_path / "w"
    env = dict(os.environ, KVARO_FFTW_WISDOM=str(path))
    kvaro = [sys.executable, "-m", "kvaro"]
    tuned = subprocess.run(
        kvaro + ["tune", "--sizes", "64", "8x16", "--time-limit", "0.2", "--json", "-"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        cwd=OUTSIDE_CHECKOUT,
    )
    assert tuned.returncode == 0, tuned.stderr
    assert json.loads(tuned.stdout)["result"]["path"] == str(path)
    info = subprocess.run(
        kvaro + ["info", "--fft", "--json", "-"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        cwd=OUTSIDE_CHECKOUT,
    )
    assert info.returncode == 0, info.stderr
    result = json.loads(info.stdout)["result"]
    assert result["wisdom"] == {"path": str(path), "state": "loaded"}
    measured = {(tuple(p["shape"]), p["sign"]): p["complex128"] for p in result["plans"]}
    assert measured[((64,), -1)] and measured[((64,), 1)] and not measured[((128,), -1)]


def test_patient_tuning_covers_single_precision_at_2_3_5_lengths(tmp_path):
    got = run(
        """
        import json, numpy as np
        from kvaro import spectral, tune
        r = tune.tune([1000], signs=[-1], patient=True)
        x = np.exp(1j * np.arange(1000) * 0.37).astype(np.complex64)
        err = float(np.abs(spectral.FFT(1000).execute_cf32(x) - np.fft.fft(x.astype(np.complex128))).max())
        info = [p.to_dict() for p in tune.plan_info([1000, 1001], signs=[-1])]
        print(json.dumps({"plans": [p.to_dict() for p in r.plans], "info": info, "err": err}))
    """,
        tmp_path / "fftw-wisdom",
    )
    assert [(p["shape"], p["complex128"], p["complex64"]) for p in got["plans"]] == [([1000], True, True)]
    # 1001 = 7 * 11 * 13 keeps the widened double-precision path: no single-precision plan.
    assert [(p["shape"], p["complex64"]) for p in got["info"]] == [([1000], True), ([1001], None)]
    assert got["err"] < 1e-3


def test_many_rows_keep_the_bits_of_single_calls_on_measured_plans(tmp_path):
    # Measured single plans differ from estimated ones; the block plans of short rows must follow.
    got = run(
        """
        import json, numpy as np
        from kvaro import spectral, tune
        tune.tune([16, 32, 64, 128], signs=[-1])
        rng = np.random.default_rng(3)
        same = []
        for n in (16, 32, 64, 128):
            for dtype, many, one in ((np.complex64, "execute_many_cf32", "execute_cf32"),
                                     (np.complex128, "execute_many_cf64", "execute_cf64")):
                x = (rng.standard_normal((301, n)) + 1j * rng.standard_normal((301, n))).astype(dtype)
                f = spectral.FFT(n)
                rows = getattr(f, many)(x)
                same.append(bool(np.array_equal(rows, np.stack([getattr(f, one)(r) for r in x]))))
        print(json.dumps(same))
    """,
        tmp_path / "fftw-wisdom",
    )
    assert got == [True] * 8
