"""The examples in every module's docstrings run as written, and the package lists its modules."""

import doctest
import importlib
import pkgutil
import re

import pytest

import kvaro

# Modules whose import needs what a default installation lacks.
OPTIONAL = {"kvaro.gnuradio": "gnuradio"}


def public_modules():
    """Every module of the installed package whose name has no leading underscore."""
    names = []
    for info in pkgutil.walk_packages(kvaro.__path__, "kvaro."):
        if any(part.startswith("_") for part in info.name.split(".")[1:]):
            continue
        if any(info.name == o or info.name.startswith(o + ".") for o in OPTIONAL):
            continue
        names.append(info.name)
    return sorted(names)


@pytest.mark.parametrize("name", public_modules())
def test_docstring_examples_run(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # examples may write files
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples in {name} failed"


def test_the_package_docstring_names_every_public_module():
    top = {info.name for info in pkgutil.iter_modules(kvaro.__path__) if not info.name.startswith("_")}
    listed = set(re.findall(r"\bkvaro\.(\w+)", kvaro.__doc__))
    assert sorted(top - listed) == [], "modules kvaro's docstring does not list"
