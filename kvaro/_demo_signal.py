"""The synthetic capture of the receiver-test demo: QPSK bursts in noise.

Every burst carries the same known symbols, as a transmitter sending a test pattern does:

    [ preamble: one short sequence repeated ][ marker ][ payload ]

The repeated preamble lets a correlation detector with a one-period reference see a full
correlation peak in at least one of its fixed frames wherever the burst starts; the marker lets
the BER meter find the exact symbol alignment and carrier phase; the payload is what is scored.

The channel adds white Gaussian noise at the chosen Es/N0, a constant carrier phase offset and,
at one point in time, a step of the received level (signal and noise together, as when a
front-end gain changes).
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from kvaro.spectral import FFT

# Symbol index t sits at angle 2*pi*t/4 + pi/4, as kvaro.ber.BerMeter maps QPSK.
QPSK_POINTS = np.exp(1j * (np.pi / 2 * np.arange(4) + np.pi / 4)).astype(np.complex64)


FRANK_LEN = 16


def frank_sequence() -> np.ndarray:
    """The 16-symbol Frank sequence as QPSK indices.

    Its periodic autocorrelation is zero at every non-zero lag, so the correlation peak of a
    repeated preamble stands clear of its own sidelobes; with q = 4 its phases are multiples of
    pi/2, which are QPSK points after the constant pi/4 turn.
    """
    q = 4
    j, k = np.divmod(np.arange(q * q), q)
    out: np.ndarray = ((j * k) % q).astype(np.uint8)
    return out


def rrc_taps(sps: int, rolloff: float, span: int) -> np.ndarray:
    """Root-raised-cosine pulse of 2*span*sps + 1 taps, unit energy."""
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
    return taps / float(np.sqrt(np.sum(taps**2)))


@dataclass(frozen=True)
class BurstFormat:
    """Layout and waveform of one burst. `truth` holds the symbol indices of the whole burst."""

    sps: int = 4
    rolloff: float = 0.35
    span: int = 8
    repeats: int = 4  # preamble periods
    marker_len: int = 64
    payload_len: int = 1024
    seed: int = 7
    truth: np.ndarray = field(init=False, repr=False, compare=False)
    taps: np.ndarray = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        rng = np.random.default_rng(self.seed)
        sequence = frank_sequence()
        rest = rng.integers(0, 4, self.marker_len + self.payload_len)
        truth = np.concatenate([np.tile(sequence, self.repeats), rest]).astype(np.uint8)
        object.__setattr__(self, "truth", truth)
        object.__setattr__(self, "taps", rrc_taps(self.sps, self.rolloff, self.span))

    @property
    def period(self) -> int:
        """Preamble period in symbols."""
        return FRANK_LEN

    @property
    def preamble_len(self) -> int:
        return self.period * self.repeats

    @property
    def marker_start(self) -> int:
        """Truth index of the marker's first symbol."""
        return self.preamble_len

    @property
    def payload_start(self) -> int:
        return self.preamble_len + self.marker_len

    @property
    def delay(self) -> int:
        """Samples from the start of a pulse to its centre (the filter delay)."""
        return self.span * self.sps

    @property
    def frame_len(self) -> int:
        """Samples in one preamble period: the detector's frame and reference length."""
        return self.period * self.sps

    @property
    def waveform_len(self) -> int:
        return self.truth.size * self.sps + self.taps.size - 1

    def waveform(self) -> np.ndarray:
        """The burst as transmitted: unit-energy pulses, so each symbol carries Es = 1."""
        impulses = np.zeros(self.truth.size * self.sps, np.complex128)
        impulses[:: self.sps] = QPSK_POINTS[self.truth]
        return np.convolve(impulses, self.taps)

    def detector_reference(self) -> np.ndarray:
        """One preamble period as it looks in the middle of the preamble.

        The pulses are wrapped circularly, so that any frame of frame_len samples lying inside
        the preamble is a circular shift of this reference.
        """
        n = self.frame_len
        impulses = np.zeros(n, np.complex128)
        impulses[:: self.sps] = QPSK_POINTS[self.truth[: self.period]]
        pulse = np.zeros(n)
        for k, tap in enumerate(self.taps):  # centre of the pulse at index 0, wrapped
            pulse[(k - self.delay) % n] += tap
        # Circular convolution through the spectrum; the inverse transform is unnormalised.
        with FFT(n=n, sign=-1) as forward, FFT(n=n, sign=+1) as inverse:
            spectrum = forward.execute_cf64(impulses) * forward.execute_cf64(pulse + 0j)
            return (inverse.execute_cf64(spectrum) / n).astype(np.complex64)


@dataclass
class Channel:
    """What the capture does to the bursts."""

    esn0_db: float = 10.0
    level_dbfs: float = -30.0  # burst signal power before the level step
    phase_deg: float = 40.0
    step_db: float = 10.0
    step_at: int = 20_000  # sample index of the level step
    gap: int = 1024  # noise-only samples before each burst


class Capture:
    """An endless capture of bursts, read in blocks of any size.

    `burst_starts` lists the sample index at which each burst generated so far begins (the
    first sample of its waveform); the receiver does not see it, the demo scores against it.
    """

    def __init__(self, fmt: BurstFormat, channel: Channel, seed: int = 1) -> None:
        self.fmt = fmt
        self.channel = channel
        self.burst_starts: list[int] = []
        self._rng = np.random.default_rng(seed)
        amplitude = np.sqrt(10 ** (channel.level_dbfs / 10) * fmt.sps)  # burst power = level
        rotation = np.exp(1j * np.deg2rad(channel.phase_deg))
        self._burst = (amplitude * rotation * fmt.waveform()).astype(np.complex64)
        self._noise_rms = amplitude / np.sqrt(10 ** (channel.esn0_db / 10))
        self._pending = np.zeros(0, np.complex64)
        self._generated = 0  # samples generated so far (read + pending)

    def _next_slot(self) -> np.ndarray:
        gap = self.channel.gap
        slot = np.zeros(gap + self._burst.size, np.complex64)
        slot[gap:] = self._burst
        self.burst_starts.append(self._generated + gap)
        noise = self._rng.standard_normal((slot.size, 2)).astype(np.float32)
        slot += (self._noise_rms / np.sqrt(2.0)) * noise.view(np.complex64)[:, 0]
        self._apply_level_step(slot, self._generated)
        self._generated += slot.size
        return slot

    def _apply_level_step(self, x: np.ndarray, start: int) -> None:
        first = self.channel.step_at - start
        if first < x.size:
            x[max(first, 0) :] *= np.float32(10 ** (self.channel.step_db / 20))

    def read(self, n: int) -> np.ndarray:
        """The next n samples of the capture (complex64)."""
        parts = [self._pending]
        have = self._pending.size
        while have < n:
            parts.append(self._next_slot())
            have += parts[-1].size
        joined = np.concatenate(parts)
        self._pending = joined[n:]
        return joined[:n]
