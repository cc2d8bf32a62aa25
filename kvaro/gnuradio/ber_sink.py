"""Symbol and bit error rates of a received stream, with exact confidence intervals."""

from __future__ import annotations

from typing import Any

import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from ..measure import BerAccumulator, BerResult
from ._buffers import ask_for_long_buffers, new_items
from ._pmt import to_pmt

__all__ = ["ber_sink", "bits_to_points"]

PORT = "ber"
_ESTIMATOR = "p_hat = errors / count; lo, hi: exact Gamma/chi-square bounds on the rate at confidence conf"
_ITEMS = ("symbols", "bits")


def bits_to_points(bits: Any) -> np.ndarray:
    """Hard bits (one per byte, 0 or 1) as the BPSK points that score them: bit b is the
    symbol of index b, the point exp(i*pi*b), that is +1 for 0 and -1 for 1.

    Parameters
    ----------
    bits : array_like of uint8
        Bits, each 0 or 1.

    Returns
    -------
    numpy.ndarray of complex64

    Raises
    ------
    ValueError
        For a byte other than 0 and 1 (packed bits: unpack them first, one bit per byte).
    """
    b = np.asarray(bits, np.uint8)
    if b.size and int(b.max()) > 1:
        raise ValueError(
            f"bits: got a byte of value {int(b.max())}; feed one bit per byte (0 or 1), e.g. through "
            "blocks.packed_to_unpacked_bb(1, gr.GR_MSB_FIRST) for packed bytes"
        )
    out: np.ndarray = (1.0 - 2.0 * b.astype(np.float32)).astype(np.complex64)
    return out


class ber_sink(gr.sync_block):  # type: ignore[misc]
    """Scores received symbols (one complex value per symbol) or hard bits against a known
    truth, a PRBS or an array (:class:`kvaro.measure.BerAccumulator`), and publishes the
    counts, the symbol and bit error rates with their exact intervals and the estimator on the
    message port ``ber``: every ``report_every`` symbols (``event`` "interval"), and when the
    block stops (``event`` "stop"; GNU Radio hands it to receivers still running, so after a
    finite stream it may arrive only when the flowgraph starts again: :meth:`result` gives the
    same once the flowgraph has ended).

    A message is a PMT dict with the keys of :meth:`kvaro.measure.BerResult.to_dict`
    (``ser`` and ``ber`` each with ``p_hat``, ``lo``, ``hi``, ``errors``, ``count``; ``conf``,
    ``esn0_db``, ``aligned``, ``lag``, ...), and ``event``, ``label`` and ``estimator`` (how
    the intervals are formed). The report after n symbols equals
    ``kvaro.measure.ber(x[:n], truth, ...).to_dict()``.

    A byte other than 0 or 1 in the bits ends the flowgraph: the block logs why, publishes it
    (``event`` "error") and keeps it in :attr:`error`.

    Parameters
    ----------
    truth : str or sequence of int
        A PRBS name ("PRBS-7" ... "PRBS-31") or the transmitted symbol indices.
    modulation : str or int
        "bpsk", "qpsk" or "8psk"; bits are scored as BPSK.
    items : str
        "symbols" (complex) or "bits" (bytes 0 / 1, each the BPSK symbol of that index; an
        array ``truth`` then holds the transmitted bits).
    target_errors, conf, n_marker, t0, lag_span, pfa, stop
        As :class:`kvaro.measure.BerAccumulator`.
    report_every : int
        Symbols between reports; 0 reports only when the block stops.
    label : str
        Carried in every message.

    Raises
    ------
    ValueError
        For arguments BerAccumulator refuses, an unknown ``items``, bits with another
        modulation than BPSK, or ``report_every`` < 0.
    """

    def __init__(
        self,
        truth: Any = "PRBS-15",
        modulation: str | int = "qpsk",
        items: str = "symbols",
        target_errors: int = 200,
        conf: float = 0.99,
        n_marker: int = 256,
        t0: int | None = None,
        lag_span: int = 200,
        pfa: float = 1e-6,
        stop: bool = False,
        report_every: int = 100_000,
        label: str = "",
    ) -> None:
        if items not in _ITEMS:
            raise ValueError(f'items must be "symbols" or "bits", got {items!r}')
        if items == "bits" and modulation not in ("bpsk", "BPSK", 2):
            raise ValueError(f'bits are scored as BPSK symbols: pass modulation="bpsk", not {modulation!r}')
        if int(report_every) < 0:
            raise ValueError(f"report_every must be >= 0, got {report_every}")
        if not isinstance(truth, str):
            truth = np.asarray(truth)
        self._acc = BerAccumulator(truth, modulation, target_errors, conf, n_marker, t0, lag_span, pfa, stop)
        self.items, self.report_every, self.label = items, int(report_every), str(label)
        gr.sync_block.__init__(
            self,
            name="kvaro_ber_sink",
            in_sig=[np.uint8 if items == "bits" else np.complex64],
            out_sig=[],
        )
        ask_for_long_buffers(self, outputs=False)
        self.message_port_register_out(pmt.intern(PORT))
        self._last: dict[str, Any] | None = None
        self.error: str | None = None  #: why the block stopped the flowgraph, if it did

    def result(self) -> BerResult:
        """The rates over every symbol so far (through stop() and start()).

        Returns
        -------
        kvaro.measure.BerResult
        """
        return self._acc.result()

    def report(self, event: str) -> dict[str, Any]:
        """:meth:`result` as a message dict, with ``event``, ``label`` and ``estimator``.

        Parameters
        ----------
        event : str
            "interval" or "stop".

        Returns
        -------
        dict
        """
        d = self.result().to_dict()
        d["event"] = event
        d["label"] = self.label
        d["estimator"] = _ESTIMATOR
        return d

    def last_report(self) -> dict[str, Any] | None:
        """The last report published, as a Python dict, or None."""
        return self._last

    def _publish(self, event: str) -> None:
        self._last = self.report(event)
        self.message_port_pub(pmt.intern(PORT), to_pmt(self._last))

    def stop(self) -> bool:
        self._publish("stop")
        return True

    def work(self, input_items: Any, output_items: Any) -> int:
        raw = new_items(input_items[0])
        try:
            x = bits_to_points(raw) if self.items == "bits" else raw
        except ValueError as exc:
            # Not bits: counting them would give rates of nothing. The flowgraph ends here, saying why.
            self.error = str(exc)
            self.logger.error(self.error)
            self.message_port_pub(
                pmt.intern(PORT), to_pmt({"event": "error", "label": self.label, "error": self.error})
            )
            return -1  # WORK_DONE
        every, i = self.report_every, 0
        while i < x.shape[0]:
            seen = self._acc.samples_seen
            k = x.shape[0] if not every else min(x.shape[0], i + every - seen % every)
            self._acc.push(x[i:k])
            i = k
            if every and self._acc.samples_seen % every == 0:
                self._publish("interval")
        return int(raw.shape[0])
