"""kvaro.agc: both processing paths bit for bit against the reference model, the stated values,
the settling query, snapshots, the Python object rules and the telemetry binding."""

import ctypes
import gc
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from agc_model import AgcModel, db_to_lin, pow_to_db
from conftest import native_library

agc_mod = pytest.importorskip("kvaro.agc")
telemetry = pytest.importorskip("kvaro.telemetry")
AGC = agc_mod.AGC
Telemetry = telemetry.Telemetry

LIB = native_library("agc")


def bits(a):
    return np.asarray(a, np.complex64).reshape(-1).view(np.uint32)


def make_pair(params):
    ref_db, loop_bw, alpha = params.get("ref_db", 0.0), params.get("loop_bw", 0.0025), params.get("alpha", 0.05)
    agc, model = AGC(ref_db, loop_bw, alpha), AgcModel(ref_db, loop_bw, alpha)
    for name in ("decim", "clip_db", "gain_update_period"):
        if name in params:
            setattr(agc, name, params[name])
            setattr(model, name, params[name])
    return agc, model


def signal(rng, n, kind):
    """Test inputs: levels over many decades, steps, and the values that break naive loops."""
    if kind == "levels":
        amp = 10.0 ** rng.uniform(-4, 4, n)
        x = amp * np.exp(2j * np.pi * rng.random(n))
    elif kind == "step":
        x = np.where(np.arange(n) < n // 2, 0.01, 30.0) * np.exp(0.3j * np.arange(n))
    elif kind == "specials":
        x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        specials = [np.nan, np.inf, -np.inf, 3e38, -3e38, 1e-40, 0.0, -0.0]
        idx = rng.choice(n, size=n // 6, replace=False)
        x.real[idx] = rng.choice(specials, size=idx.size)
        idx = rng.choice(n, size=n // 6, replace=False)
        x.imag[idx] = rng.choice(specials, size=idx.size)
    else:
        raise ValueError(kind)
    with np.errstate(over="ignore", invalid="ignore"):
        return x.astype(np.complex64)


PARAMS = [
    {},
    {"ref_db": -10.0, "loop_bw": 0.01, "alpha": 0.2, "decim": 3},
    {"ref_db": 6.0, "loop_bw": 0.3, "alpha": 1.0, "decim": 1},
    {"loop_bw": 0.05, "alpha": 1.5, "decim": 0, "gain_update_period": 0},
    {"loop_bw": 0.0, "alpha": 0.0, "gain_update_period": 4},
    {"ref_db": 20.0, "loop_bw": 0.02, "alpha": 0.5, "clip_db": 0.0, "gain_update_period": 3},
    {"loop_bw": 0.004, "alpha": -0.1, "clip_db": 7000.0, "decim": 16},
    {"loop_bw": 0.01, "alpha": 0.05, "clip_db": -7000.0, "decim": 5},
]


@pytest.mark.parametrize("case", range(len(PARAMS)))
@pytest.mark.parametrize("kind", ["levels", "step", "specials"])
def test_both_paths_bit_exact_against_model(case, kind):
    rng = np.random.default_rng([case, len(kind)])
    agc, model = make_pair(PARAMS[case])
    x = signal(rng, 600, kind)
    # Per-sample path.
    for v in x[:150]:
        assert bits(agc.step(complex(v))).tolist() == bits(model.step(complex(v))).tolist()
    # Block path in pieces whose lengths are not multiples of decim (short final chunks).
    start = 150
    for length in (1, 7, 100, 0, 333):
        block = x[start : start + length]
        np.testing.assert_array_equal(bits(agc.steps(block)), bits(model.steps(block)))
        start += length
    # Back to the per-sample path mid-stream.
    for v in x[start:]:
        assert bits(agc.step(complex(v))).tolist() == bits(model.step(complex(v))).tolist()
    assert agc.get_state() == model.state()
    assert agc.applied_gain_db == model.applied_gain_db()
    assert math.isfinite(agc.gain_db) and math.isfinite(model.p_avg)


@pytest.mark.parametrize("case", [0, 1, 5])
def test_overlapping_buffers_follow_sample_order(case):
    # Output one sample behind the input in the same buffer: every sample is read before it is
    # overwritten, so the result is that of separate buffers (this arrangement runs the portable
    # build of the block loop, whatever the processor offers).
    agc, model = make_pair(PARAMS[case])
    x = signal(np.random.default_rng(case), 301, "specials")
    buf = x.copy()
    result = agc.steps(buf[1:], out=buf[:-1])
    np.testing.assert_array_equal(bits(result), bits(model.steps(x[1:])))
    assert agc.get_state() == model.state()


def test_published_values_match_model():
    agc, model = make_pair({"loop_bw": 0.01, "decim": 4, "gain_update_period": 2})
    x = signal(np.random.default_rng(5), 400, "levels")
    with Telemetry(4096) as tlm:
        agc.set_telemetry(tlm, "agc")
        for v in x[:100]:
            agc.step(complex(v))
            model.step(complex(v))
        agc.steps(x[100:])
        model.steps(x[100:])
        events = tlm.read()
    assert events["probe"].tolist() == [p for p, _ in model.events]
    np.testing.assert_array_equal(
        events["value"].view(np.uint32), np.array([v for _, v in model.events]).view(np.uint32)
    )


# --- stated values ---------------------------------------------------------------------------


def test_fast_conversions_stated_values():
    assert np.float32(db_to_lin(120.0)) == np.float32(999451.5)
    assert pow_to_db(0.0) == -300.00004019312837
    agc = AGC()
    assert (agc.ref_db, agc.loop_bw, agc.alpha) == (0.0, 0.0025, 0.05)
    assert (agc.gain_db, agc.applied_gain_db) == (0.0, 0.0)
    assert (agc.decim, agc.clip_db, agc.gain_update_period) == (8, 120.0, 1)
    clip_lin = np.frombuffer(agc.get_state(), np.float32, 1, 96)[0]
    assert clip_lin == np.float32(999451.5)


def test_first_steps():
    agc = AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)
    assert agc.step(1 + 0j) == 1 + 0j and agc.gain_db == 0.0
    agc = AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)
    assert agc.step(4 + 0j) == 4 + 0j
    assert round(agc.gain_db, 6) == -0.024276


def test_block_path_converges_to_target():
    agc = AGC()
    agc.steps(np.full(1000, 4 + 0j, np.complex64))
    assert round(agc.gain_db, 1) == -12.0
    assert abs(agc.gain_db + 12.04) < 0.005
    y = agc.steps(np.full(8, 4 + 0j, np.complex64))
    np.testing.assert_allclose(np.abs(y) ** 2, 1.0, atol=0.005)
    agc.reset()
    assert (agc.gain_db, agc.applied_gain_db) == (0.0, 0.0)


def test_quiet_input_gains_up():
    y = AGC(ref_db=0.0, loop_bw=0.05).steps(0.1 * np.ones(200, np.complex64))
    assert abs(y[-1]) > abs(y[0])


def test_clipping_per_component_and_nan():
    agc = AGC()
    agc.clip_db = 0.0
    agc.steps(np.zeros(8, np.complex64))  # the per-sample path takes clip_db at its next update
    assert agc.steps(np.array([3 + 4j], np.complex64))[0] == 1 + 1j
    agc = AGC()
    y = agc.step(complex(float("nan"), 1.0))
    assert y == complex(-999451.5, 1.0)
    y = AGC().steps(np.array([complex(np.nan, np.nan)], np.complex64))
    assert y[0] == complex(-999451.5, -999451.5)


@pytest.mark.parametrize("attr", ["decim", "gain_update_period"])
def test_zero_behaves_as_one(attr):
    x = signal(np.random.default_rng(3), 64, "levels")
    a, b = AGC(loop_bw=0.02), AGC(loop_bw=0.02)
    setattr(a, attr, 0)
    setattr(b, attr, 1)
    run = (lambda o: o.steps(x)) if attr == "decim" else (lambda o: np.array([o.step(complex(v)) for v in x]))
    np.testing.assert_array_equal(bits(run(a)), bits(run(b)))
    assert a.gain_db == b.gain_db


def test_short_block_is_one_chunk_of_its_length():
    agc, model = make_pair({})
    x = np.full(5, 2 + 1j, np.complex64)
    np.testing.assert_array_equal(bits(agc.steps(x)), bits(model.steps(x)))
    # one loop update with the L = 5 coefficient: 1 - (1 - 4 loop_bw)^5
    det = -math.expm1(5 * math.log1p(-0.05))
    loop = -math.expm1(5 * math.log1p(-0.01))
    p = 1.0 + det * (float(np.float32(5.0)) - 1.0)
    assert agc.gain_db == pytest.approx(loop * (0.0 - 10 * math.log10(p)), rel=1e-2)  # L = 8 would be 60 % more


def with_gain(agc, gain_db):
    blob = bytearray(agc.get_state())
    blob[64:72] = np.float64(gain_db).tobytes()
    agc.set_state(bytes(blob))


def test_applied_gain_limits():
    agc = AGC()
    with_gain(agc, 1e6)  # beyond the conversion range: 2**1023, +inf as a float32 multiplier
    y = agc.steps(np.ones(8, np.complex64))
    assert agc.applied_gain_db == 20 * math.log10(2.0**1023)
    # The infinite float32 multiplier is clipped; 0 x inf is NaN, which clips to -clip_lin.
    assert np.all(y == np.complex64(999451.5 - 999451.5j))
    with_gain(agc, -1e6)
    agc.steps(np.ones(8, np.complex64))
    assert agc.applied_gain_db == -6153.053111371775


# --- settling query --------------------------------------------------------------------------


def model_settling(loop_bw, alpha, gain_err_db, tol_db):
    model = AgcModel(0.0, loop_bw, alpha)
    hf = np.float32(math.exp(gain_err_db * -0.1151292546497023))
    x = complex(float(hf * np.float32(0.6)), float(hf * np.float32(0.8)))
    for i in range(int(16 / loop_bw) + 1):
        model.step(x)
        if abs(model.gain_db - gain_err_db) <= tol_db:
            return i + 1
    return 0


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.0, 0.05, 10.0, 0.5), 0),
        ((0.0025, 0.0, 10.0, 0.5), 0),
        ((0.0025, 1.5, 10.0, 0.5), 0),
        ((0.0025, 0.05, 10.0, 0.0), 0),
        ((float("nan"), 0.05, 10.0, 0.5), 0),
        ((0.0025, 0.05, float("nan"), 0.5), 0),
        ((0.0025, 0.05, float("inf"), 0.5), 0),
        ((1e-300, 0.05, 10.0, 0.5), 0),  # 16 / loop_bw does not fit in 64 bits
        ((0.01, 1e-9, 10.0, 0.5), 0),  # the detector barely moves: no settling within the limit
        ((0.0025, 0.05, 0.3, 0.5), 1),
        ((0.0025, 0.05, -0.5, 0.5), 1),
    ],
)
def test_settling_edge_cases(args, expected):
    assert agc_mod.settling_samples(*args) == expected
    assert LIB.agc_settling_samples(*args) == expected


@pytest.mark.parametrize(
    "loop_bw, alpha, err, tol", [(0.01, 0.05, 10.0, 0.5), (0.02, 1.0, -6.0, 0.1), (0.005, 0.2, 20.0, 1.0)]
)
def test_settling_counts_match_model(loop_bw, alpha, err, tol):
    n = agc_mod.settling_samples(loop_bw=loop_bw, alpha=alpha, gain_err_db=err, tol_db=tol)
    assert n == model_settling(loop_bw, alpha, err, tol)
    assert 1 < n <= int(16 / loop_bw) + 1
    assert n >= 1 / (4 * loop_bw) * math.log(abs(err) / tol) * 0.5  # no faster than the loop filter allows


def test_quiet_input_settles_slower():
    quiet = agc_mod.settling_samples(0.0025, 0.05, 10.0, 0.5)
    loud = agc_mod.settling_samples(0.0025, 0.05, -10.0, 0.5)
    assert quiet > loud > 0


# --- snapshots -------------------------------------------------------------------------------


def test_snapshot_restores_parameters_and_keeps_binding():
    agc = AGC(ref_db=-3.0, loop_bw=0.01)
    x = signal(np.random.default_rng(9), 300, "levels")
    agc.steps(x[:100])
    [agc.step(complex(v)) for v in x[100:110]]
    blob = agc.get_state()
    assert agc.state_bytes() == len(blob) == 120 and blob[:4] == b"AGC " and blob[104:] == bytes(16)
    expected = agc.steps(x[110:])
    with Telemetry() as tlm:
        agc.set_telemetry(tlm, "agc")
        agc.ref_db, agc.loop_bw, agc.alpha, agc.decim, agc.clip_db, agc.gain_update_period = 1, 2, 3, 4, 5, 6
        agc.set_state(blob)
        assert (agc.ref_db, agc.loop_bw, agc.alpha, agc.decim, agc.clip_db, agc.gain_update_period) == (
            -3.0,
            0.01,
            0.05,
            8,
            120.0,
            1,
        )
        np.testing.assert_array_equal(bits(agc.steps(x[110:])), bits(expected))
        assert tlm.avail > 0  # still attached
    other = AGC()
    other.set_state(blob)
    np.testing.assert_array_equal(bits(other.steps(x[110:])), bits(expected))


@pytest.mark.parametrize("offset, value", [(4, 1), (4, 2), (4, 4), (0, 0x20434742), (6, 0), (8, 119)])
def test_snapshot_rejections(offset, value):
    agc = AGC()
    blob = bytearray(agc.get_state())
    width = 1 if offset == 6 else (2 if offset == 4 else 4)
    blob[offset : offset + width] = value.to_bytes(width, "little")
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        agc.set_state(bytes(blob))


def test_snapshot_ignores_pad_reserved_and_binding_bytes():
    agc = AGC()
    blob = bytearray(agc.get_state())
    blob[7] = 0xFF
    blob[12:16] = b"\xff" * 4
    blob[100:120] = b"\xff" * 20
    agc.set_state(bytes(blob))
    assert agc.get_state() == AGC().get_state()


# --- Python object rules ---------------------------------------------------------------------


def test_destroyed_rules():
    agc = AGC()
    assert agc.destroy() is None and agc.destroy() is None
    for call in (
        agc.reset,
        lambda: agc.step(1),
        lambda: agc.steps([1]),
        agc.get_state,
        agc.state_bytes,
        lambda: agc.set_state(b""),
        lambda: agc.set_telemetry(None, "agc"),
        lambda: agc.gain_db,
        lambda: setattr(agc, "decim", 2),
    ):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    assert agc.__enter__() is agc and agc.__exit__(None, None, None) is None
    with AGC() as a:
        pass
    with pytest.raises(RuntimeError, match="destroyed"):
        a.reset()
    with pytest.raises(RuntimeError, match="destroyed"):
        AGC.__new__(AGC).steps([1])


def test_state_argument_errors():
    agc = AGC()
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        agc.set_state("abc")
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        agc.set_state(b"")
    assert agc.set_state(agc.get_state()) is None


def test_steps_out_rules():
    agc = AGC()
    x = np.ones(16, np.complex64)
    assert agc.steps(x, out=x) is x
    out = np.zeros(16, np.complex64)
    assert agc.steps(np.ones(16, np.complex64), out=out) is out and np.all(out != 0)
    strided = np.zeros(32, np.complex64)[::2]
    result = agc.steps(np.ones(16, np.complex64), out=strided)
    assert result is not strided and result.flags.c_contiguous and np.all(strided == 0) and np.all(result != 0)
    with pytest.raises(ValueError, match=r"^out length 17 != input length 16$"):
        agc.steps(x, out=np.empty(17, np.complex64))
    for bad in (np.empty(16, np.complex128), [0j] * 16):
        with pytest.raises(TypeError, match="^out must be a writable ndarray of the output dtype$"):
            agc.steps(x, out=bad)
    readonly = np.empty(16, np.complex64)
    readonly.flags.writeable = False
    with pytest.raises(TypeError, match="^out must be a writable ndarray of the output dtype$"):
        agc.steps(x, out=readonly)
    with pytest.raises(TypeError):
        agc.steps(np.ones(4, np.complex128))  # not a safe cast
    assert agc.steps([1, 2j]).dtype == np.complex64
    assert agc.steps(np.ones((3, 4), np.complex64)).shape == (12,)
    assert agc.steps(np.empty(0, np.complex64)).size == 0


def test_setters_store_unchanged():
    agc = AGC()
    agc.ref_db = 5  # int accepted; no re-seeding until reset
    agc.decim = 2**64 + 3  # "K": taken modulo 2**64
    assert (agc.ref_db, agc.decim) == (5.0, 3)
    with pytest.raises(TypeError):
        agc.clip_db = "loud"
    with pytest.raises(TypeError):
        del agc.alpha


def test_reinit_releases_old_state_and_binding():
    tlm = Telemetry()
    cap = tlm._capsule
    agc = AGC()
    before = sys.getrefcount(cap)
    agc.set_telemetry(tlm, "agc")
    assert sys.getrefcount(cap) == before + 1
    agc.__init__(ref_db=3.0)
    assert sys.getrefcount(cap) == before and agc.ref_db == 3.0
    agc.steps(np.ones(64, np.complex64))
    assert tlm.avail == 0


# --- telemetry binding -----------------------------------------------------------------------


def test_telemetry_counts_and_last_values():
    agc = AGC()
    with Telemetry(4096) as tlm:
        assert agc.set_telemetry(tlm, "agc") is None
        assert tlm.probes == ("agc.gain_db", "agc.level_db")
        agc.steps(np.full(4096, 0.5 + 0j, np.complex64))
        series = tlm.read_split()
    assert [len(series[k].values) for k in ("agc.gain_db", "agc.level_db")] == [512, 512]
    assert round(float(series["agc.gain_db"].values[-1]), 1) == 6.0
    assert round(float(series["agc.level_db"].values[-1]), 1) == 0.0


def test_detach_reattach_and_refusal():
    agc = AGC()
    tlm = Telemetry()
    agc.set_telemetry(tlm, "agc", 2)
    agc.set_telemetry(tlm, "agc")  # same ids, decimation reset to 1
    assert tlm.probes == ("agc.gain_db", "agc.level_db")
    agc.steps(np.ones(16, np.complex64))
    assert tlm.avail == 4
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        agc.set_telemetry(Telemetry(), "agc", 0)
    agc.steps(np.ones(8, np.complex64))
    assert tlm.avail == 6  # the refused call left the old binding in place
    agc.set_telemetry(None, "agc")
    agc.steps(np.ones(64, np.complex64))
    agc.step(1j)
    assert tlm.avail == 6
    # Names are truncated to 31 characters: with a long prefix both probes become one name.
    agc.set_telemetry(tlm, "p" * 40)
    assert tlm.probes[2:] == ("p" * 31,)


def test_bare_capsule_and_lookup_errors():
    agc = AGC()
    tlm = Telemetry()
    agc.set_telemetry(tlm._capsule, "raw")
    assert tlm.probes == ("raw.gain_db", "raw.level_db")
    with pytest.raises(AttributeError):
        agc.set_telemetry(object(), "agc")
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    foreign = new_capsule(ctypes.addressof(ctypes.c_int(1)), None, None)

    class Holder:
        _capsule = foreign

    for bad in (foreign, Holder(), type("H", (), {"_capsule": 5})()):
        with pytest.raises(ValueError):
            agc.set_telemetry(bad, "agc")
    with pytest.raises(ValueError, match="closed"):
        tlm.close()
        agc.set_telemetry(tlm, "agc")


def test_attached_agc_keeps_a_closed_context_alive():
    agc = AGC()
    tlm = Telemetry(256)
    cap = tlm._capsule
    agc.set_telemetry(tlm, "agc")
    tlm.close()
    del tlm
    gc.collect()
    for _ in range(8):  # more events than the ring holds: publishing and dropping stay in live memory
        agc.steps(np.ones(512, np.complex64))
    assert sys.getrefcount(cap) == 3  # ours, the AGC's, getrefcount's argument
    agc.destroy()
    assert sys.getrefcount(cap) == 2


def run_python(code, cwd):
    import kvaro

    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kvaro.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([package_root, env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, cwd=cwd, timeout=120
    )


def test_context_released_cleanly_during_unwinding_and_shutdown(tmp_path):
    # The last holder may go while an exception propagates, or at interpreter exit: the context is
    # released by native code, with no Python call in between and no "Exception ignored" noise.
    result = run_python(
        """
        import numpy as np
        from kvaro.agc import AGC
        from kvaro.telemetry import Telemetry

        def run():
            agc = AGC()
            agc.set_telemetry(Telemetry(), "agc")
            agc.steps(np.ones(64, np.complex64))
            raise KeyError("boom")

        try:
            run()
        except KeyError as e:
            assert e.args == ("boom",)
        keep = AGC()
        t = Telemetry()
        keep.set_telemetry(t, "agc")
        t.close()
        keep.steps(np.ones(64, np.complex64))
        print("done")
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done" and result.stderr == ""


EXPORTS = {
    "PyInit_agc",
    "agc_create",
    "agc_destroy",
    "agc_reset",
    "agc_steps",
    "agc_set_telemetry",
    "agc_get_applied_gain_db",
    "agc_state_bytes",
    "agc_get_state",
    "agc_set_state",
    "agc_settling_samples",
    "settling_samples",
    "kv_tlm_create",
    "kv_tlm_destroy",
    "kv_tlm_probe",
    "kv_tlm_probe_id",
    "kv_tlm_set_decim",
    "kv_tlm_emit_checked",
    "kv_tlm_probe_name",
    "kv_tlm_probe_count",
    "kv_tlm_probe_id_at",
    "kv_tlm_capacity",
    "kv_tlm_block_bound",
    "kv_tlm_avail",
    "kv_tlm_read_max_out",
    "kv_tlm_read",
    "kv_tlm_resize",
    "kv_tlm_demux_counts",
    "kv_tlm_demux",
    "kv_tlm_dropped",
    "kv_tlm_stats",
    "kv_tlm_emitted",
    "kv_tlm_capsule_new",  # the owning capsule the package's telemetry module hands to AGC objects
}


def test_only_the_c_surface_is_exported():
    import shutil

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("needs nm")
    listing = subprocess.run([nm, "-D", "--defined-only", agc_mod.__file__], capture_output=True, text=True).stdout
    names = {line.split()[-1] for line in listing.splitlines() if line.split()[1:2] == ["T"]}
    assert names == EXPORTS
