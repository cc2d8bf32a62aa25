"""The README's GNU Radio examples (```python gnuradio blocks) run as written, printing what
their comments say."""

import contextlib
import io
import re
from pathlib import Path

import flowgraph  # noqa: F401  first: it skips this module where GNU Radio is absent
import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```python gnuradio[ \t]*\n(.*?)^```", re.MULTILINE | re.DOTALL)


def blocks_of_readme():
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


BLOCKS = blocks_of_readme()


def test_the_readme_has_a_gnuradio_example():
    assert BLOCKS


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"README.md:{line}" for line, _ in BLOCKS])
def test_readme_gnuradio_example_prints_its_comments(line, code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    expected = [ln[2:] for ln in code.splitlines() if ln.startswith("# ") and ln[2:3] in "0123456789[-"]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile("\n" * (line - 1) + code, str(README), "exec"), {"__name__": "__readme__"})
    assert out.getvalue().splitlines() == expected
