"""The telemetry context: native functions through ctypes, the kvaro.telemetry module, and one
producer and one consumer thread under ThreadSanitizer."""

import ctypes
import os
import shutil
import subprocess

import numpy as np
import pytest
from conftest import native_library

agc_mod = pytest.importorskip("kvaro.agc")
telemetry = pytest.importorskip("kvaro.telemetry")
Telemetry = telemetry.Telemetry
EVENT_DTYPE = telemetry.EVENT_DTYPE

PAGE = os.sysconf("SC_PAGESIZE")
MIN_EVENTS = max(1, PAGE // 16)


@pytest.fixture(scope="module")
def lib():
    return native_library("agc")


@pytest.fixture
def ctx(lib):
    c = lib.kv_tlm_create(256)
    assert c
    yield c
    lib.kv_tlm_destroy(c)


def read_all(lib, c, max_events=0, cap=None):
    cap = lib.kv_tlm_avail(c) if cap is None else cap
    out = np.zeros(cap, EVENT_DTYPE)
    n = lib.kv_tlm_read(c, max_events, out.ctypes.data, cap)
    return out[:n]


# --- creation, capacity and its overflow ------------------------------------------------------


@pytest.mark.parametrize(
    "capacity, expected",
    [
        (0, None),
        (3, None),
        (1 << 12, max(1 << 12, MIN_EVENTS)),
        (16, max(16, MIN_EVENTS)),
        (1 << 59, None),
        (1 << 60, None),
        (1 << 63, None),
    ],  # ring bytes (x2 for the mirror) overflow
)
def test_create_capacity(lib, capacity, expected):
    c = lib.kv_tlm_create(capacity)
    try:
        assert (lib.kv_tlm_capacity(c) if c else None) == expected
    finally:
        lib.kv_tlm_destroy(c)


def test_null_context_defaults(lib):
    assert lib.kv_tlm_probe(None, b"x", 1) == -4
    assert lib.kv_tlm_probe_id(None, b"x") == -4
    assert lib.kv_tlm_emit_checked(None, 0, 1.0) == -4
    assert lib.kv_tlm_probe_name(None, 0) is None
    assert [
        lib.kv_tlm_probe_count(None),
        lib.kv_tlm_capacity(None),
        lib.kv_tlm_avail(None),
        lib.kv_tlm_dropped(None),
        lib.kv_tlm_emitted(None, 0),
        lib.kv_tlm_block_bound(None, 9),
    ] == [0] * 6
    assert lib.kv_tlm_read(None, 0, None, 0) == 0 and lib.kv_tlm_resize(None, 512) == -4
    s = lib.kv_tlm_stats(None)
    assert (s.dropped, s.emitted, s.capacity, s.probes) == (0, 0, 0, 0)
    lib.kv_tlm_destroy(None)


# --- probes ----------------------------------------------------------------------------------


def test_probe_registration(lib, ctx):
    assert lib.kv_tlm_probe(ctx, b"agc.gain_db", 1) == 0
    assert lib.kv_tlm_probe(ctx, b"agc.level_db", 1) == 1
    assert lib.kv_tlm_probe(ctx, b"agc.gain_db", 4) == 0
    assert lib.kv_tlm_probe(ctx, b"x", 0) == -4 and lib.kv_tlm_probe(ctx, None, 1) == -4
    assert lib.kv_tlm_probe(ctx, b"n" * 32, 1) == -4
    assert lib.kv_tlm_probe(ctx, b"n" * 31, 1) == 2
    for i in range(3, 64):
        assert lib.kv_tlm_probe(ctx, b"p%d" % i, 1) == i
    assert lib.kv_tlm_probe(ctx, b"one too many", 1) == -4
    assert lib.kv_tlm_probe(ctx, b"p63", 2) == 63  # known names still re-register when full
    assert lib.kv_tlm_probe_count(ctx) == 64
    assert lib.kv_tlm_probe_id(ctx, b"agc.level_db") == 1 and lib.kv_tlm_probe_id(ctx, b"AGC.level_db") == -4
    assert lib.kv_tlm_probe_name(ctx, 1) == b"agc.level_db"
    assert lib.kv_tlm_probe_name(ctx, 64) is None and lib.kv_tlm_probe_name(ctx, -1) is None
    assert lib.kv_tlm_probe_id_at(ctx, 63) == 63 and lib.kv_tlm_probe_id_at(ctx, 64) == -4
    assert lib.kv_tlm_set_decim(ctx, b"p5", 3) == 0
    assert lib.kv_tlm_set_decim(ctx, b"p5", 0) == -4 and lib.kv_tlm_set_decim(ctx, b"nope", 3) == -4


def test_decimation_and_emitted(lib, ctx):
    pid = lib.kv_tlm_probe(ctx, b"d3", 3)
    for i in range(1, 11):
        assert lib.kv_tlm_emit_checked(ctx, pid, float(i)) == 0
    assert read_all(lib, ctx)["value"].tolist() == [1.0, 4.0, 7.0, 10.0]
    assert lib.kv_tlm_emitted(ctx, pid) == 4
    assert lib.kv_tlm_emit_checked(ctx, pid + 1, 1.0) == -4
    assert lib.kv_tlm_emit_checked(ctx, 2**32 - 1, 1.0) == -4
    assert lib.kv_tlm_emitted(ctx, 7) == 0 and lib.kv_tlm_emitted(ctx, -1) == 0
    # Re-registering restarts the count: the next publication is an event again.
    lib.kv_tlm_emit_checked(ctx, pid, 11.0)
    assert lib.kv_tlm_probe(ctx, b"d3", 2) == pid
    for v in (12.0, 13.0, 14.0):
        lib.kv_tlm_emit_checked(ctx, pid, v)
    assert read_all(lib, ctx)["value"].tolist() == [12.0, 14.0]


def test_full_ring_drops_and_counts(lib, ctx):
    pid = lib.kv_tlm_probe(ctx, b"v", 1)
    cap = lib.kv_tlm_capacity(ctx)
    for i in range(cap):
        lib.kv_tlm_emit_checked(ctx, pid, float(i))
    assert lib.kv_tlm_avail(ctx) == cap and lib.kv_tlm_dropped(ctx) == 0
    assert lib.kv_tlm_emit_checked(ctx, pid, -1.0) == 0
    assert lib.kv_tlm_avail(ctx) == cap and lib.kv_tlm_dropped(ctx) == 1
    s = lib.kv_tlm_stats(ctx)
    assert (s.dropped, s.emitted, s.capacity, s.probes) == (1, cap, cap, 1)
    assert read_all(lib, ctx)["value"].tolist() == list(range(cap))


def test_read_limits_and_wraparound(lib, ctx):
    pid = lib.kv_tlm_probe(ctx, b"v", 1)
    cap = lib.kv_tlm_capacity(ctx)
    counter = 0
    seen = []
    # Blocks of 5 and 7 against a capacity of a power of two: reads start and end everywhere,
    # many of them across the physical end of the ring.
    for _ in range(3 * cap // 7):
        for _ in range(7):
            lib.kv_tlm_emit_checked(ctx, pid, float(counter))
            counter += 1
        avail = lib.kv_tlm_avail(ctx)
        assert lib.kv_tlm_read_max_out(ctx) == avail
        block = read_all(lib, ctx, max_events=5, cap=64)
        assert len(block) == min(5, avail) and lib.kv_tlm_avail(ctx) == avail - len(block)
        seen.extend(block["value"].tolist())
    seen.extend(read_all(lib, ctx, max_events=0, cap=10 * cap)["value"].tolist())
    assert seen == [float(i) for i in range(counter)]
    assert lib.kv_tlm_read(ctx, 0, None, 5) == 0
    assert lib.kv_tlm_read(ctx, 0, np.zeros(1, EVENT_DTYPE).ctypes.data, 0) == 0


def test_event_layout(lib, ctx):
    pid = lib.kv_tlm_probe(ctx, b"layout", 1)
    ctypes.c_uint64.from_address(ctx + 8).value = 0x1122334455667788  # the context's stamp
    lib.kv_tlm_emit_checked(ctx, pid, 1.0 / 3.0)
    raw = read_all(lib, ctx).tobytes()
    assert raw == (0x1122334455667788).to_bytes(8, "little") + np.float32(1 / 3).tobytes() + bytes([pid, 0, 0, 0])


def test_block_bound(lib, ctx):
    assert lib.kv_tlm_block_bound(ctx, 100) == 0  # no probes yet
    lib.kv_tlm_probe(ctx, b"a", 1)
    lib.kv_tlm_probe(ctx, b"b", 1)
    assert lib.kv_tlm_block_bound(ctx, 100) == 200 and lib.kv_tlm_block_bound(ctx, 0) == 0
    assert lib.kv_tlm_block_bound(ctx, 2**63) == 2**64 - 1


def make_events(probes, values=None):
    ev = np.zeros(len(probes), EVENT_DTYPE)
    ev["probe"] = probes
    ev["value"] = np.arange(len(probes)) if values is None else values
    ev["stamp"] = 100 + np.arange(len(probes))
    return ev


def test_demux_counts_and_caps(lib):
    ev = make_events([0, 1, 0, 5, 2, 0, 1, 0, 70])
    counts = np.full(3, 99, np.uint64)
    lib.kv_tlm_demux_counts(ev.ctypes.data, len(ev), counts.ctypes.data, 3)
    assert counts.tolist() == [4, 2, 1]  # probes 5 and 70 are at or above the counts length
    lib.kv_tlm_demux_counts(None, 0, counts.ctypes.data, 3)
    assert counts.tolist() == [0, 0, 0]
    caps = np.array([2, 5, 0], np.uint64)
    values = [np.full(5, -1, np.float32) for _ in range(3)]
    stamps = [np.zeros(5, np.uint64) for _ in range(3)]
    vptr = (ctypes.c_void_p * 3)(values[0].ctypes.data, None, values[2].ctypes.data)
    sptr = (ctypes.c_void_p * 3)(*(s.ctypes.data for s in stamps))
    lib.kv_tlm_demux(ev.ctypes.data, len(ev), vptr, sptr, caps.ctypes.data, 3)
    assert values[0].tolist() == [0, 2, -1, -1, -1]  # only the first two of probe 0
    assert stamps[0][:2].tolist() == [100, 102] and stamps[1][:2].tolist() == [101, 106]
    assert np.all(values[2] == -1) and np.all(stamps[2] == 0)  # capacity 0
    lib.kv_tlm_demux(ev.ctypes.data, len(ev), None, None, caps.ctypes.data, 3)  # stores nothing
    lib.kv_tlm_demux(ev.ctypes.data, len(ev), vptr, sptr, None, 3)


def test_resize(lib, ctx):
    pid = lib.kv_tlm_probe(ctx, b"v", 2)
    cap = lib.kv_tlm_capacity(ctx)
    for i in range(2 * cap + 5):
        lib.kv_tlm_emit_checked(ctx, pid, float(i))
    assert lib.kv_tlm_dropped(ctx) == 3
    assert lib.kv_tlm_resize(ctx, cap) == 0 and lib.kv_tlm_resize(ctx, 1) == 0
    assert lib.kv_tlm_avail(ctx) == cap and lib.kv_tlm_dropped(ctx) == 3
    assert lib.kv_tlm_resize(ctx, 2**64 - 1) == -4  # needs more than 63 doublings
    assert lib.kv_tlm_resize(ctx, 2**60) == -4  # ring bytes overflow
    assert lib.kv_tlm_avail(ctx) == cap  # failed growth keeps the old ring and its events
    assert lib.kv_tlm_resize(ctx, cap + 1) == 0
    assert lib.kv_tlm_capacity(ctx) == 2 * cap
    assert lib.kv_tlm_avail(ctx) == 0 and lib.kv_tlm_dropped(ctx) == 0
    assert lib.kv_tlm_probe_count(ctx) == 1 and lib.kv_tlm_emitted(ctx, pid) == cap
    lib.kv_tlm_emit_checked(ctx, pid, 7.0)  # decimation counter kept: 2*cap+5 publications so far
    lib.kv_tlm_emit_checked(ctx, pid, 8.0)
    assert read_all(lib, ctx)["value"].tolist() == [8.0]


# --- the Python module -----------------------------------------------------------------------


def test_telemetry_object_basics():
    tlm = Telemetry(1024)
    assert tlm.capacity == max(1024, MIN_EVENTS) and tlm.avail == 0 and tlm.dropped == 0
    assert tlm.probe("a") == 0 and tlm.probe("b", decim=2) == 1 and tlm.probe("a", 3) == 0
    assert tlm.probes == ("a", "b") and tlm.probe_id("b") == 1
    with pytest.raises(KeyError):
        tlm.probe_id("c")
    tlm.stamp = 42
    assert tlm.stamp == 42
    for i in range(6):
        tlm.emit("b", i)
        tlm.emit(0, 10 + i)
    assert tlm.emitted("b") == 3 and tlm.emitted(0) == 2
    assert tlm.stats() == telemetry.TelemetryStats(0, 5, tlm.capacity, 2)
    assert tlm.block_bound(10) == 20
    ev = tlm.read(max_events=3)
    assert ev.dtype == EVENT_DTYPE and ev["probe"].tolist() == [1, 0, 1] and np.all(ev["stamp"] == 42)
    rest = tlm.split(tlm.read())
    assert rest["a"].values.tolist() == [13.0] and rest["b"].values.tolist() == [4.0]
    assert rest["a"].values.dtype == np.float32 and rest["b"].stamps.dtype == np.uint64
    tlm.set_decim("a", 1)
    with pytest.raises(KeyError):
        tlm.set_decim("zzz", 1)
    with pytest.raises(KeyError):
        tlm.emit(5, 1.0)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda t: t.probe("x" * 32), ValueError),
        (lambda t: t.probe("x", 0), ValueError),
        (lambda t: t.probe("x", 2**32), ValueError),
        (lambda t: t.probe(b"x"), TypeError),
        (lambda t: t.resize(-1), ValueError),
        (lambda t: t.resize(2**62), MemoryError),
        (lambda t: t.split(np.zeros(3, np.float64)), TypeError),
        (lambda t: t.read(-1), ValueError),
    ],
)
def test_telemetry_argument_errors(call, exc):
    with pytest.raises(exc):
        call(Telemetry())


@pytest.mark.parametrize(
    "capacity, exc", [(0, ValueError), (3, ValueError), (2**60, MemoryError), (2**64, MemoryError)]
)
def test_telemetry_refused_capacities(capacity, exc):
    with pytest.raises(exc):
        Telemetry(capacity)


def test_split_serves_every_probe_and_ignores_unknown_ones():
    tlm = Telemetry()
    tlm.probe("p0")
    tlm.probe("p1")
    tlm.probe("p2")
    ev = make_events([1, 9, 1, 0, 1], values=[1, 2, 3, 4, 5])
    parts = tlm.split(ev.reshape(5, 1))
    assert list(parts) == ["p0", "p1", "p2"]
    assert parts["p1"].values.tolist() == [1, 3, 5] and parts["p1"].stamps.tolist() == [100, 102, 104]
    assert parts["p0"].values.tolist() == [4] and parts["p2"].values.size == 0
    assert Telemetry().split(ev) == {}
    assert tlm.read_split()["p0"].values.size == 0


def test_wraparound_through_python_with_agc():
    x = (0.3 + 0.1j) * np.exp(0.01j * np.arange(8000)).astype(np.complex64)
    small, large = Telemetry(256), Telemetry(1 << 12)
    a, b = agc_mod.AGC(), agc_mod.AGC()
    a.set_telemetry(small, "agc")
    b.set_telemetry(large, "agc")
    gains = []
    for block in np.split(x, 10):  # 10 x 200 events through a ring of at least 256
        a.steps(block)
        gains.extend(small.read_split()["agc.gain_db"].values.tolist())
    b.steps(x)
    assert small.dropped == 0 and gains == large.read_split()["agc.gain_db"].values.tolist()
    assert len(gains) == 1000


def test_resize_and_drops_through_python():
    tlm = Telemetry(256)
    tlm.probe("v")
    for i in range(tlm.capacity + 10):
        tlm.emit("v", i)
    assert tlm.dropped == 10 and tlm.avail == tlm.capacity
    tlm.resize(tlm.capacity)
    assert tlm.avail == tlm.capacity
    tlm.resize(3 * tlm.capacity)
    assert tlm.capacity == max(1024, MIN_EVENTS * 4) and tlm.avail == 0 and tlm.dropped == 0
    assert tlm.probes == ("v",) and tlm.emitted("v") == max(256, MIN_EVENTS)


def test_close_and_context_manager():
    with Telemetry() as tlm:
        assert not tlm.closed and "capacity" in repr(tlm)
    assert tlm.closed and repr(tlm) == "<Telemetry closed>"
    tlm.close()
    for call in (lambda: tlm.avail, tlm.read, lambda: tlm.probe("x"), lambda: tlm._capsule, tlm.stats):
        with pytest.raises(ValueError, match="closed"):
            call()


class Closes:
    """An argument whose conversion closes the telemetry object it is passed to."""

    def __init__(self, tlm, value=0):
        self.tlm, self.value = tlm, value

    def __index__(self):
        self.tlm.close()
        return self.value

    def __float__(self):
        return float(self.__index__())

    def __array__(self, dtype=None, copy=None):
        self.tlm.close()
        return np.zeros(0, EVENT_DTYPE)


CLOSING_CALLS = {
    "read": lambda t, c: t.read(c),
    "emit value": lambda t, c: t.emit(0, c),
    "emit probe": lambda t, c: t.emit(c, 1.0),
    "emitted": lambda t, c: t.emitted(c),
    "probe decim": lambda t, c: t.probe("y", c),
    "set_decim": lambda t, c: t.set_decim("x", c),
    "block_bound": lambda t, c: t.block_bound(c),
    "resize": lambda t, c: t.resize(c),
    "stamp": lambda t, c: setattr(t, "stamp", c),
    "split": lambda t, c: t.split(c),
}


@pytest.mark.parametrize("call", CLOSING_CALLS)
def test_close_during_argument_conversion_raises_closed(call):
    # Only the converted call's own hold kept the context alive; without it, this was a
    # use-after-free (the audit's read() case).
    t = Telemetry(256)
    pid = t.probe("x")
    for i in range(100):
        t.emit(pid, float(i))
    with pytest.raises(ValueError, match="closed"):
        CLOSING_CALLS[call](t, Closes(t, 1))
    assert t.closed


@pytest.mark.threads
def test_close_from_another_thread_never_frees_under_a_call():
    import sys
    import threading

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for trial in range(200):
            t = Telemetry(256)
            started, failures = threading.Event(), []

            def hammer(tlm, pid):
                started.set()
                try:
                    while True:
                        tlm.emit(pid, 1.0)
                        tlm.read()
                        tlm.stats()
                        tlm.avail
                except ValueError as e:
                    if "closed" not in str(e):
                        failures.append(e)

            worker = threading.Thread(target=hammer, args=(t, t.probe("x")))
            worker.start()
            started.wait()
            t.close()
            del t  # the worker's reference is the last one
            worker.join()
            assert not failures, (trial, failures)
    finally:
        sys.setswitchinterval(switch)


@pytest.mark.threads
def test_the_owner_resizes_and_retunes_while_an_agc_steps_on_another_thread():
    # AGC.steps publishes without the interpreter lock; resize, set_decim and probe from the
    # owner's thread must not pull the ring or the probe table from under it.
    import threading

    from kvaro.agc import AGC

    t = Telemetry(1 << 12)
    agc = AGC()
    agc.set_telemetry(t, "a", 1)
    stop, failures = threading.Event(), []

    def step():
        x = np.full(1 << 16, 0.5, np.complex64)
        try:
            while not stop.is_set():
                agc.steps(x)
        except Exception as e:  # anything here is the fault under test
            failures.append(e)

    worker = threading.Thread(target=step)
    worker.start()
    try:
        for i in range(300):
            t.resize(1 << (10 + i % 8))
            t.set_decim("a.gain_db", 1 + i % 3)
            t.probe("a.level_db")
            t.read()
    finally:
        stop.set()
        worker.join()
    assert not failures
    assert set(t.probes) >= {"a.gain_db", "a.level_db"}


def test_capsule_name_and_pointer():
    tlm = Telemetry()
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    assert get_name(tlm._capsule) == b"kvaro.telemetry.kv_tlm"
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    assert get_pointer(tlm._capsule, b"kvaro.telemetry.kv_tlm") == tlm._ctx


# --- one producer, one consumer --------------------------------------------------------------


def _compile(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=300)


def test_spsc_under_thread_sanitizer(tmp_path):
    cxx = shutil.which(os.environ.get("CXX", "g++")) or shutil.which("g++")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sources = [
        os.path.join(root, p)
        for p in (
            "tests/native/tlm_spsc.cpp",
            "core/agc/agc_core.cpp",
            "core/agc/kv_tlm_core.cpp",
            "core/common/mirrored_ring.cpp",
        )
    ]
    if cxx is None or not all(os.path.exists(s) for s in sources):
        pytest.skip("needs g++ and the native sources")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    probe_src = tmp_path / "probe.cpp"
    probe_src.write_text("#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n")
    probe = _compile([cxx, "-fsanitize=thread", "-pthread", str(probe_src), "-o", str(tmp_path / "probe")], tmp_path)
    if probe.returncode != 0 or subprocess.run([str(tmp_path / "probe")], env=env, capture_output=True).returncode:
        pytest.skip("the compiler or this machine cannot run ThreadSanitizer programs")
    exe = tmp_path / "tlm_spsc"
    build = _compile(
        [
            cxx,
            "-std=c++20",
            "-O1",
            "-g",
            "-fsanitize=thread",
            "-ffp-contract=off",
            "-pthread",
            "-I" + os.path.join(root, "include"),
            "-I" + os.path.join(root, "core"),
            *sources,
            "-o",
            str(exe),
        ],
        tmp_path,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run(
        [str(exe)], env=dict(env, TSAN_OPTIONS="halt_on_error=1"), capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "ThreadSanitizer" not in run.stderr and run.stdout.strip().endswith("OK")
