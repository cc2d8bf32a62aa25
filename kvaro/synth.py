"""Synthetic test recordings: tones, QPSK bursts, noise, a level step and a carrier phase offset.

`synthesize(settings)` makes the samples and says where everything is; `write(settings, out)`
writes them as a SigMF recording (one annotation per burst, labelled ``burst``) together with
two small files the other commands take as inputs:

    <base>.ref.npy    the detector reference: the start of every burst's waveform, over its
                      preamble and marker (complex64), for ``kvaro detect --ref``; a detection
                      is where a burst starts
    <base>.truth.npy  the symbol indices of one burst (uint8: preamble, marker, payload; every
                      burst carries the same), for ``kvaro ber --truth``

With `symbols` > 0 the recording is instead a symbol-rate stream (one sample per symbol, for
``kvaro ber`` without ``--bursts``): that many M-PSK symbols (random, or PRBS-`prbs`) at the
Es/N0 asked for, turned by the phase offset; the truth file holds them all.

Levels are powers in dBFS (0 dBFS: a complex sample of magnitude 1). The noise is white and
complex Gaussian at `noise_dbfs` over the whole band; the bursts' power follows from the Es/N0
asked for (Es/N0 = burst power x samples per symbol / noise power). The level step multiplies
everything from `step_s` on, as a front-end gain change does; a step that would fall inside a
burst is moved to the middle of the gap before that burst (`Synthesized.step_sample` says where
it is), since a receiver without gain control cannot be scored across one. The phase offset
turns the bursts only, as a carrier offset between transmitter and receiver does.
"""

from __future__ import annotations

import math
import os
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np

from kvaro._demo_signal import BurstFormat

# SigMF datatypes a synthetic recording can be written in, with their full-scale amplitude.
DATATYPES = {"cf32_le": None, "ci16_le": 32767, "ci8": 127}
MODULATIONS = {"bpsk": 2, "qpsk": 4, "8psk": 8}
PRBS_ORDERS = (7, 9, 15, 23, 31)


@dataclass
class SynthSettings:
    rate_hz: float = 1.0e6
    center_hz: float | None = 915.0e6
    duration_s: float = 0.25
    tones: list[tuple[float, float]] = field(
        default_factory=lambda: [(-350.0e3, -20.0), (400.0e3, -30.0)]
    )  # (offset Hz, dBFS)
    noise_dbfs: float = -40.0
    bursts: bool = True
    esn0_db: float = 11.0
    sps: int = 4
    rolloff: float = 0.35
    payload: int = 256
    gap: int = 1024  # noise-only samples before each burst
    phase_deg: float = 40.0
    step_db: float = 10.0
    step_s: float | None = 0.02  # None: no level step
    seed: int = 1
    datatype: str = "cf32_le"
    symbols: int = 0  # > 0: a symbol-rate stream of that many symbols instead
    mod: str = "qpsk"  # of the symbol-rate stream
    prbs: int | None = None  # the stream's symbols are PRBS-prbs (else random)
    annotate_bursts: bool = True  # one SigMF annotation per burst

    def check(self) -> None:
        """Raise ValueError naming the option when a setting cannot be synthesised."""
        rules = [
            (self.rate_hz > 0, "--rate must be positive"),
            (self.duration_s > 0, "--duration must be positive"),
            (self.sps >= 2, "--sps must be at least 2"),
            (0.0 <= self.rolloff <= 1.0, "--rolloff must lie in [0, 1]"),
            (self.payload >= 1, "--payload must be at least 1"),
            (self.gap >= 0, "--gap must not be negative"),
            (self.datatype in DATATYPES, f"--datatype must be one of {', '.join(DATATYPES)}"),
            (all(abs(f) < self.rate_hz / 2 for f, _ in self.tones), "every --tone frequency must lie within +-rate/2"),
        ]
        for ok, message in rules:
            if not ok:
                raise ValueError(message)
        if self.mod not in MODULATIONS:
            raise ValueError(f"--mod must be one of {', '.join(MODULATIONS)}")
        if self.prbs is not None and self.prbs not in PRBS_ORDERS:
            raise ValueError(f"--prbs must be one of {', '.join(map(str, PRBS_ORDERS))}")
        if self.symbols < 0:
            raise ValueError("--symbols must not be negative")
        if self.num_samples < 1:
            raise ValueError("--duration is shorter than one sample")

    @property
    def num_samples(self) -> int:
        if self.symbols > 0:
            return self.symbols
        return int(round(self.duration_s * self.rate_hz))

    @property
    def burst_dbfs(self) -> float:
        return self.noise_dbfs - 10 * math.log10(self.sps) + self.esn0_db

    @property
    def step_sample(self) -> int | None:
        if self.step_s is None:
            return None
        return int(round(self.step_s * self.rate_hz))

    def burst_format(self) -> BurstFormat:
        return BurstFormat(sps=self.sps, rolloff=self.rolloff, payload_len=self.payload)


@dataclass
class Synthesized:
    """The samples and what is in them."""

    samples: np.ndarray  # complex64
    settings: SynthSettings
    burst_starts: list[int]  # first sample of each burst waveform
    burst_len: int  # samples per burst waveform
    reference: np.ndarray  # detector reference (complex64)
    truth: np.ndarray  # symbol indices of one burst (uint8)
    step_sample: int | None  # where the level step is (None: none)

    def annotations(self) -> list[dict[str, Any]]:
        fmt = self.settings.burst_format()
        return [
            {
                "core:sample_start": start,
                "core:sample_count": self.burst_len,
                "core:label": "burst",
                "core:comment": f"QPSK burst {i}: {fmt.preamble_len} preamble, "
                f"{fmt.marker_len} marker, {fmt.payload_len} payload symbols",
            }
            for i, start in enumerate(self.burst_starts)
        ]

    def description(self) -> str:
        s = self.settings
        if s.symbols > 0:
            pattern = f"PRBS-{s.prbs}" if s.prbs is not None else f"random (seed {s.seed})"
            return (
                f"kvaro synth: {s.symbols} {s.mod.upper()} symbols, one sample each, "
                f"{pattern}, Es/N0 {s.esn0_db:g} dB, phase {s.phase_deg:+g} deg"
            )
        tones = ", ".join(f"{f / 1e3:+g} kHz at {p:g} dBFS" for f, p in s.tones) or "none"
        parts = [f"kvaro synth: tones {tones}; noise {s.noise_dbfs:g} dBFS"]
        if s.bursts:
            parts.append(
                f"{len(self.burst_starts)} QPSK bursts at {s.rate_hz / s.sps / 1e3:g} kBd, "
                f"RRC {s.rolloff:g}, Es/N0 {s.esn0_db:g} dB, phase {s.phase_deg:+g} deg"
            )
        if self.step_sample is not None:
            parts.append(f"level step {s.step_db:+g} dB at sample {self.step_sample}")
        return "; ".join(parts) + f"; seed {s.seed}"


def psk_points(m: int) -> np.ndarray:
    """Symbol index t at angle 2 pi t / m (+ pi/4 for QPSK), as kvaro.ber.BerMeter maps M-PSK."""
    points: np.ndarray = np.exp(1j * (2 * np.pi * np.arange(m) / m + (np.pi / 4 if m == 4 else 0.0)))
    return points


def symbol_stream(s: SynthSettings) -> Synthesized:
    m = MODULATIONS[s.mod]
    rng = np.random.default_rng(s.seed)
    if s.prbs is not None:
        from kvaro import prbs

        truth = prbs.symbols(f"PRBS-{s.prbs}", m, s.symbols).astype(np.uint8)
    else:
        truth = rng.integers(0, m, s.symbols).astype(np.uint8)
    noise = rng.standard_normal((s.symbols, 2)).astype(np.float32).view(np.complex64)[:, 0]
    amplitude = math.sqrt(10 ** ((s.noise_dbfs + s.esn0_db) / 10))  # Es / N0 per symbol
    x = amplitude * np.exp(1j * math.radians(s.phase_deg)) * psk_points(m)[truth]
    x = (x + math.sqrt(10 ** (s.noise_dbfs / 10) / 2) * noise).astype(np.complex64)
    return Synthesized(
        samples=x,
        settings=s,
        burst_starts=[],
        burst_len=0,
        reference=np.zeros(0, np.complex64),
        truth=truth,
        step_sample=None,
    )


def synthesize(s: SynthSettings) -> Synthesized:
    s.check()
    if s.symbols > 0:
        return symbol_stream(s)
    n = s.num_samples
    rng = np.random.default_rng(s.seed)
    noise = rng.standard_normal((n, 2)).astype(np.float32).view(np.complex64)[:, 0]
    x = (np.float32(math.sqrt(10 ** (s.noise_dbfs / 10) / 2)) * noise).astype(np.complex64)
    t = np.arange(n) / s.rate_hz
    for freq, level in s.tones:
        x += (math.sqrt(10 ** (level / 10)) * np.exp(2j * np.pi * freq * t)).astype(np.complex64)

    fmt = s.burst_format()
    starts: list[int] = []
    if s.bursts:
        amplitude = math.sqrt(10 ** (s.burst_dbfs / 10) * s.sps)  # unit-energy pulses: power/sps
        burst = amplitude * np.exp(1j * math.radians(s.phase_deg)) * fmt.waveform()
        burst = burst.astype(np.complex64)
        slot = s.gap + burst.size
        for first in range(s.gap, n - burst.size + 1, slot):
            x[first : first + burst.size] += burst
            starts.append(first)

    step = s.step_sample
    for first in starts:
        if step is not None and first <= step < first + fmt.waveform_len:
            step = first - s.gap // 2
    if step is not None and step < n:
        x[max(step, 0) :] *= np.float32(10 ** (s.step_db / 20))
    head = (fmt.marker_start + fmt.marker_len) * fmt.sps
    reference = fmt.waveform()[:head].astype(np.complex64)
    return Synthesized(
        samples=x,
        settings=s,
        burst_starts=starts,
        burst_len=fmt.waveform_len,
        reference=reference,
        truth=fmt.truth.copy(),
        step_sample=step,
    )


def base_of(path: str) -> str:
    for ext in (".sigmf-meta", ".sigmf-data", ".sigmf"):
        if path.endswith(ext):
            return path[: -len(ext)]
    return path


def quantize(x: np.ndarray, datatype: str) -> np.ndarray:
    """The samples as `datatype` stores them; refuses levels that would clip."""
    full = DATATYPES[datatype]
    if full is None:
        return x
    peak = float(np.max(np.abs(x.view(np.float32)))) if x.size else 0.0
    if peak * full > full:
        raise ValueError(
            f"the samples reach {20 * math.log10(peak):+.1f} dBFS per component and "
            f"would clip in {datatype}; lower --noise, --tone or --step levels"
        )
    return x


@dataclass
class Written:
    meta: str
    reference: str | None  # None for a symbol-rate stream
    truth: str
    synthesized: Synthesized


def write(s: SynthSettings, out: str) -> Written:
    """Synthesise and write the SigMF recording `out` plus its reference and truth files."""
    from kvaro.io import write_sigmf

    syn = synthesize(s)
    base = base_of(out)
    parent = os.path.dirname(os.path.abspath(base))
    os.makedirs(parent, exist_ok=True)
    meta = write_sigmf(
        base,
        quantize(syn.samples, s.datatype),
        rate=s.rate_hz,
        center=s.center_hz,
        annotations=syn.annotations() if s.annotate_bursts else (),
        datatype=s.datatype,
        description=syn.description(),
    )
    reference = base + ".ref.npy" if syn.reference.size else None
    if reference is not None:
        np.save(reference, syn.reference)
    np.save(base + ".truth.npy", syn.truth)
    return Written(meta=meta, reference=reference, truth=base + ".truth.npy", synthesized=syn)


def settings_dict(s: SynthSettings) -> dict[str, Any]:
    d = asdict(s)
    d["tones"] = [{"offset_hz": f, "level_dbfs": p} for f, p in s.tones]
    return d
