"""The spectrum measurements' options of ``kvaro psd``: bands, channels and their adjacent
channels, the tone, the peaks' prominence and the dBm reference."""

from __future__ import annotations

import argparse
from typing import Any

from kvaro.errors import UsageError

from ._options import finite, frequency, hertz, non_negative, whole


def _pair(first: Any, second: Any, form: str) -> Any:
    def parse(text: str) -> tuple[float, float]:
        parts = text.split(":")
        if len(parts) != 2:
            raise argparse.ArgumentTypeError(f"{text!r}: give {form}")
        return first(parts[0]), second(parts[1])

    return parse


band_edges = _pair(frequency, frequency, "a band as LO:HI, e.g. -250k:-100k or 433.9M:434M")
channel = _pair(frequency, hertz, "a channel as CENTER:BW, e.g. 0:200k or 433.92M:25k")


def offsets(text: str) -> list[float]:
    """An argparse type: adjacent-channel offsets, ``OFFSET[,OFFSET...]`` (Hz, > 0).

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    list of float
        The offsets, Hz.
    """
    return [hertz(v) for v in text.split(",")]


def tone_at(text: str) -> float | None:
    """An argparse type: ``auto`` (the highest component outside DC) or near where the tone is.

    Parameters
    ----------
    text : str
        The option's value.

    Returns
    -------
    float or None
        Hz; None for ``auto``.
    """
    return None if text == "auto" else frequency(text)


def add_measurement_options(p: argparse.ArgumentParser) -> None:
    """``--band``, ``--channel``, ``--adjacent``, ``--frequencies``, ``--tone``, ``--harmonics``,
    ``--min-prominence``, ``--ref-level-dbm`` and ``--gain-db``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The parser of ``kvaro psd``.
    """
    g = p.add_argument_group("measurements")
    g.add_argument(
        "--band",
        type=band_edges,
        action="append",
        default=[],
        metavar="LO:HI",
        help="band power and its SNR over the noise in the same bandwidth; repeatable; SI prefixes "
        "(offsets from the centre or absolute Hz: see --frequencies)",
    )
    g.add_argument(
        "--channel",
        type=channel,
        action="append",
        default=[],
        metavar="CENTER:BW",
        help="channel power in BW Hz around CENTER; repeatable",
    )
    g.add_argument(
        "--adjacent",
        type=offsets,
        default=[],
        metavar="OFFSET[,OFFSET...]",
        help="with --channel: the power of the channels of the same BW at -+OFFSET, in dBc of the channel (ACP/ACLR)",
    )
    g.add_argument(
        "--frequencies",
        choices=("auto", "offset", "absolute"),
        default="auto",
        help="how --band, --channel and --tone frequencies read: offsets from the centre, absolute, or auto: "
        "offsets when within +-rate/2, absolute when within centre +-rate/2, refused when both fit "
        "(default %(default)s)",
    )
    g.add_argument(
        "--tone",
        type=tone_at,
        nargs="?",
        const=None,
        default=False,
        metavar="FREQ",
        help="tone level, SFDR, THD, SINAD and SNR; FREQ: near where it is (default: the highest component "
        "outside DC); a mean spectrum only",
    )
    g.add_argument(
        "--harmonics",
        type=whole(0),
        default=5,
        metavar="N",
        help="harmonics in THD and SINAD, orders 2 to N+1 (default %(default)s)",
    )
    g.add_argument(
        "--min-prominence",
        type=non_negative,
        default=6.0,
        metavar="DB",
        help="list only peaks that stand out this far above the dips beside them (default %(default)s)",
    )
    g.add_argument(
        "--ref-level-dbm",
        type=finite,
        metavar="DBM",
        help="the input level in dBm that reads 0 dBFS: every level is also given in dBm",
    )
    g.add_argument(
        "--gain-db",
        type=finite,
        metavar="DB",
        help="with --ref-level-dbm: gain ahead of that input, taken off the dBm levels (antenna-referred)",
    )


def dbm_offset(args: argparse.Namespace) -> float | None:
    """dBm minus dBFS from ``--ref-level-dbm`` and ``--gain-db``, or None without them.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.

    Returns
    -------
    float or None

    Raises
    ------
    UsageError
        ``--gain-db`` without ``--ref-level-dbm``: a gain alone gives no absolute level.
    """
    if args.ref_level_dbm is None:
        if args.gain_db is not None:
            raise UsageError(
                "--gain-db needs --ref-level-dbm (the level in dBm that reads 0 dBFS): a gain alone gives no dBm"
            )
        return None
    return float(args.ref_level_dbm) - (0.0 if args.gain_db is None else float(args.gain_db))


def placed(args: argparse.Namespace, rate: float, center: float | None, real: bool = False) -> dict[str, Any]:
    """The measurements' arguments of :meth:`kvaro.measure.Spectrum.summary`, with the user's
    frequencies on the spectrum's axis, checked before any work.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    rate : float
        The recording's sample rate, Hz.
    center : float or None
        Its centre frequency, Hz.
    real : bool
        A real recording: its spectrum is one-sided, 0 to rate/2, without the centre added.

    Returns
    -------
    dict
        ``bands``, ``channels``, ``adjacent``, ``tone_hz``, ``measure_tone``, ``harmonics``,
        ``min_prominence_db``, ``dbm_offset_db``.

    Raises
    ------
    UsageError
        A band, channel or tone frequency that is outside the recording or reads two ways, a
        band or channel reaching beyond the spectrum, ``--adjacent`` without ``--channel``,
        ``--tone`` on a hold or a real recording.
    """
    if real:
        center = None  # the one-sided spectrum's axis: 0 to rate/2
    from kvaro.measure.bands import AmbiguousFrequencies, check_band, place

    def where(option: str, values: list[float]) -> list[float]:
        try:
            return place(values, rate, center, args.frequencies)
        except AmbiguousFrequencies as e:
            raise UsageError(f"{option}: {e}; pass --frequencies offset or --frequencies absolute") from None
        except ValueError as e:
            raise UsageError(f"{option}: {e}") from None

    def inside(option: str, lo: float, hi: float, what: str) -> None:
        try:
            check_band(rate, 0.0 if center is None else center, lo, hi, what, real)
        except ValueError as e:
            raise UsageError(f"{option}: {e}") from None

    bands = []
    for lo, hi in args.band:
        a, b = where("--band", [lo, hi])
        inside("--band", a, b, "band")
        bands.append((a, b))
    if args.adjacent and not args.channel:
        raise UsageError("--adjacent needs --channel CENTER:BW (the channel the adjacent ones are beside)")
    channels = []
    for c, bw in args.channel:
        (mid,) = where("--channel", [c])
        inside("--channel", mid - bw / 2, mid + bw / 2, "channel")
        for o in args.adjacent:
            for side in (mid - o, mid + o):
                inside("--adjacent", side - bw / 2, side + bw / 2, f"adjacent channel at {o:g} Hz,")
        channels.append((mid, bw))
    measure_tone = args.tone is not False
    tone_hz = where("--tone", [args.tone])[0] if measure_tone and args.tone is not None else None
    if measure_tone and real:
        raise UsageError("--tone measures complex recordings; this one is real (a one-sided spectrum)")
    if measure_tone and args.average != "mean":
        raise UsageError(f"--tone needs --average mean: a {args.average} hold is not a power average")
    return {
        "bands": bands,
        "channels": channels,
        "adjacent": list(args.adjacent),
        "tone_hz": tone_hz,
        "measure_tone": measure_tone,
        "harmonics": args.harmonics,
        "min_prominence_db": args.min_prominence,
        "dbm_offset_db": dbm_offset(args),
    }


def refuse_with_every(args: argparse.Namespace) -> None:
    """Refuse the measurements ``--every`` does not report per interval.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.

    Raises
    ------
    UsageError
        ``--band``, ``--channel``, ``--tone``, ``--ref-level-dbm`` or ``--csv`` with ``--every``.
    """
    given = [
        option
        for option, value in (
            ("--band", args.band),
            ("--channel", args.channel),
            ("--tone", args.tone is not False),
            ("--ref-level-dbm", args.ref_level_dbm is not None),
            ("--csv", getattr(args, "csv", None)),
        )
        if value
    ]
    if given:
        raise UsageError(
            f"{given[0]} does not go with --every (each interval reports its peaks, floor and band only): "
            f"leave out --every to measure the whole recording"
        )
