"""A preamble detector that passes the stream through and tags each burst at its sample."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from ..measure import DetectAccumulator, Detection, as_samples
from ._buffers import ask_for_long_buffers, new_items
from ._pmt import listened, to_pmt

__all__ = ["TAG", "detector"]

TAG = "kvaro_detect"
PORT = "detections"
#: Frames an accumulator runs before it is started over at a quiet frame, so that neither its
#: history nor the cost of reading its result grows with the stream.
_RESTART_FRAMES = 64


def _frames_done(acc: DetectAccumulator) -> int:
    """Whole frames the accumulator has correlated: frame k ends at sample k*hop + frame."""
    s = acc.samples_seen
    return 0 if s < acc.frame else (s - acc.frame) // acc.hop + 1


class detector(gr.basic_block):  # type: ignore[misc]
    """Finds every burst of ``reference`` in a complex stream
    (:class:`kvaro.measure.DetectAccumulator`) and passes the stream through unchanged, with a
    stream tag ``kvaro_detect`` on the first sample of each burst.

    The tag's value is a PMT dict of ``stat`` (peak / noise), ``peak``, ``noise``, ``label``,
    ``sample`` (the burst's first sample, counted from the block's first sample through every
    stop() and start()) and ``time_s`` (sample / samp_rate). The same dict, with ``tagged``
    (True), goes to the message port ``detections`` as the tag is written. The detections are
    those of ``kvaro.measure.detect`` on the same samples with the same arguments.

    A burst is known only once the frame that holds it, and the reference length after it,
    have been correlated, so the output runs about two frames behind the input (the input is
    taken as the output has room; the samples in between wait inside the block, also through
    stop() and start()). The wait grows while candidates keep coming closer together than the
    reference length (one long burst); it is capped at ``max_delay`` samples: samples older
    than that are passed on untagged, and a burst found afterwards in them is published on
    the message port with ``tagged`` False and counted in :meth:`summary`.

    GNU Radio does not tell a block that its input has ended, so when a stream ends the
    samples still waiting (about two frames) are not passed on: :meth:`summary`, also
    published on the message port when the block stops (GNU Radio hands it to receivers still
    running, so after a finite stream it may arrive only when the flowgraph starts again),
    gives their number and the bursts found in them so far (``provisional``), and
    :meth:`detections` lists every burst, those included.

    Parameters
    ----------
    reference : sequence of complex
        The known waveform (a preamble) at the stream's sample rate.
    threshold : float
        Least peak / noise of a detection.
    dwell, noise, frame, period, noise_lo, noise_hi
        As :class:`kvaro.measure.DetectAccumulator` (None: its defaults).
    samp_rate : float
        Sample rate, Hz, for ``time_s``.
    label : str
        Carried in every tag and message, to tell several detectors apart.
    max_delay : int
        Most samples the output may run behind the input, > frame + reference length.

    Raises
    ------
    ValueError
        For arguments DetectAccumulator refuses, or a ``max_delay`` too small to hold the
        frames a burst needs.
    """

    def __init__(
        self,
        reference: Any,
        threshold: float,
        dwell: int = 1,
        noise: str = "mean",
        samp_rate: float = 1.0,
        frame: int | None = None,
        period: int | None = None,
        noise_lo: int = 0,
        noise_hi: int | None = None,
        label: str = "",
        max_delay: int = 1 << 20,
    ) -> None:
        ref = as_samples(np.asarray(reference, np.complex64), "reference")
        self._acc = DetectAccumulator(ref, threshold, dwell, noise, samp_rate, frame, period, noise_lo, noise_hi)
        self.threshold, self.rate, self.label = float(threshold), float(samp_rate), str(label)
        self.frame, self.hop, self.length = self._acc.frame, self._acc.hop, self._acc.length
        # Frames without a candidate that prove a burst over and hold one frame to restart on.
        self._quiet = -(-self.frame // self.hop)
        self.max_delay = int(max_delay)
        if self.max_delay <= self.frame + self.length:
            raise ValueError(
                f"max_delay must exceed frame + reference length ({self.frame + self.length}), got {max_delay}"
            )
        gr.basic_block.__init__(self, name="kvaro_detector", in_sig=[np.complex64], out_sig=[np.complex64])
        ask_for_long_buffers(self, outputs=True)
        self.message_port_register_out(pmt.intern(PORT))
        self._fresh = self._acc.get_state()
        self._base = 0  # stream sample of the accumulator's sample 0
        self._final = 0  # detections of the accumulator known final and queued
        self._held = np.empty(0, np.complex64)  # samples from _held_at on, not all passed on yet
        self._held_at = 0
        self._seen = 0  # samples taken in
        self._out = 0  # samples passed on
        self._safe = 0  # samples before this cannot gain a burst any more
        self._queue: list[Detection] = []  # final bursts waiting for their sample to be passed on
        self._done: list[Detection] = []  # every final burst, in stream order
        self._late = 0
        self._listened = True  # until start() asks GNU Radio

    # -- results --------------------------------------------------------------------------------

    def detections(self) -> list[Detection]:
        """Every burst found so far, in stream order, samples counted from the block's first:
        the final ones and then those in the samples still waiting (which can still change
        while more samples come).

        Returns
        -------
        list of kvaro.measure.Detection
        """
        return self._done + self._provisional()

    def summary(self) -> dict[str, Any]:
        """Counts so far: ``samples_in``, ``samples_out``, ``samples_waiting``, ``tagged``,
        ``late`` (bursts found after their sample was passed on), ``label`` and
        ``provisional`` (the bursts in the waiting samples, as :meth:`detections` ends).

        Returns
        -------
        dict
        """
        return {
            "event": "summary",
            "label": self.label,
            "samples_in": self._seen,
            "samples_out": self._out,
            "samples_waiting": self._seen - self._out,
            "tagged": len(self._done) - len(self._queue) - self._late,
            "late": self._late,
            "provisional": [self._describe(d) for d in self._provisional()],
        }

    def _provisional(self) -> list[Detection]:
        return [self._shift(d) for d in self._acc.result().detections[self._final :]]

    def _shift(self, d: Detection) -> Detection:
        s = d.sample + self._base
        return dataclasses.replace(d, sample=s, time=s / self.rate)

    def _describe(self, d: Detection) -> dict[str, Any]:
        return {
            "sample": d.sample,
            "time_s": d.time,
            "stat": d.stat,
            "peak": d.peak,
            "noise": d.noise,
            "label": self.label,
        }

    def start(self) -> bool:
        self._listened = listened(self, PORT)
        return True

    def stop(self) -> bool:
        self.message_port_pub(pmt.intern(PORT), to_pmt(self.summary()))
        return True

    # -- measuring ------------------------------------------------------------------------------

    def _settle(self) -> None:
        """At a frame's end: queue the bursts that are final, move the safe point, and start the
        accumulator over at a quiet stretch."""
        acc = self._acc
        r = acc.result()  # at a frame's end the data after the next frame start is too short to search
        found = r.detections
        frames = r.frame_stat.shape[0]
        quiet = frames >= self._quiet and bool(np.all(r.frame_stat[-self._quiet :] <= self.threshold))
        # Only the last burst can still grow, and not after a stretch without candidates.
        final = len(found) if quiet else max(len(found) - 1, self._final)
        for d in found[self._final : final]:
            d = self._shift(d)
            self._done.append(d)
            if d.sample >= self._out:
                self._queue.append(d)
            else:
                self._late += 1
                self._publish_late(d)
        self._final = final
        nxt = self._base + frames * self.hop  # candidates from here on are still to come
        self._safe = nxt if final == len(found) else min(nxt, found[-1].sample + self._base)
        if quiet and frames >= _RESTART_FRAMES:
            # The last frames hold no candidate, so nothing before them is pending: a fresh
            # accumulator fed again from the start of those frames has the same frames ahead.
            start = nxt - self._quiet * self.hop
            replay = self._held[start - self._held_at : self._base + acc.samples_seen - self._held_at]
            acc.set_state(self._fresh)
            self._base, self._final = start, 0
            acc.push(replay)

    def _measure(self, x: np.ndarray) -> None:
        acc = self._acc
        s, n = acc.samples_seen, x.shape[0]
        if s + n < acc.frame:
            acc.push(x)
            return
        end = ((s + n - acc.frame) // acc.hop) * acc.hop + acc.frame  # the last frame end within the chunk
        if end <= s:
            acc.push(x)
            return
        acc.push(x[: end - s])
        self._settle()
        self._acc.push(x[end - s :])

    # -- stream ---------------------------------------------------------------------------------

    def _publish_late(self, d: Detection) -> None:
        msg = self._describe(d)
        msg["tagged"] = False
        self.message_port_pub(pmt.intern(PORT), to_pmt(msg))

    def general_work(self, input_items: Any, output_items: Any) -> int:
        out = output_items[0]
        x = new_items(input_items[0])[: out.shape[0]]  # no more in than can come out
        self._held = np.concatenate([self._held, x]) if self._held.shape[0] else x.copy()
        self._measure(x)
        self._seen += x.shape[0]
        self.consume(0, x.shape[0])
        release = max(self._safe, self._seen - self.max_delay)
        m = max(0, min(out.shape[0], release - self._out))
        lo = self._out - self._held_at
        out[:m] = self._held[lo : lo + m]
        w = self.nitems_written(0)
        while self._queue and self._queue[0].sample < self._out + m:
            d = self._queue.pop(0)
            tag = to_pmt(self._describe(d))
            self.add_item_tag(0, w + d.sample - self._out, pmt.intern(TAG), tag, pmt.intern(self.label or "kvaro"))
            if self._listened:  # the message is the tag's dict and "tagged"
                self.message_port_pub(pmt.intern(PORT), pmt.dict_add(tag, pmt.intern("tagged"), pmt.PMT_T))
        self._out += m
        # Keep what is not passed on yet, and the frames a restart would feed again.
        keep = min(self._out, self._base + (_frames_done(self._acc) - self._quiet) * self.hop)
        if keep > self._held_at:
            self._held = self._held[keep - self._held_at :].copy()
            self._held_at = keep
        return m
