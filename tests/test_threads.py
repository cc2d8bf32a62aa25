"""Threads: the 2-D types split their transforms across `nthreads` with bit-identical results,
and objects used from several Python threads give the results of sequential calls."""

import sys
import threading
import time

import numpy as np
import pytest
from conftest import complex_noise, misaligned_view

from kvaro import spectral

pytestmark = pytest.mark.threads

C64 = np.complex64
THREAD_COUNTS = [2, 3, 16, 0, -1]


def fft2d_run(shape, nthreads, x):
    f = spectral.FFT2D(*shape, -1, nthreads)
    return f.execute_cf32(x.astype(C64)), f.execute_cf64(x), f.execute_inplace_cf32(x.astype(C64)[:-3])


def corr2d_run(shape, nthreads, x):
    ref = x[: shape[0] * shape[1]].reshape(shape).astype(C64)
    c = spectral.Corr2D(ref, dwell=2, nthreads=nthreads, ny_out=shape[0] + 2, nx_out=shape[1] + 4)
    c.execute(x.astype(C64))
    return (c.execute(x.astype(C64)[::-1]),)


def corr2d_rows_run(shape, nthreads, x):
    """The row path (reference in row 0 only): interpolated rows, a short frame, a single lag."""
    ref = np.zeros(shape, C64)
    ref[0] = x[: shape[1]]
    c = spectral.Corr2D(ref, dwell=2, nthreads=nthreads, nx_out=shape[1] + 5)
    c.execute(x.astype(C64)[: -shape[1] - 2])
    lag = spectral.Corr2D(ref, dwell=1, nthreads=nthreads, col_out=shape[1] // 3)
    return c.execute(x.astype(C64)[::-1]), lag.execute(x.astype(C64)[: -shape[1] - 2])


def detector2d_run(shape, nthreads, x):
    ref = x[: shape[0] * shape[1]].reshape(shape).astype(C64)
    d = spectral.CorrDetector2D(ref, nthreads=nthreads)
    stream = np.concatenate([x, ref.ravel(), x]).astype(C64)
    return d.push(stream), np.array(d.last_corr)


# (runner, grid): float plans (sizes of 2, 3, 5 and 16), a short last row batch, one row per
# batch, widened sizes, a single row, tall.
CASES = [
    (fft2d_run, (64, 48)),
    (fft2d_run, (40, 80)),
    (fft2d_run, (5, 4096)),
    (fft2d_run, (33, 17)),
    (fft2d_run, (1, 80)),
    (fft2d_run, (96, 3)),
    (corr2d_run, (16, 32)),
    (corr2d_run, (5, 7)),
    (corr2d_rows_run, (24, 48)),
    (corr2d_rows_run, (7, 33)),
    (detector2d_run, (32, 32)),
]


@pytest.mark.parametrize("run,shape", CASES, ids=lambda v: getattr(v, "__name__", str(v)))
def test_results_do_not_depend_on_the_thread_count(run, shape, rng):
    x = complex_noise(rng, shape[0] * shape[1])
    one = run(shape, 1, x)
    for nthreads in THREAD_COUNTS:
        for a, b in zip(one, run(shape, nthreads, x), strict=False):
            assert a is not None and b is not None
            if isinstance(a, list):
                assert a == b
            else:
                assert a.tobytes() == b.tobytes(), f"nthreads={nthreads}"


def test_threaded_fft2d_is_the_dft(rng):
    x = complex_noise(rng, (48, 80))
    got = spectral.FFT2D(48, 80, -1, 0).execute_cf64(x)
    np.testing.assert_allclose(got, np.fft.fft2(x).ravel(), rtol=0, atol=1e-10 * np.abs(x).sum())
    inv = spectral.FFT2D(48, 80, +1, 4).execute_cf64(np.fft.fft2(x))
    np.testing.assert_allclose(inv, x.ravel() * x.size, rtol=0, atol=1e-9 * x.size)


# -- one object, several threads; the interpreter lock released in long calls -----------------


def run_threads(target, count):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as exc:  # reported by the test thread
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_threads_sharing_an_engine_take_turns(rng):
    # Misaligned inputs go through the plan's shared staging buffers, which calls running at
    # once would overwrite.
    fft = spectral.FFT(4096)
    inputs = [misaligned_view(4096, C64) for _ in range(6)]
    for x in inputs:
        x[:] = complex_noise(rng, 4096, C64)
    expect = [spectral.FFT(4096).execute_cf32(x) for x in inputs]

    def work(i):
        out = misaligned_view(4096, C64)
        for _ in range(30):
            assert fft.execute_cf32(inputs[i]).tobytes() == expect[i].tobytes()
            assert fft.execute_inplace_cf32(inputs[i], out).tobytes() == expect[i].tobytes()

    run_threads(work, len(inputs))


def test_threads_sharing_a_detector_see_every_chunk_once(rng):
    # Max hold and detections in order per chunk do not depend on how turns interleave.
    ref = complex_noise(rng, 512, C64)
    chunks = [complex_noise(rng, 512 * 8, C64) for _ in range(8)]
    for c in chunks:
        c[1024:1536] += ref * 4
    psd = spectral.PSD(n=512, mode="maxhold")
    det = spectral.CorrDetector(ref, threshold=10.0)
    found = [None] * len(chunks)

    def work(i):
        psd.accumulate(chunks[i])
        found[i] = det.push(chunks[i])

    run_threads(work, len(chunks))
    one = spectral.PSD(n=512, mode="maxhold")
    for c in chunks:
        one.accumulate(c)
    assert psd.count == one.count == 64
    assert psd.psd_db().tobytes() == one.psd_db().tobytes()
    assert sum(len(f) for f in found) == len(chunks)  # one burst per chunk, each in its own frame


def started(work):
    """A thread running work(), returned once it has started."""
    running = threading.Event()

    def run():
        running.set()
        work()

    worker = threading.Thread(target=run)
    worker.start()
    running.wait()
    return worker


def long_accumulate():
    """A PSD, and 2^22 samples to feed it in one call."""
    return spectral.PSD(n=1024), np.ones(1 << 22, C64)


def ticks_while(work):
    """How often this thread ran while another thread ran work(), with no forced switch of
    threads: only a call that releases the interpreter lock lets this thread in."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        worker = started(work)
        ticks = 0
        while worker.is_alive():
            ticks += 1
            time.sleep(0)
        worker.join()
    finally:
        sys.setswitchinterval(before)
    return ticks


def test_long_calls_let_other_threads_run():
    psd, x = long_accumulate()
    assert ticks_while(lambda: psd.accumulate(x)) > 20
    assert psd.count == 4096


def test_long_conversions_let_other_threads_run():
    from kvaro import io

    raw = np.arange(1 << 23, dtype=np.int16)
    out = np.empty(raw.size // 2, C64)
    assert ticks_while(lambda: [io.convert(raw, "ci16_le", out) for _ in range(8)]) > 20
    assert out.tobytes() == (raw.astype(np.float32) * np.float32(1 / 32768)).view(C64).tobytes()


@pytest.mark.parametrize(
    "fmt, dtype",
    [("ci16_le", "<i2"), ("ci16_be", ">i2"), ("ci8", "i1"), ("cu8", "u1"), ("cf64_be", ">f8"), ("cf32_le", "<f4")],
)
def test_conversions_on_threads_equal_sequential_ones(fmt, dtype, rng):
    # Parts of one raw array into parts of one out array at once, as threads reading parts of
    # a recording do, each part long enough to run without the interpreter lock.
    from kvaro import io

    parts, part = 8, 3 * 2048 + 5
    if np.dtype(dtype).kind == "f":
        raw = (rng.standard_normal(2 * parts * part) * 1e3).astype(dtype)
    else:
        raw = rng.integers(np.iinfo(dtype).min, np.iinfo(dtype).max, 2 * parts * part, endpoint=True).astype(dtype)
    expect = io.convert(raw, fmt)
    out = np.full(parts * part, np.nan, C64)

    def work(i):
        for _ in range(20):
            io.convert(raw[2 * i * part : 2 * (i + 1) * part], fmt, out[i * part : (i + 1) * part])

    run_threads(work, parts)
    assert out.tobytes() == expect.tobytes()


def test_destroy_waits_for_a_call_on_another_thread():
    psd, x = long_accumulate()
    worker = started(lambda: psd.accumulate(x))
    psd.destroy()
    worker.join()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        psd.accumulate(np.ones(1024, C64))


def test_agcs_on_one_context_publish_from_different_threads():
    from kvaro.agc import AGC
    from kvaro.telemetry import Telemetry

    tlm = Telemetry(1 << 16)
    agcs = [AGC() for _ in range(4)]
    for i, a in enumerate(agcs):
        a.set_telemetry(tlm, f"a{i}")
    x = np.full(8 * 2000, 0.5, C64)
    run_threads(lambda i: agcs[i].steps(x), len(agcs))
    assert tlm.dropped == 0
    assert [tlm.emitted(f"a{i}.gain_db") for i in range(4)] == [2000] * 4
