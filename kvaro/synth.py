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
from numpy.typing import NDArray

from kvaro.errors import KvaroError
from kvaro.modulation import MODULATIONS, psk_points

# SigMF datatypes a synthetic recording can be written in, with their full-scale amplitude.
DATATYPES = {"cf32_le": None, "ci16_le": 32767, "ci8": 127}
PRBS_ORDERS = (7, 9, 15, 23, 31)
#: The most samples a synthetic recording holds: it is made in memory, some 40 bytes per sample.
MAX_SAMPLES = 1 << 30
#: The widest level, dBFS or dB, a synthetic recording takes: 10^(300/10) is far past any full
#: scale and still a float32 amplitude.
MAX_DB = 300.0

#: Symbols on each side of the root-raised-cosine pulse's centre, for the transmitted pulse and
#: the receiver's matched filter alike (kvaro.measure.bursts places a burst by their two delays).
RRC_SPAN = 8

# The bursts' points, rounded to single precision before the pulses shape them.
_QPSK_POINTS = psk_points(4).astype(np.complex64)


def rrc_taps(sps: int, rolloff: float, span: int = RRC_SPAN) -> NDArray[np.float64]:
    """The root-raised-cosine pulse, normalised to unit energy.

    Parameters
    ----------
    sps : int
        Samples per symbol.
    rolloff : float
        Excess bandwidth, in [0, 1].
    span : int, optional
        Symbols on each side of the centre.

    Returns
    -------
    ndarray of float64
        2 * span * sps + 1 taps, the centre at index span * sps.
    """
    t = np.arange(-span * sps, span * sps + 1) / sps
    b = rolloff
    taps = np.empty(t.size)
    for i, ti in enumerate(t):
        if ti == 0.0:
            taps[i] = 1.0 - b + 4.0 * b / np.pi
        elif b > 0.0 and abs(abs(ti) - 1.0 / (4.0 * b)) < 1e-12:
            taps[i] = (
                b
                / np.sqrt(2.0)
                * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * b)) + (1 - 2 / np.pi) * np.cos(np.pi / (4 * b)))
            )
        else:
            num = np.sin(np.pi * ti * (1 - b)) + 4 * b * ti * np.cos(np.pi * ti * (1 + b))
            taps[i] = num / (np.pi * ti * (1 - (4 * b * ti) ** 2))
    out: NDArray[np.float64] = taps / float(np.sqrt(np.sum(taps**2)))
    return out


_FRANK_LEN = 16


def _frank_sequence() -> NDArray[np.uint8]:
    """The 16-symbol Frank sequence as QPSK indices.

    Its periodic autocorrelation is zero at every non-zero lag, so the correlation peak of a
    repeated preamble stands clear of its own sidelobes; with q = 4 its phases are multiples of
    pi/2, which are QPSK points after the constant pi/4 turn.
    """
    q = 4
    j, k = np.divmod(np.arange(q * q), q)
    out: NDArray[np.uint8] = ((j * k) % q).astype(np.uint8)
    return out


@dataclass(frozen=True)
class BurstFormat:
    """Layout and waveform of one QPSK burst; ``truth`` holds the symbol indices of the whole burst.

    Every burst carries the same known symbols, as a transmitter sending a test pattern does::

        [ preamble: one short sequence repeated ][ marker ][ payload ]

    The repeated preamble lets a correlation detector with a one-period reference see a full
    correlation peak in at least one of its fixed frames wherever the burst starts; the marker
    lets the error-rate meter find the exact symbol alignment and carrier phase; the payload is
    what is scored (with the preamble: every symbol but the marker's).
    """

    sps: int = 4
    rolloff: float = 0.35
    span: int = RRC_SPAN
    repeats: int = 4  # preamble periods
    marker_len: int = 64
    payload_len: int = 1024
    seed: int = 7
    truth: NDArray[np.uint8] = field(init=False, repr=False, compare=False)
    taps: NDArray[np.float64] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        rng = np.random.default_rng(self.seed)
        rest = rng.integers(0, 4, self.marker_len + self.payload_len)
        truth = np.concatenate([np.tile(_frank_sequence(), self.repeats), rest]).astype(np.uint8)
        object.__setattr__(self, "truth", truth)
        object.__setattr__(self, "taps", rrc_taps(self.sps, self.rolloff, self.span))

    @property
    def period(self) -> int:
        """Preamble period in symbols."""
        return _FRANK_LEN

    @property
    def preamble_len(self) -> int:
        """Preamble symbols."""
        return self.period * self.repeats

    @property
    def marker_start(self) -> int:
        """Truth index of the marker's first symbol."""
        return self.preamble_len

    @property
    def delay(self) -> int:
        """Samples from the start of a pulse to its centre (the filter delay)."""
        return self.span * self.sps

    @property
    def waveform_len(self) -> int:
        """Samples of one burst waveform."""
        return self.truth.size * self.sps + self.taps.size - 1

    def waveform(self) -> NDArray[np.complex128]:
        """The burst as transmitted: unit-energy pulses, so each symbol carries Es = 1.

        Returns
        -------
        ndarray of complex128
            :attr:`waveform_len` samples.
        """
        impulses = np.zeros(self.truth.size * self.sps, np.complex128)
        impulses[:: self.sps] = _QPSK_POINTS[self.truth]
        out: NDArray[np.complex128] = np.convolve(impulses, self.taps)
        return out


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
        """Refuse settings that cannot be synthesised.

        Every number must be finite, every level (dBFS or dB) within +-:data:`MAX_DB`, and the
        recording at most :data:`MAX_SAMPLES` samples long (it is made in memory).

        Raises
        ------
        ValueError
            Naming the ``kvaro synth`` option at fault and what it must be.
        """
        numbers = [
            ("--rate", self.rate_hz),
            ("--duration", self.duration_s),
            ("--noise", self.noise_dbfs),
            ("--esn0", self.esn0_db),
            ("--rolloff", self.rolloff),
            ("--phase", self.phase_deg),
            ("--step", self.step_db),
            ("--center", 0.0 if self.center_hz is None else self.center_hz),
            ("--step-at", 0.0 if self.step_s is None else self.step_s),
        ] + [("--tone", v) for tone in self.tones for v in tone]
        for option, value in numbers:
            if not math.isfinite(value):
                raise ValueError(f"{option} must be a finite number, got {value}")
        levels = [("--noise", self.noise_dbfs), ("--esn0", self.esn0_db), ("--step", self.step_db)]
        for option, level in levels + [("--tone", level) for _, level in self.tones]:
            if abs(level) > MAX_DB:
                raise ValueError(f"{option} {level:g} dB lies outside +-{MAX_DB:g} dB")
        # The highest level anything reaches (the bursts' power is below noise + Es/N0).
        stepped = self.step_s is not None and self.symbols == 0
        top = max([self.noise_dbfs, self.noise_dbfs + self.esn0_db] + [level for _, level in self.tones])
        top += max(self.step_db, 0.0) if stepped else 0.0
        if top > MAX_DB:
            raise ValueError(f"--noise, --esn0, --tone and --step reach {top:g} dBFS, past {MAX_DB:g} dBFS")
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
        if self.symbols > MAX_SAMPLES or (self.symbols == 0 and self.duration_s * self.rate_hz > MAX_SAMPLES):
            what = "--symbols" if self.symbols else "--duration x --rate"
            raise ValueError(f"{what} asks for more than {MAX_SAMPLES} samples, the most kvaro synth makes")
        if self.num_samples < 1:
            raise ValueError("--duration is shorter than one sample")

    @property
    def num_samples(self) -> int:
        """Samples the recording holds."""
        if self.symbols > 0:
            return self.symbols
        return int(round(self.duration_s * self.rate_hz))

    @property
    def burst_dbfs(self) -> float:
        """Power of the bursts, dBFS, from the noise level and the Es/N0."""
        return self.noise_dbfs - 10 * math.log10(self.sps) + self.esn0_db

    @property
    def step_sample(self) -> int | None:
        """Sample index the level step is asked for (None: no step); see :attr:`Synthesized.step_sample`."""
        if self.step_s is None:
            return None
        return int(round(self.step_s * self.rate_hz))

    def burst_format(self) -> BurstFormat:
        """The layout of the bursts these settings make.

        Returns
        -------
        BurstFormat
        """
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
        """One SigMF annotation per burst, labelled ``burst``, over its whole waveform.

        Returns
        -------
        list of dict
            ``core:sample_start``, ``core:sample_count``, ``core:label`` and ``core:comment``.
        """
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
        """What the recording holds, in one line, for its ``core:description``.

        Returns
        -------
        str
        """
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


def psk_in_noise(
    m: int, truth: np.ndarray, esn0_db: float, noise_dbfs: float, phase_deg: float, rng: np.random.Generator
) -> np.ndarray:
    """M-PSK symbols at one sample each, rotated by ``phase_deg``, in white Gaussian noise.

    The one model of a symbol-rate link: ``kvaro synth --symbols`` and the simulated sweeps of
    :mod:`kvaro.campaign` both draw their samples here.

    Parameters
    ----------
    m : int
        The order: 2, 4 or 8.
    truth : ndarray of uint8
        The symbol indices sent.
    esn0_db : float
        Es/N0 per symbol, dB.
    noise_dbfs : float
        Noise power (N0 over the symbol rate), dBFS.
    phase_deg : float
        Carrier rotation, degrees.
    rng : numpy.random.Generator
        Draws the noise (one complex value per symbol).

    Returns
    -------
    ndarray of complex64
    """
    noise = rng.standard_normal((truth.shape[0], 2)).astype(np.float32).view(np.complex64)[:, 0]
    amplitude = math.sqrt(10 ** ((noise_dbfs + esn0_db) / 10))  # Es / N0 per symbol
    x = amplitude * np.exp(1j * math.radians(phase_deg)) * psk_points(m)[truth]
    out: np.ndarray = (x + math.sqrt(10 ** (noise_dbfs / 10) / 2) * noise).astype(np.complex64)
    return out


def symbol_stream(s: SynthSettings) -> Synthesized:
    """A symbol-rate stream: ``s.symbols`` M-PSK symbols, one sample each, in white noise.

    Parameters
    ----------
    s : SynthSettings
        With ``symbols`` > 0; ``mod``, ``prbs``, ``esn0_db``, ``noise_dbfs``, ``phase_deg`` and
        ``seed`` shape it.

    Returns
    -------
    Synthesized
        Its ``truth`` holds every symbol sent.
    """
    m = MODULATIONS[s.mod]
    rng = np.random.default_rng(s.seed)
    if s.prbs is not None:
        from kvaro import prbs

        truth = prbs.symbols(f"PRBS-{s.prbs}", m, s.symbols).astype(np.uint8)
    else:
        truth = rng.integers(0, m, s.symbols).astype(np.uint8)
    x = psk_in_noise(m, truth, s.esn0_db, s.noise_dbfs, s.phase_deg, rng)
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
    """The samples the settings describe, and where everything in them is.

    Parameters
    ----------
    s : SynthSettings
        What to make.

    Returns
    -------
    Synthesized

    Raises
    ------
    ValueError
        When the settings cannot be synthesised (see :meth:`SynthSettings.check`).
    """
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
    """A recording's path without its SigMF extension.

    Parameters
    ----------
    path : str
        ``NAME``, ``NAME.sigmf-meta``, ``NAME.sigmf-data`` or ``NAME.sigmf``.

    Returns
    -------
    str
        ``NAME``.
    """
    for ext in (".sigmf-meta", ".sigmf-data", ".sigmf"):
        if path.endswith(ext):
            return path[: -len(ext)]
    return path


def quantize(x: np.ndarray, datatype: str) -> np.ndarray:
    """Check that samples are finite and fit the full scale of the datatype they are to be
    stored in.

    Parameters
    ----------
    x : ndarray of complex64
        The samples, 0 dBFS at magnitude 1.
    datatype : str
        A key of :data:`DATATYPES`.

    Returns
    -------
    ndarray of complex64
        ``x`` itself; the writer scales it to the integer full scale.

    Raises
    ------
    KvaroError
        When a component is not finite (levels past what complex64 holds) or would clip.
    """
    parts = x.view(np.float32)
    if not np.all(np.isfinite(parts)):
        raise KvaroError(
            "the samples overflow complex64 (the levels asked for are too high); "
            "lower --noise, --tone, --esn0 or --step"
        )
    full = DATATYPES[datatype]
    if full is None:
        return x
    peak = float(np.max(np.abs(parts))) if x.size else 0.0
    if peak * full > full:
        raise KvaroError(
            f"the samples reach {20 * math.log10(peak):+.1f} dBFS per component and "
            f"would clip in {datatype}; lower --noise, --tone or --step levels"
        )
    return x


@dataclass
class Written:
    """The files :func:`write` wrote."""

    meta: str
    reference: str | None  # None for a symbol-rate stream
    truth: str
    synthesized: Synthesized


def write(s: SynthSettings, out: str) -> Written:
    """Synthesise and write the SigMF recording ``out`` with its reference and truth files.

    Parameters
    ----------
    s : SynthSettings
        What to make.
    out : str
        The recording's path, with or without a SigMF extension; missing folders are made.

    Returns
    -------
    Written
        The files written, and what is in them.

    Raises
    ------
    ValueError
        When the settings cannot be synthesised (see :meth:`SynthSettings.check`).
    KvaroError
        When the levels would clip in ``s.datatype`` (see :func:`quantize`).
    OSError
        Naming a file that cannot be written; every file is written whole or not at all.
    """
    from kvaro.io import write_sigmf
    from kvaro.io._files import atomic_write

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
        atomic_write(reference, lambda f: np.save(f, syn.reference))
    atomic_write(base + ".truth.npy", lambda f: np.save(f, syn.truth))
    return Written(meta=meta, reference=reference, truth=base + ".truth.npy", synthesized=syn)


def settings_dict(s: SynthSettings) -> dict[str, Any]:
    """The settings as JSON-ready values, the tones with their units.

    Parameters
    ----------
    s : SynthSettings

    Returns
    -------
    dict
        Every field; ``tones`` as ``offset_hz`` / ``level_dbfs`` records.
    """
    d = asdict(s)
    d["tones"] = [{"offset_hz": f, "level_dbfs": p} for f, p in s.tones]
    return d
