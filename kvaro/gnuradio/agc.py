"""The log-domain AGC of kvaro as a stream block, its gain as tags or messages."""

from __future__ import annotations

from typing import Any

import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from .. import agc as _agc
from ..telemetry import Telemetry
from ._buffers import ITEMS, ask_for_long_buffers, new_items
from ._pmt import listened, to_pmt

__all__ = ["TAG", "agc"]

TAG = "kvaro_agc"
PORT = "gain"
_PUBLISH = ("tags", "messages", "both", "none")
_SPAN = 1 << 15  # samples per AGC call at most, so that one telemetry read holds all its events


class agc(gr.basic_block):  # type: ignore[misc]
    """Levels a complex stream with :class:`kvaro.agc.AGC` on its block path (one loop update
    per ``decim`` samples, the gain ramped across each block), the same loop as
    ``kvaro.measure.agc``.

    The stream is stepped in whole blocks of ``decim`` samples (the remainder waits for the
    next samples, so the output does not depend on how GNU Radio cuts the stream); every
    ``report_every``-th loop update is published, as :class:`kvaro.measure.AgcAccumulator` with
    ``trace_decim=report_every`` records it: a stream tag ``kvaro_agc`` on the first sample
    after the update, whose value is a PMT dict of ``gain_db`` (the commanded gain, dB) and
    ``level_db`` (the measured output level, dB), and/or a message on the port ``gain``, one per
    work call, with the lists ``sample``, ``time_s``, ``gain_db`` and ``level_db`` (samples
    counted from the block's first through every stop() and start()).

    ``ref_db``, ``loop_bw``, ``alpha`` and ``clip_db`` can be changed while the flowgraph runs;
    a change takes effect from the next block of ``decim`` samples. When the stream ends, the
    fewer than ``decim`` samples of an unfinished block are not passed on; :meth:`summary`
    (also published on the port when the block stops, for receivers still running) counts them.

    Parameters
    ----------
    ref_db, loop_bw, alpha, decim, clip_db
        As :class:`kvaro.agc.AGC` (target output power, dB; loop bandwidth, cycles per sample;
        detector coefficient; samples per loop update; output clip level, dB of amplitude).
    samp_rate : float
        Sample rate, Hz, for ``time_s``.
    publish : str
        "tags", "messages", "both" or "none".
    report_every : int
        Loop updates per published gain, >= 1.
    label : str
        The source id of the tags and a key of the messages.

    Raises
    ------
    ValueError
        For ``decim`` or ``report_every`` < 1, a rate <= 0 or an unknown ``publish``.
    """

    def __init__(
        self,
        ref_db: float = 0.0,
        loop_bw: float = 0.0025,
        alpha: float = 0.05,
        decim: int = 8,
        clip_db: float = 120.0,
        samp_rate: float = 1.0,
        publish: str = "tags",
        report_every: int = 1000,
        label: str = "",
    ) -> None:
        if int(decim) < 1 or int(report_every) < 1:
            raise ValueError("decim and report_every must be >= 1")
        if not samp_rate > 0:
            raise ValueError(f"samp_rate must be > 0 Hz, got {samp_rate}")
        if publish not in _PUBLISH:
            raise ValueError(f'publish must be one of "tags", "messages", "both", "none", got {publish!r}')
        self.decim, self.report_every, self.rate = int(decim), int(report_every), float(samp_rate)
        self.publish, self.label = publish, str(label)
        self._agc = _agc.AGC(ref_db=ref_db, loop_bw=loop_bw, alpha=alpha)
        self._agc.decim = self.decim
        self._agc.clip_db = float(clip_db)
        self._span = max(1, _SPAN // self.decim) * self.decim  # whole blocks per call
        self._tlm = Telemetry(4096)
        self._agc.set_telemetry(self._tlm, "agc", 1)
        self._tlm.resize(self._tlm.block_bound(self._span // self.decim + 1))
        gr.basic_block.__init__(self, name="kvaro_agc", in_sig=[np.complex64], out_sig=[np.complex64])
        self.set_output_multiple(self.decim)
        ask_for_long_buffers(self, outputs=True)
        self.message_port_register_out(pmt.intern(PORT))
        self._carry = np.empty(0, np.complex64)
        self._in = 0
        self._out = 0
        self._updates = 0
        self._listened = True  # until start() asks GNU Radio

    # -- callbacks ------------------------------------------------------------------------------

    def set_ref_db(self, ref_db: float) -> None:
        """Target output power, dB (0 dB = power 1)."""
        self._agc.ref_db = float(ref_db)

    def set_loop_bw(self, loop_bw: float) -> None:
        """Loop bandwidth, cycles per sample."""
        self._agc.loop_bw = float(loop_bw)

    def set_alpha(self, alpha: float) -> None:
        """Coefficient of the level detector's moving average."""
        self._agc.alpha = float(alpha)

    def set_clip_db(self, clip_db: float) -> None:
        """Output clip level, dB of amplitude."""
        self._agc.clip_db = float(clip_db)

    # -- results --------------------------------------------------------------------------------

    @property
    def gain_db(self) -> float:
        """The commanded gain now, dB."""
        return float(self._agc.gain_db)

    def summary(self) -> dict[str, Any]:
        """``samples_in``, ``samples_out``, ``samples_waiting`` (of an unfinished block),
        ``updates`` (loop updates so far), ``gain_db`` and ``label``.

        Returns
        -------
        dict
        """
        return {
            "event": "summary",
            "label": self.label,
            "samples_in": self._in,
            "samples_out": self._out,
            "samples_waiting": self._carry.shape[0],
            "updates": self._updates,
            "gain_db": self.gain_db,
        }

    def start(self) -> bool:
        self._listened = listened(self, PORT)
        return True

    def stop(self) -> bool:
        self.message_port_pub(pmt.intern(PORT), to_pmt(self.summary()))
        return True

    # -- stream ---------------------------------------------------------------------------------

    def forecast(self, noutput_items: int, ninputs: int) -> list[int]:
        return [ITEMS]  # one new item after the history: a partial block waits inside

    def _step(self, x: np.ndarray, out: np.ndarray, w: int) -> None:
        """Step whole blocks ``x`` into ``out``; publish the chosen updates (``w``: the output
        stream's item count at ``out[0]``)."""
        d = self.decim
        for i in range(0, x.shape[0], self._span):
            block = x[i : i + self._span]
            self._agc.steps(block, out=out[i : i + block.shape[0]])
            series = self._tlm.read_split()
            gains, levels = series["agc.gain_db"].values, series["agc.level_db"].values
            n = gains.shape[0]
            pick = np.flatnonzero((self._updates + np.arange(1, n + 1)) % self.report_every == 0)
            self._updates += n
            if pick.size and self.publish != "none":
                self._report(self._out + i + (pick + 1) * d, gains[pick], levels[pick], w - self._out)
        self._out += x.shape[0]

    def _report(self, samples: np.ndarray, gains: np.ndarray, levels: np.ndarray, offset: int) -> None:
        if self.publish in ("tags", "both"):
            key, src = pmt.intern(TAG), pmt.intern(self.label or "kvaro")
            for s, g, lvl in zip(samples.tolist(), gains.tolist(), levels.tolist(), strict=True):
                self.add_item_tag(0, offset + s, key, to_pmt({"gain_db": g, "level_db": lvl}), src)
        if self.publish in ("messages", "both") and self._listened:
            msg = {
                "label": self.label,
                "sample": samples,
                "time_s": samples / self.rate,
                "gain_db": gains.astype(np.float64),
                "level_db": levels.astype(np.float64),
            }
            self.message_port_pub(pmt.intern(PORT), to_pmt(msg))

    def general_work(self, input_items: Any, output_items: Any) -> int:
        out = output_items[0]
        x = new_items(input_items[0])
        take = min(x.shape[0], out.shape[0] - self._carry.shape[0])  # room is a multiple of decim
        buf = np.concatenate([self._carry, x[:take]]) if self._carry.shape[0] else x[:take]
        whole = int(buf.shape[0] - buf.shape[0] % self.decim)
        if whole:
            self._step(np.ascontiguousarray(buf[:whole]), out, self.nitems_written(0))
        self._carry = buf[whole:].copy()
        self._in += take
        self.consume(0, take)
        return whole
