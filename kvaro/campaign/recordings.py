"""BER campaigns over recordings: each scored as ``kvaro ber`` scores it, its value of the swept
variable taken from its metadata, its file name or a table."""

from __future__ import annotations

import csv
import os
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from .._units import si_value
from ..errors import RecordingError
from ._point import Point, measure_point
from ._runner import run_points
from ._stop import StopRules
from .waterfall import Waterfall

__all__ = ["Variable", "ber_campaign", "name_pattern", "value_of"]


@dataclass(frozen=True)
class Variable:
    """Where each recording's value of the swept variable comes from (one of the three).

    Attributes
    ----------
    key : str or None
        A SigMF key looked for in the global object, then the first capture, then the first
        annotation that has it (``"myns:esn0_db"``, ``"capture_details:attenuation"``).
    pattern : str or None
        A file-name pattern with one ``{name}`` (``"att_{att_db}dB"``; ``*`` matches anything),
        matched against the whole file name without its extensions; the value may carry an SI
        prefix (``2.5k``).
    table : str or None
        A CSV file with a ``path`` (or ``file``) column naming each recording (by its path or
        its file name) and one more column: the variable, named by its header.
    """

    key: str | None = None
    pattern: str | None = None
    table: str | None = None

    def __post_init__(self) -> None:
        given = [v for v in (self.key, self.pattern, self.table) if v is not None]
        if len(given) != 1:
            raise ValueError("give exactly one of a metadata key, a file-name pattern or a CSV table")

    @property
    def name(self) -> str:
        """The variable's name for the table's column (with its unit, as the source names it)."""
        if self.key is not None:
            return self.key.rsplit(":", 1)[-1]
        if self.pattern is not None:
            return name_pattern(self.pattern)[0]
        return _table(self.table or "")[0]


def name_pattern(pattern: str) -> tuple[str, re.Pattern[str]]:
    """The variable's name and the regular expression of a file-name pattern.

    Parameters
    ----------
    pattern : str
        Literal text, ``*`` for anything, and one ``{name}`` where the number is.

    Returns
    -------
    (str, re.Pattern)

    Raises
    ------
    ValueError
        For a pattern without exactly one ``{name}``.
    """
    fields = re.findall(r"\{([A-Za-z_][A-Za-z0-9_]*)\}", pattern)
    if len(fields) != 1 or pattern.count("{") != 1:
        raise ValueError(f"file-name pattern {pattern!r}: put exactly one {{name}} where the value is")
    before, after = pattern.split("{" + fields[0] + "}")

    def literal(text: str) -> str:
        return ".*".join(re.escape(part) for part in text.split("*"))

    number = r"(?P<v>[-+]?(?:\d+(?:[._]\d+)?|\.\d+)(?:[eE][-+]?\d+)?[numµkKMGT]?)"
    return fields[0], re.compile(literal(before) + number + literal(after))


def _table(path: str) -> tuple[str, dict[str, float]]:
    """(the variable's name, value per recording path and per file name) of a CSV table."""
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.DictReader(f)
        cols = list(reader.fieldnames or [])
        keys = [c for c in cols if c in ("path", "file")]
        others = [c for c in cols if c not in ("path", "file")]
        if len(keys) != 1 or len(others) != 1:
            raise ValueError(f"{path}: give a path (or file) column and one column of the variable, got {cols}")
        values: dict[str, float] = {}
        for row in reader:
            v = si_value(row[others[0]].strip())
            values[row[keys[0]]] = v
            values[os.path.basename(row[keys[0]])] = v
    return others[0], values


def _stem(path: str) -> str:
    name = os.path.basename(path)
    for ext in (".sigmf-meta", ".sigmf-data", ".sigmf"):
        if name.endswith(ext):
            return name[: -len(ext)]
    return os.path.splitext(name)[0]


def value_of(rec: Any, variable: Variable) -> tuple[float, str]:
    """A recording's value of the variable, and where it was found.

    Parameters
    ----------
    rec : kvaro.io.Recording
        The open recording.
    variable : Variable
        Where to look.

    Returns
    -------
    (float, str)
        The value and its source (``"global"``, ``"capture 0"``, ``"annotation 3"``, ``"file
        name"``, ``"table"``).

    Raises
    ------
    RecordingError
        When the recording has no such value, or it is not a number; naming the recording.
    """
    if variable.key is not None:
        places: list[tuple[str, dict[str, Any]]] = [("global", rec.metadata)]
        places += [(f"capture {i}", c) for i, c in enumerate(rec.captures[:1])]
        places += [(f"annotation {i}", a) for i, a in enumerate(rec.annotations)]
        for where, d in places:
            if variable.key in d:
                try:
                    return float(d[variable.key]), where
                except (TypeError, ValueError):
                    raise RecordingError(f"{rec.path}: {variable.key} is {d[variable.key]!r}, not a number") from None
        raise RecordingError(f"{rec.path}: no {variable.key} in its global object, first capture or annotations")
    if variable.pattern is not None:
        _, rx = name_pattern(variable.pattern)
        m = rx.fullmatch(_stem(rec.path))
        if m is None:
            raise RecordingError(f"{rec.path}: its name does not match the pattern {variable.pattern!r}")
        return si_value(m.group("v").replace("_", ".")), "file name"
    _, values = _table(variable.table or "")
    for key in (rec.path, os.path.abspath(rec.path), os.path.basename(rec.path)):
        if key in values:
            return values[key], "table"
    raise RecordingError(f"{rec.path}: not in the table {variable.table}")


def _identity(rec: Any) -> dict[str, Any]:
    from ..io.names import recording_identity

    ident = recording_identity(rec.path)
    ident["sha512"] = rec.metadata.get("core:sha512")
    return ident


def _burst_point(rec: Any, value: float, options: dict[str, Any]) -> tuple[Point, Any]:
    """A recording's point over its annotated bursts (``kvaro ber --bursts``), with its FER."""
    import time

    import numpy as np

    from ..measure.bursts import bursts

    t0 = time.perf_counter()
    r = bursts(
        rec,
        np.asarray(options["truth"], np.uint8),
        options["bursts"],
        options["modulation"],
        options["sps"],
        options["rolloff"],
        target_errors=options["rules"]["target_errors"],
        conf=options["conf"],
        stop=True,
    )
    th = r.theory
    finite = [v if v == v else None for v in (th["ser"], th["ber"], r.esn0_db, r.loss_db()["db"])]
    point = Point(
        options["name"],
        value,
        r.modulation,
        r.ser.count,
        r.ber.count,
        r.ser,
        r.ber,
        r.fer,
        finite[2],
        100.0 * 10 ** (r.evm_db / 20) if r.evm_db == r.evm_db else None,
        finite[0],
        finite[1],
        finite[3],
        "target_errors" if r.enough else "end_of_data",
        time.perf_counter() - t0,
    )
    return point, r


def _score(path: str, options: dict[str, Any]) -> dict[str, Any]:
    """One recording's point, as a dict (what a Dask worker hands back)."""
    from .. import io as kio

    rules = StopRules(**options["rules"])
    with kio.open(path, format=options["format"], rate=options["rate"], center=options["center"]) as rec:
        value, source = value_of(rec, Variable(**options["variable"]))
        if options["bursts"] is not None:
            point, bres = _burst_point(rec, value, options)
            point.recording = _identity(rec) | {"variable_source": source}
            if options["claim"] is not None and point.measured:
                from ..measure._claim import claim
                from ..modulation import bits_per_symbol

                got = claim(
                    bres.ber.errors, bres.ber.count, options["claim"], options["claim_conf"], bits_per_symbol(bres.m)
                )
                point.claim = got.to_dict()
            return point.to_dict()
        n = rec.num_samples

        def samples(start: int, count: int) -> Any:
            return rec.read(start, min(count, n - start)) if start < n else None

        result, why, seconds = measure_point(samples, options["truth"], options["modulation"], rules, options["conf"])
        point = Point.of(options["name"], value, result, why, seconds)
        point.recording = _identity(rec) | {"variable_source": source}
    if options["claim"] is not None and point.measured:
        point.claim = result.claim(options["claim"], options["claim_conf"]).to_dict()
    return point.to_dict()


def ber_campaign(
    paths: Sequence[str],
    variable: Variable,
    *,
    truth: str | Any = "auto",
    modulation: str = "qpsk",
    rules: StopRules | None = None,
    conf: float = 0.99,
    claim: float | None = None,
    claim_conf: float = 0.95,
    at_ber: float | None = None,
    format: str | None = None,
    rate: float | None = None,
    center: float | None = None,
    bursts: str | None = None,
    sps: int = 4,
    rolloff: float = 0.35,
    workers: int = 1,
    client: Any = None,
    checkpoint: str | None = None,
    progress: Callable[[int, Point], None] | None = None,
) -> Waterfall:
    """Score many recordings as ``kvaro ber`` does and gather their waterfall.

    Each symbol-rate recording is scored against ``truth`` by
    :class:`kvaro.measure.BerAccumulator` under ``rules`` (a recording that ends first stops
    with ``end_of_data``). With ``bursts``, each recording's bursts under that annotation label
    are scored as ``kvaro ber --bursts`` scores them (:func:`kvaro.measure.bursts`), with a FER
    per point: such a point stops after the burst that reaches ``rules.target_errors``, or at the
    recording's end, with the r/N estimates of a run over bursts (the other rules do not apply).
    Each recording's value of the variable comes from ``variable``; the points are ordered by it
    (ascending).

    Parameters
    ----------
    paths : sequence of str
        The recordings.
    variable : Variable
        Where each one's value of the swept variable comes from.
    truth : str or array of int
        A PRBS name, ``"auto"``, or the symbol indices sent (see BerAccumulator).
    modulation : str
        The modulation.
    rules : StopRules, optional
        When each point stops.
    conf, claim, claim_conf, at_ber
        As :func:`kvaro.campaign.sweep`.
    format, rate, center
        For raw recordings, as :func:`kvaro.io.open`.
    bursts : str, optional
        Score the bursts under this annotation label (``truth`` the symbols of one burst).
    sps, rolloff : int, float
        The bursts' samples per symbol and roll-off.
    workers : int
        Recordings scored at once (on worker processes; with ``client``, tasks in flight on its
        cluster).
    client : distributed.Client, optional
        Score on the workers of this Dask cluster, which must be able to open the paths.
    checkpoint : str, optional
        Keeps each point as it is done; the same campaign resumes from it.
    progress : callable, optional
        Called with (index, point) as each point is done.

    Returns
    -------
    Waterfall

    Raises
    ------
    RecordingError
        A recording without a value of the variable, naming it.
    CheckpointError
        A checkpoint of another campaign.
    """
    from .. import io as kio
    from ..modulation import order
    from ..prbs import canonical

    name, _ = order(modulation)
    rules = rules or StopRules()
    truth_name = truth if isinstance(truth, str) else None
    if truth_name is not None and truth_name != "auto":
        truth_name = canonical(truth_name)
    found = []
    for path in paths:
        with kio.open(path, format=format, rate=rate, center=center) as rec:
            found.append((value_of(rec, variable)[0], os.path.abspath(path), _identity(rec)))
    found.sort(key=lambda f: f[0])
    options: dict[str, Any] = {
        "rules": rules.to_dict(),
        "format": format,
        "rate": rate,
        "center": center,
        "variable": {"key": variable.key, "pattern": variable.pattern, "table": variable.table},
        "name": variable.name,
        "truth": truth_name if truth_name is not None else truth,
        "modulation": name,
        "conf": conf,
        "claim": claim,
        "claim_conf": claim_conf,
        "bursts": bursts,
        "sps": sps,
        "rolloff": rolloff,
    }
    if bursts is not None:
        if isinstance(truth, str):
            raise ValueError("bursts are scored against the symbols of one burst: give truth as an array")
        options["truth"] = [int(v) for v in truth]
    settings = (
        {
            "kind": "campaign ber",
            "recordings": [f[2] for f in found],
        }
        | {k: v for k, v in options.items() if k != "truth"}
        | {"truth": truth_name or "array"}
    )

    def measure(i: int) -> Point:
        path = found[i][1]
        if client is not None:
            return Point.from_dict(client.submit(_score, path, options, pure=False).result())
        return Point.from_dict(_score(path, options))

    values = [f[0] for f in found]
    points = run_points(
        values, measure, variable.name, name, rules, settings, workers, checkpoint, progress, processes=client is None
    )
    return Waterfall(points, name, variable.name, conf, rules, at_ber=at_ber, claim=claim, claim_conf=claim_conf)
