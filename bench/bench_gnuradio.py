"""Throughput of the kvaro blocks in GNU Radio flowgraphs beside GNU Radio's own blocks doing the
same work, side by side in one run. Goals: the detector at least 3x digital.corr_est_cc, the
spectrum probe at least 3x GNU Radio's FFT + log-power chain, the AGC at least analog.agc3_cc.

Every case is a whole flowgraph: a vector source repeating a 2**18-sample capture, a head block
of N samples, the block(s) under test and a sink, built anew for each timed run (a flowgraph
started again runs on smaller buffers) and timed over tb.run(); the contenders take turns within
every repeat, and the rate is N over the median time. The buffers are GNU Radio's defaults,
as a flowgraph from GRC has them. Before timing, each pair is checked to give the same answer:

- detector: kvaro.gnuradio.detector and corr_est_cc with the same 127-sample PRBS-7 preamble, on
  noise with a burst every 8000 samples: both mark every burst (corr_est_cc its mark delay,
  126 samples, later).
- spectrum: spectrum_probe (no overlap, Hann, 16 frames of 4096 per report, vector output;
  and once more with a message sink on its report port, so that each report is built and
  sent) and stream_to_vector, fft_vcc (Hann), complex_to_mag_squared, integrate_ff (16 frames) and
  nlog10_ff scaled to dBFS: the same averaged levels (to 0.01 dB; the two Hann windows differ
  in their last digits).
- agc: kvaro.gnuradio.agc (gain published nowhere, and as a tag every 1000 updates) and agc3_cc,
  both levelling a stream with a 20 dB step to 0 dB.

Beside each pair the same flowgraph with a block that only copies its input (blocks.copy) is
timed: the most any block can reach there, since the source, the head block and the scheduler's
buffer hand-offs cost the same for every block in between. A goal of k x GNU Radio's block is
reachable only where that ceiling is above k times GNU Radio's rate; the goal notes say both.

Needs GNU Radio's Python bindings: run it with the interpreter of ``make test-gnuradio``,
``.venv-gr/bin/python bench/bench_gnuradio.py [--quick]``; ``bench/run_all.py`` skips it where
GNU Radio is absent. The GNU Radio figures sit in the goal notes (the table has no column for
them): kvaro's rate, GNU Radio's, and their ratio.
"""

from __future__ import annotations

import os
import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # finds _timing under python -P too
import _timing  # noqa: E402  first: it pins the reference libraries to one thread
import numpy as np
import pmt
from gnuradio import analog, blocks, digital, fft, gr
from gnuradio.fft import window

import kvaro.gnuradio as kg
from kvaro import prbs

CAPTURE = 1 << 18
NFFT, FRAMES = 4096, 16
PREAMBLE = (1.0 - 2.0 * prbs.bits("PRBS-7", 127)).astype(np.complex64)
REF = "GNU Radio"


def _capture(kind: str) -> np.ndarray:
    rng = np.random.default_rng(7)
    x = ((rng.standard_normal(CAPTURE) + 1j * rng.standard_normal(CAPTURE)) * 0.3).astype(np.complex64)
    if kind == "bursts":
        for s in range(1000, CAPTURE - 200, 8000):
            x[s : s + PREAMBLE.size] += PREAMBLE
    elif kind == "step":
        x[CAPTURE // 2 :] *= 10
    else:
        x += (0.1 * np.exp(2j * np.pi * 0.1 * np.arange(CAPTURE))).astype(np.complex64)
    return x


# Each builder connects the case's block(s) after `head` into `sink` and returns (what the run
# yields, the Python blocks, which must outlive the flowgraph).
Builder = Callable[[gr.top_block, gr.basic_block, Callable[[], object]], tuple[Callable[[], object], list[object]]]


def _flowgraph(
    x: np.ndarray, n: int, build: Builder, collect: bool
) -> tuple[gr.top_block, Callable[[], object], list[object]]:
    """Source, head, the case; with ``collect`` the output goes to a vector sink (to check the
    answer), else to a null sink (to time it)."""
    tb = gr.top_block()
    src = blocks.vector_source_c(x, True)
    head = blocks.head(gr.sizeof_gr_complex, n)
    tb.connect(src, head)

    def sink(vlen: int = 0) -> object:
        if collect:
            return blocks.vector_sink_f(vlen) if vlen else blocks.vector_sink_c()
        return blocks.null_sink(gr.sizeof_float * vlen if vlen else gr.sizeof_gr_complex)

    result, keep = build(tb, head, sink)
    return tb, result, keep + [src, head]


def _tags(snk: blocks.vector_sink_c, key: str) -> list[int]:
    return [t.offset for t in snk.tags() if pmt.symbol_to_string(t.key) == key]


def kvaro_detector(tb: gr.top_block, head: gr.basic_block, sink: Any) -> tuple[Callable[[], object], list[object]]:
    det, snk = kg.detector(PREAMBLE, 8.0), sink()
    tb.connect(head, det, snk)
    return lambda: _tags(snk, "kvaro_detect"), [det]


def corr_est(tb: gr.top_block, head: gr.basic_block, sink: Any) -> tuple[Callable[[], object], list[object]]:
    c, snk = digital.corr_est_cc(PREAMBLE.tolist(), 1, 0, 0.9, digital.THRESHOLD_ABSOLUTE), sink()
    tb.connect(head, c, snk)
    return lambda: [o - (PREAMBLE.size - 1) for o in _tags(snk, "corr_est")], []


def _probe(reports: bool) -> Builder:
    def build(tb: gr.top_block, head: gr.basic_block, sink: Any) -> tuple[Callable[[], object], list[object]]:
        probe = kg.spectrum_probe(nfft=NFFT, overlap=0.0, frames=FRAMES, peaks=5, vector_out=True)
        snk = sink(NFFT)
        tb.connect(head, probe, snk)
        if reports:  # every report built and received as a message, beside the vectors
            tb.msg_connect(probe, "spectrum", blocks.message_debug(), "store")
        return lambda: np.array(snk.data()).reshape(-1, NFFT), [probe]

    return build


def fft_chain(tb: gr.top_block, head: gr.basic_block, sink: Any) -> tuple[Callable[[], object], list[object]]:
    w = window.hann(NFFT)
    s1 = float(np.sum(np.asarray(w, np.float64)))
    chain = [
        blocks.stream_to_vector(gr.sizeof_gr_complex, NFFT),
        fft.fft_vcc(NFFT, True, w, True, 1),
        blocks.complex_to_mag_squared(NFFT),
        blocks.integrate_ff(FRAMES, NFFT),
        blocks.nlog10_ff(10, NFFT, -10 * np.log10(FRAMES * s1 * s1)),
    ]
    snk = sink(NFFT)
    tb.connect(head, *chain, snk)
    return lambda: np.array(snk.data()).reshape(-1, NFFT), []


def copy_only(tb: gr.top_block, head: gr.basic_block, sink: Any) -> tuple[Callable[[], object], list[object]]:
    c, snk = blocks.copy(gr.sizeof_gr_complex), sink()
    tb.connect(head, c, snk)
    return lambda: np.array(snk.data()), []


CEILING = "a block that only copies"


def _agc(**kw: object) -> Builder:
    def build(tb: gr.top_block, head: gr.basic_block, sink: Any) -> tuple[Callable[[], object], list[object]]:
        a, snk = kg.agc(**kw), sink()
        tb.connect(head, a, snk)
        return lambda: np.array(snk.data()), [a]

    return build


def agc3(tb: gr.top_block, head: gr.basic_block, sink: Any) -> tuple[Callable[[], object], list[object]]:
    a, snk = analog.agc3_cc(1e-2, 1e-3, 1.0, 1.0, 1), sink()
    tb.connect(head, a, snk)
    return lambda: np.array(snk.data()), []


def _timed(x: np.ndarray, n: int, build: Builder) -> float:
    tb, _, keep = _flowgraph(x, n, build, collect=False)
    t0 = time.perf_counter()
    tb.run()
    elapsed = time.perf_counter() - t0
    del keep
    return elapsed


def _side_by_side(x: np.ndarray, n: int, contenders: dict[str, Builder], repeat: int) -> dict[str, float]:
    for build in contenders.values():
        _timed(x, n, build)  # warm-up: plans, imports, page faults
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(repeat):
        for name, build in contenders.items():
            times[name].append(_timed(x, n, build))
    return {name: statistics.median(t) for name, t in times.items()}


def _answer(x: np.ndarray, build: Builder) -> object:
    tb, result, keep = _flowgraph(x, CAPTURE, build, collect=True)
    tb.run()
    out = result()
    del keep
    return out


def _same_answers() -> None:
    bursts, tone, step = _capture("bursts"), _capture("tone"), _capture("step")
    k, g = _answer(bursts, kvaro_detector), _answer(bursts, corr_est)
    assert isinstance(k, list) and isinstance(g, list) and len(k) >= 30
    assert k == g[: len(k)], "the detectors disagree"
    k, g = _answer(tone, _probe(reports=True)), _answer(tone, fft_chain)
    assert isinstance(k, np.ndarray) and isinstance(g, np.ndarray) and k.shape == g.shape and k.shape[0] >= 3
    np.testing.assert_allclose(k, g, atol=0.01)
    for build in (_agc(publish="none"), agc3):
        y = _answer(step, build)
        assert isinstance(y, np.ndarray)
        tail = y[-CAPTURE // 8 :]
        level = 10 * np.log10(np.mean(np.abs(tail) ** 2))
        assert abs(level) < 1.0, f"not levelled: {level:.2f} dB"


def rows(quick: bool = False) -> list[_timing.Row]:
    _same_answers()
    n, repeat = (1 << 21, 3) if quick else (1 << 23, 5)
    cases: list[tuple[str, str, Builder, Builder]] = [
        ("detector", "detector vs corr_est_cc, 127-sample preamble", kvaro_detector, corr_est),
        ("spectrum", f"spectrum_probe vs FFT + log-power chain, {FRAMES} x {NFFT}", _probe(False), fft_chain),
        ("spectrum", f"spectrum_probe vs FFT + log-power chain, {FRAMES} x {NFFT}, + reports", _probe(True), fft_chain),
        ("agc", "agc vs agc3_cc, gain published nowhere", _agc(publish="none"), agc3),
        ("agc", "agc vs agc3_cc, gain tagged every 1000 updates", _agc(), agc3),
    ]
    captures = {"detector": "bursts", "spectrum": "tone", "agc": "step"}
    result = []
    for kind, case, kvaro_build, ref_build in cases:
        contenders = {"kvaro": kvaro_build, REF: ref_build, CEILING: copy_only}
        t = _side_by_side(_capture(captures[kind]), n, contenders, repeat)
        refs = {REF: t[REF], CEILING: t[CEILING]}
        result.append(_timing.Row("GNU Radio flowgraph", f"{case}, 2^{n.bit_length() - 1} S", t["kvaro"], refs, n))
    return result


GOALS = {"detector": 3.0, "spectrum_probe": 3.0, "agc": 1.0}


def goals(result: list[_timing.Row]) -> list[str]:
    lines = []
    for r in result:
        goal = GOALS[r.case.split()[0]]
        ratio = r.refs[REF] / r.kvaro
        ceiling = r.refs[REF] / r.refs[CEILING]
        what = (
            f"kvaro {r.items / r.kvaro / 1e6:.1f} MS/s, GNU Radio {r.items / r.refs[REF] / 1e6:.1f} MS/s: "
            f"{ratio:.2f}x, goal >= {goal:g}x; {CEILING} {r.items / r.refs[CEILING] / 1e6:.1f} MS/s "
            f"({ceiling:.2f}x GNU Radio's, the most any block reaches in this flowgraph)"
        )
        lines.append(_timing.goal_line(r, what, ratio >= goal))
    return lines


if __name__ == "__main__":
    _timing.standalone_main(rows, __doc__)
