"""Without GNU Radio, kvaro.gnuradio says how to get it, and nothing else of kvaro needs it."""

import importlib.util
import subprocess
import sys

import pytest
from conftest import OUTSIDE_CHECKOUT

# "gnuradio.gr", not "gnuradio": this folder, tests/gnuradio, passes for a namespace package of that name.
HAVE_GNURADIO = importlib.util.find_spec("gnuradio.gr") is not None


@pytest.mark.skipif(HAVE_GNURADIO, reason="GNU Radio is installed here")
def test_import_says_how_to_set_up_gnu_radio():
    with pytest.raises(ImportError) as exc:
        importlib.import_module("kvaro.gnuradio")
    message = str(exc.value)
    assert "apt-get install gnuradio" in message and "--system-site-packages" in message
    assert "make test-gnuradio" in message


def test_the_rest_of_kvaro_imports_no_gnu_radio():
    code = (
        "import sys, kvaro.measure, kvaro.io, kvaro.parallel, kvaro.cli; "
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('gnuradio', 'pmt') or m == 'kvaro.gnuradio'))"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=OUTSIDE_CHECKOUT, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
