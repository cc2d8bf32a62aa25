"""Every public function, class and method of kvaro.measure's measurements and of kvaro.parallel
says in numpydoc what each parameter is and what it returns (help() is where a user looks)."""

import dataclasses
import inspect
from typing import Protocol

import pytest

from kvaro import measure, parallel

MODULES = {
    "kvaro.measure._source",
    "kvaro.measure._spectrum_result",
    "kvaro.measure._detect_result",
    "kvaro.measure.spectrum",
    "kvaro.measure.spectrogram",
    "kvaro.measure.detect",
    "kvaro.measure.agc",
    "kvaro.parallel",
    "kvaro.parallel._cluster",
    "kvaro.parallel._campaign",
}


def public():
    seen = {}
    for space in (measure, parallel):
        for name in getattr(space, "__all__", dir(space)):
            obj = getattr(space, name)
            if getattr(obj, "__module__", None) not in MODULES or name.startswith("_"):
                continue
            if inspect.isclass(obj):
                if Protocol in obj.__mro__:
                    continue  # what a caller's object must have, not what kvaro offers
                seen[f"{obj.__module__}.{name}"] = obj
                for attr, member in vars(obj).items():
                    if not attr.startswith("_") and inspect.isfunction(member):
                        seen[f"{obj.__module__}.{name}.{attr}"] = member
                if "__init__" in vars(obj) and not dataclasses.is_dataclass(obj):
                    seen[f"{obj.__module__}.{name}"] = (obj, obj.__init__)
            elif inspect.isfunction(obj):
                seen[f"{obj.__module__}.{name}"] = obj
    return seen


def described(text, name):
    return any(line.split(" : ")[0].replace(" ", "").split(",").count(name) for line in text.split("\n"))


@pytest.mark.parametrize("name, obj", sorted(public().items()))
def test_numpydoc_names_every_parameter_and_the_result(name, obj):
    doc_of, signed = obj if isinstance(obj, tuple) else (obj, obj)
    text = inspect.getdoc(doc_of) or ""
    assert text, f"{name} has no docstring"
    if dataclasses.is_dataclass(doc_of):  # a result: its fields are what a user reads
        assert "Attributes\n----------" in text, name
        for f in dataclasses.fields(doc_of):
            assert described(text, f.name), f"{name}: field {f.name} is not described"
        return
    params = [
        p
        for p in inspect.signature(signed).parameters.values()
        if p.name not in ("self", "cls") and p.kind is not inspect.Parameter.VAR_POSITIONAL
    ]
    if params:
        assert "Parameters\n----------" in text, name
        for p in params:
            shown = f"**{p.name}" if p.kind is inspect.Parameter.VAR_KEYWORD else p.name
            assert described(text, shown), f"{name}: parameter {p.name} is not described"
    returns = inspect.signature(signed).return_annotation
    if not isinstance(doc_of, type) and returns not in ("None", None, inspect.Signature.empty):
        assert "Returns\n-------" in text or "Yields\n------" in text or len(text.split("\n")) == 1, name
