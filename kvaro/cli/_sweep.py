"""``kvaro spectrogram --rtl-power-csv``: the spectrogram's rows as the sweep CSV of rtl_power,
hackrf_sweep and soapy_power (:mod:`kvaro.io.rtl_power`), which ``kvaro heatmap`` reads."""

from __future__ import annotations

import argparse
import datetime as dt
from typing import Any

from kvaro.errors import KvaroError


def _utc(text: str) -> dt.datetime:
    from kvaro.errors import RecordingError
    from kvaro.io._times import parse_datetime

    try:
        return parse_datetime(text, "--datetime")
    except RecordingError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_options(p: argparse.ArgumentParser) -> None:
    """``--rtl-power-csv PATH`` and ``--datetime ISO``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    g = p.add_argument_group("sweep CSV (rtl_power's form)")
    g.add_argument(
        "--rtl-power-csv",
        metavar="PATH",
        default=None,
        help="also write the rows as rtl_power/hackrf_sweep/soapy_power CSV: date, time (UTC), Hz low, Hz high, "
        "Hz step, samples, then dBFS per bin; one line per row",
    )
    g.add_argument(
        "--datetime",
        type=_utc,
        metavar="ISO",
        default=None,
        help="UTC time of the first sample measured (2027-01-02T16:00:00Z), for the CSV's dates and times; "
        "default the recording's core:datetime",
    )


def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    """The sweep CSV, as :func:`kvaro.cli._output.check_outputs` takes it.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.

    Returns
    -------
    list of (str, str, bool)
        ``--rtl-power-csv`` and its file, where a pipe is taken; none without it.
    """
    path = getattr(args, "rtl_power_csv", None)
    return [("--rtl-power-csv", path, True)] if path else []


def start_of(args: argparse.Namespace, rec: Any) -> Any:
    """The clock of the CSV's times, checked before any work: every row needs one.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``rtl_power_csv`` and ``datetime``.
    rec : Any
        The input, as :func:`kvaro.cli._inputs.open_recording` gave it.

    Returns
    -------
    callable or None
        Sample -> UTC datetime (:func:`kvaro.cli._clock.clock`); None without ``--rtl-power-csv``.

    Raises
    ------
    KvaroError
        The first sample has no time: no ``--datetime`` and no ``core:datetime``.
    """
    if not getattr(args, "rtl_power_csv", None):
        return None
    from ._clock import clock

    utc = clock(rec, args.datetime)
    if utc(0) is None:
        raise KvaroError(
            f"{rec.path}: --rtl-power-csv gives each row a date and time, and the recording has no start time "
            "(SigMF core:datetime); give the first sample's with --datetime, e.g. --datetime 2027-01-02T16:00:00Z"
        )
    return utc


def write(args: argparse.Namespace, parts: list[tuple[int, Any]], utc: Any) -> list[str]:
    """Write spectrograms' rows as a sweep CSV, one line a row (a spectrogram's whole band in
    one hop), the spectrograms one after the other.

    Parameters
    ----------
    args : argparse.Namespace
        Holds ``rtl_power_csv``.
    parts : list of (int, kvaro.measure.Spectrogram)
        Each spectrogram and the sample its rows count from (a capture's first).
    utc : callable or None
        From :func:`start_of`; None writes nothing.

    Returns
    -------
    list of str
        The file written (for the JSON's ``outputs``), or none without ``--rtl-power-csv``.

    Raises
    ------
    KvaroError
        A row whose start lies in a capture without ``core:datetime``.
    OSError
        Naming the file: it cannot be written (nothing of it is left).
    """
    if utc is None:
        return []
    from kvaro.io._files import write_text

    lines = []
    for first, sg in parts:
        lines += _lines(sg, first, utc)
    write_text(args.rtl_power_csv, "".join(lines), streams=True)
    return [args.rtl_power_csv]


def _lines(sg: Any, first: int, utc: Any) -> list[str]:
    from kvaro.io.rtl_power import format_line

    step = sg.rate / sg.nfft
    low, high = float(sg.freqs[0]) - step / 2, float(sg.freqs[-1]) + step / 2
    lines = []
    for r in range(sg.db.shape[0]):
        start = first + r * sg.frames_per_row * sg.hop
        when = utc(start)
        if when is None:
            raise KvaroError(
                f"--rtl-power-csv: sample {start} lies in a capture without core:datetime; give --datetime"
            )
        lines.append(format_line(when, low, high, int(sg.frames[r]) * sg.nfft, sg.db[r]))
    return lines
