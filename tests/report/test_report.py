"""kvaro report: one HTML file that opens in a real headless browser with no console error and
no request outside it, whose text and figure match the JSON it was made from."""

import http.server
import json
import os
import re
import shutil
import subprocess
import threading
from html.parser import HTMLParser

import numpy as np
import pytest
from cli.conftest import run

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_chromium = pytest.mark.skipif(
    CHROMIUM is None, reason="chromium is not installed (Debian: apt-get install chromium)"
)


@pytest.fixture(scope="module")
def documents(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("report")
    sweep = tmp / "sweep.json"
    rc, _, err = run(
        ["sweep", "--esn0", "0:10:2", "--target-errors", 100, "--at-ber", 1e-2, "--claim", 1e-3, "--json", sweep]
    )
    assert rc == 0, err
    rec = tmp / "tone"
    rc, _, err = run(["synth", rec, "--duration", 0.05, "--quiet"])
    assert rc == 0, err
    psd = tmp / "psd.json"
    rc, _, err = run(["psd", f"{rec}.sigmf-meta", "--nfft", 1024, "--json", psd, "--quiet"])
    assert rc == 0, err
    page = tmp / "report.html"
    rc, out, err = run(["report", sweep, psd, "-o", page, "--title", "Receiver test <QPSK>"])
    assert rc == 0, err
    return tmp, json.loads(sweep.read_text()), json.loads(psd.read_text()), page


class _Tables(HTMLParser):
    """Every table of a page as lists of cell texts."""

    def __init__(self):
        super().__init__()
        self.tables, self._cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th"):
            self._cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self.tables[-1][-1].append("".join(self._cell).strip())
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)


def test_page_is_self_contained_and_says_what_the_json_says(documents):
    _, sweep, psd, page = documents
    text = page.read_text()
    assert "<script" not in text and not re.search(r"""(src|href)\s*=\s*['"](?!data:|#)""", text)
    assert "Receiver test &lt;QPSK&gt;" in text and text.count("<svg") == 2  # the waterfall and the spectrum
    tables = _Tables()
    tables.feed(text)
    (points,) = [t for t in tables.tables if t and t[0][0] == "esn0_db"]
    for row, p in zip(points[1:], sweep["result"]["points"], strict=True):
        cell = dict(zip(points[0], row, strict=True))
        assert float(cell["esn0_db"]) == p["value"]
        assert float(cell["BER"]) == pytest.approx(p["ber"]["p_hat"], rel=1e-5)
        assert int(cell["bit errors"].replace(",", "")) == p["ber"]["errors"]
        assert cell["stop"] == p["stop"] and cell["estimator"] == p["ber"]["estimator"]
        assert cell["verdict"].startswith("shown" if p["claim"]["shown"] else "not shown")
    loss = sweep["result"]["loss"]["implementation_loss_db"]
    assert f"{loss:+.2f} dB" in text
    assert f"{psd['result']['rbw_hz']:.4g} Hz" in text  # the spectrum's axis says its resolution


class _Recorder(http.server.BaseHTTPRequestHandler):
    """Serves the report, and as the browser's proxy records every request it makes."""

    page = b""
    seen: list = []

    def do_GET(self):
        # The browser's own traffic (time, updates) carries no referer; a page's requests do.
        type(self).seen.append((self.path, self.headers.get("Referer")))
        if self.path.endswith("/report.html"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            self.wfile.write(type(self).page)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


def _browser_env():
    # The browser is not ours to instrument: the sanitizer runtimes a test run preloads stay out.
    drop = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")
    return {k: v for k, v in os.environ.items() if k not in drop}


def _browse(page_bytes, tmp_path, *flags):
    _Recorder.page, _Recorder.seen = page_bytes, []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    try:
        done = subprocess.run(
            [
                CHROMIUM,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--disable-background-networking",
                "--disable-component-update",
                "--no-first-run",
                f"--user-data-dir={tmp_path / 'profile'}",
                f"--proxy-server=http://127.0.0.1:{port}",  # every request of the page goes through the recorder
                "--proxy-bypass-list=<-loopback>",
                "--enable-logging=stderr",
                "--v=0",
                "--virtual-time-budget=3000",
                *flags,
                f"http://127.0.0.1:{port}/report.html",
            ],
            capture_output=True,
            text=True,
            timeout=120,
            env=_browser_env(),
        )
    finally:
        server.shutdown()
    console = [line for line in done.stderr.splitlines() if "CONSOLE" in line]
    return done, console, list(_Recorder.seen)


@needs_chromium
def test_browser_catches_what_the_test_looks_for(tmp_path):
    # The check is real: a page that logs an error and loads an image elsewhere is caught on both.
    bad = b"<html><body><img src='http://example.invalid/x.png'><script>console.error('boom')</script></body></html>"
    done, console, seen = _browse(bad, tmp_path, "--dump-dom")
    assert any("boom" in line for line in console), done.stderr[-2000:]
    assert any("example.invalid" in path and referer for path, referer in seen)


@needs_chromium
def test_page_opens_in_a_browser_with_no_error_and_no_request_elsewhere(documents, tmp_path):
    _, sweep, _, page = documents
    done, console, seen = _browse(page.read_bytes(), tmp_path, "--dump-dom")
    assert done.returncode == 0, done.stderr[-2000:]
    assert console == [] and [p.rsplit("/", 1)[-1] for p, referer in seen if referer or "127.0.0.1" in p] == [
        "report.html"
    ], (console, seen)
    assert "Implementation loss at BER 0.01" in done.stdout and done.stdout.count("<svg") == 2
    shot = tmp_path / "shot.png"
    done, console, seen = _browse(page.read_bytes(), tmp_path, f"--screenshot={shot}", "--window-size=1200,1400")
    assert console == [] and shot.stat().st_size > 0
    import matplotlib.image

    pixels = (matplotlib.image.imread(str(shot))[..., :3] * 255).astype(int)
    for colour in ((31, 119, 180), (255, 127, 14)):  # the SER and BER markers and theory lines
        near = np.all(np.abs(pixels - np.array(colour)) < 40, axis=-1)
        assert near.sum() > 300, colour


def test_report_refuses_what_is_not_a_document(tmp_path):
    other = tmp_path / "x.json"
    other.write_text('{"a": 1}')
    rc, _, err = run(["report", other, "-o", tmp_path / "r.html"])
    assert rc == 1 and "not a document of the kvaro command" in err and not (tmp_path / "r.html").exists()
