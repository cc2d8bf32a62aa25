"""The HTML page of a report: one file, nothing loaded from outside it."""

from __future__ import annotations

import datetime as _dt
import html
import json
import os
from collections.abc import Sequence
from typing import Any

from ._figures import figure_of

__all__ = ["render", "write_report"]

#: Rows of a list of results shown in the page; the rest stay in the JSON.
MAX_ROWS = 200

_STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 72em; color: #111; padding: 0 1em; }
h1 { font-size: 1.6em; margin-bottom: .2em; } h2 { font-size: 1.25em; border-bottom: 1px solid #999; }
h3 { font-size: 1.05em; margin-bottom: .3em; }
table { border-collapse: collapse; margin: .4em 0 1em; font-variant-numeric: tabular-nums; font-size: .9em; }
.wide { overflow-x: auto; } td { white-space: nowrap; }
th, td { border: 1px solid #bbb; padding: .15em .5em; text-align: right; vertical-align: top; }
th { background: #eee; } td.text, th.text { text-align: left; }
.meta { color: #444; } .shown { color: #060; font-weight: bold; } .not-shown { color: #900; font-weight: bold; }
figure { margin: 0 0 1em; } figure svg { max-width: 100%; height: auto; }
@media print {
  body { margin: 0; max-width: none; font-size: 10pt; }
  section { break-before: page; } section:first-of-type { break-before: auto; }
  table, figure { break-inside: avoid; } th { background: #eee !important; print-color-adjust: exact; }
}
"""

# Nothing but the page's own styles and inline images may load: a report opens offline and the
# browser refuses anything else, so a fault here cannot turn into a request elsewhere.
_POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"


def _e(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _num(value: Any) -> str:
    if value is None:
        return "–"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, float):
        return f"{value:.6g}"
    return _e(value)


def _pairs(title: str, d: dict[str, Any] | None) -> str:
    """A two-column table of the scalar entries of ``d``."""
    if not d:
        return ""
    rows = [
        f"<tr><th class='text'>{_e(k)}</th><td class='text'>{_num(v)}</td></tr>"
        for k, v in d.items()
        if not isinstance(v, (dict, list))
    ]
    return f"<h3>{_e(title)}</h3><table>{''.join(rows)}</table>" if rows else ""


def _listing(title: str, items: list[Any]) -> str:
    """A table of a list of flat dicts (peaks, detections, rows), at most :data:`MAX_ROWS`."""
    dicts = [i for i in items if isinstance(i, dict)]
    if not dicts:
        return ""
    cols = [k for k in dicts[0] if not isinstance(dicts[0][k], (dict, list))]
    head = "".join(f"<th>{_e(c)}</th>" for c in cols)
    body = "".join("<tr>" + "".join(f"<td>{_num(d.get(c))}</td>" for c in cols) + "</tr>" for d in dicts[:MAX_ROWS])
    more = f"<p class='meta'>{len(dicts) - MAX_ROWS:,} more in the JSON.</p>" if len(dicts) > MAX_ROWS else ""
    return f"<h3>{_e(title)}</h3><table><tr>{head}</tr>{body}</table>{more}"


def _verdict(claim: dict[str, Any] | None) -> str:
    if not claim:
        return "–"
    if claim.get("shown"):
        return "<span class='shown'>shown</span>"
    return f"<span class='not-shown'>not shown</span> ({_num(claim.get('more_symbols'))} more symbols)"


def _points(result: dict[str, Any]) -> str:
    """The table of a waterfall's points, with the loss and what the stops mean."""
    conf = 100 * float(result.get("conf") or 0.0)
    variable = str(result.get("variable", "value"))
    head = [variable, "symbols", "SER", "BER", f"BER {conf:g} % interval", "bit errors", "estimator"]
    head += ["Es/N0 measured (dB)", "EVM (%)", "BER theory", "stop", "verdict"]
    points = result.get("points", [])
    recorded = any(p.get("recording") for p in points)
    head += ["recording"] if recorded else []
    rows = []
    for p in points:
        ber, ser = p.get("ber") or {}, p.get("ser") or {}
        rec = p.get("recording") or {}
        cells = [
            _num(p.get("value")),
            _num(p.get("symbols")),
            _num(ser.get("p_hat")),
            _num(ber.get("p_hat")),
            f"[{_num(ber.get('lo'))}, {_num(ber.get('hi'))}]" if ber else "–",
            _num(ber.get("errors")),
            _e(ber.get("estimator", "–")),
            _num(p.get("esn0_db")),
            _num(p.get("evm_pct")),
            _num(p.get("ber_theory")),
            _e(p.get("stop")),
            _verdict(p.get("claim")),
        ]
        cells += [_e(os.path.basename(rec.get("path") or "")) or "–"] if recorded else []
        rows.append("<tr>" + "".join(f"<td>{c}</td>" for c in cells) + "</tr>")
    table = "<div class='wide'><table><tr>" + "".join(f"<th>{_e(h)}</th>" for h in head) + "</tr>"
    table += "".join(rows) + "</table></div>"
    parts = ["<h3>Points</h3>", table]
    loss = result.get("loss")
    if loss:
        if loss.get("implementation_loss_db") is None:
            parts.append(
                f"<p>Implementation loss at BER {_num(loss.get('at_ber'))}: not read ({_e(loss.get('note'))}).</p>"
            )
        else:
            parts.append(
                f"<p>Implementation loss at BER {_num(loss['at_ber'])}: "
                f"<b>{loss['implementation_loss_db']:+.2f} dB</b> (range {_num(loss.get('implementation_loss_lo_db'))} "
                f"… {_num(loss.get('implementation_loss_hi_db'))} dB from the intervals): Es/N0 "
                f"{_num(loss.get('esn0_db'))} dB needed, theory {_num(loss.get('theory_esn0_db'))} dB.</p>"
            )
    reasons = result.get("stop_reasons") or {}
    if reasons:
        parts.append(_pairs("What the stops mean", reasons))
    return "".join(parts)


def _identities(result: dict[str, Any]) -> str:
    recs = [p["recording"] for p in result.get("points", []) if isinstance(p, dict) and p.get("recording")]
    return _listing("Recordings", recs) if recs else ""


def _section(name: str, doc: dict[str, Any]) -> str:
    command = doc.get("command", "?")
    result = doc.get("result") or {}
    parts = [
        f"<section><h2>kvaro {_e(command)}: {_e(name)}</h2>",
        f"<p class='meta'>written by kvaro {_e(doc.get('kvaro_version', '?'))}, "
        f"schema {_e(doc.get('schema', '?'))}</p>",
        _pairs("Recording", doc.get("recording")),
        _pairs("Settings", doc.get("settings")),
    ]
    svg = figure_of(doc)
    if svg:
        parts.append(f"<figure>{svg}</figure>")
    if "points" in result:
        parts.append(_points(result))
        parts.append(_identities(result))
        parts.append(_pairs("Stop rules", result.get("rules")))
    else:
        parts.append(_pairs("Result", result))
        for key, value in result.items():
            if isinstance(value, list) and value and isinstance(value[0], dict):
                parts.append(_listing(key, value))
    outputs = list(doc.get("figures") or []) + list(doc.get("outputs") or [])
    if outputs:
        parts.append("<p class='meta'>Files written by the run: " + ", ".join(_e(o) for o in outputs) + "</p>")
    parts.append("</section>")
    return "".join(p for p in parts if p)


def _versions() -> dict[str, str]:
    from importlib import metadata

    from .. import __version__

    found = {"kvaro": __version__}
    for lib in ("numpy", "scipy", "sigmf", "matplotlib", "dask", "distributed"):
        try:
            found[lib] = metadata.version(lib)
        except metadata.PackageNotFoundError:
            continue
    return found


def render(docs: Sequence[tuple[str, dict[str, Any]]], title: str = "kvaro report") -> str:
    """One HTML page of the documents.

    Parameters
    ----------
    docs : sequence of (str, dict)
        A name for each (its file name) and the JSON document the ``kvaro`` command wrote.
    title : str, optional
        The page's title.

    Returns
    -------
    str
        The page: styles, figures (SVG) and tables inline, no script, nothing loaded from outside.
    """
    made = _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    versions = ", ".join(f"{k} {v}" for k, v in _versions().items())
    body = "".join(_section(name, doc) for name, doc in docs)
    return (
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>"
        f"<meta http-equiv='Content-Security-Policy' content=\"{_POLICY}\">"
        "<meta name='viewport' content='width=device-width, initial-scale=1'>"
        f"<link rel='icon' href='data:,'><title>{_e(title)}</title><style>{_STYLE}</style></head><body>"
        f"<header><h1>{_e(title)}</h1><p class='meta'>made {made} with {_e(versions)}</p></header>"
        f"{body}</body></html>\n"
    )


def write_report(paths: Sequence[str], out: str, title: str = "kvaro report") -> None:
    """Render the JSON documents in ``paths`` into the HTML file ``out``.

    Parameters
    ----------
    paths : sequence of str
        Files written by ``kvaro ... --json``.
    out : str
        The page to write (replaced atomically).
    title : str, optional
        The page's title.

    Raises
    ------
    ValueError
        A file that is not a kvaro JSON document, naming it.
    OSError
        When a file cannot be read or the page written.
    """
    from ..io._files import write_text

    docs = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            try:
                doc = json.load(f)
            except ValueError as e:
                raise ValueError(f"{path}: not JSON ({e})") from None
        if not isinstance(doc, dict) or "command" not in doc or "result" not in doc:
            raise ValueError(f"{path}: not a document of the kvaro command (no command and result)")
        docs.append((os.path.basename(path), doc))
    write_text(out, render(docs, title))
