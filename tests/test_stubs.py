"""The type stubs against the compiled modules, and mypy over the package and its stubs.

Each stub must name exactly the public functions, types, methods and attributes its module has;
attributes the stub declares writable must be writable and properties read-only; where a
docstring opens with a signature line, the stub has the same parameter names and defaults.
"""

import ast
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import SANITIZED

REPO = Path(__file__).resolve().parent.parent
MODULES = ["spectral", "ber", "agc", "_iq"]
LIFECYCLE = {"__enter__", "__exit__"}

# One live instance per type, for the attribute checks.
INSTANCES = {
    "Corr": lambda m: m.Corr(np.ones(4, np.complex64)),
    "Corr2D": lambda m: m.Corr2D(np.ones((2, 2), np.complex64)),
    "CorrDetector": lambda m: m.CorrDetector(np.ones(8, np.complex64)),
    "CorrDetector2D": lambda m: m.CorrDetector2D(np.ones((2, 4), np.complex64)),
    "BerInterval": lambda m: m.BerMeter().ser(),
}


def load(name):
    return pytest.importorskip(f"kvaro.{name}")


def runtime_object(name, path):
    obj = load(name)
    for part in path:
        obj = getattr(obj, part)
    return obj


def stub_path(name):
    """The stub that is maintained in the source tree, else the one shipped beside the module."""
    source = REPO / "kvaro" / f"{name}.pyi"
    return source if source.exists() else Path(load(name).__file__).with_name(f"{name}.pyi")


def stub_module(name):
    return ast.parse(stub_path(name).read_text(), filename=f"{name}.pyi")


def public(name):
    return not name.startswith("_") or name in LIFECYCLE


def is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def is_classvar(node):
    ann = node.annotation
    target = ann.value if isinstance(ann, ast.Subscript) else ann
    return isinstance(target, ast.Name) and target.id == "ClassVar"


def stub_members(cls_node):
    """{name: "method" | "property" | "attribute" | "classvar"} of a stub class body."""
    members = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            members[node.name] = "property" if is_property(node) else "method"
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            members[node.target.id] = "classvar" if is_classvar(node) else "attribute"
    return members


def stub_toplevel(tree):
    return {
        node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and public(node.name)
    }


def runtime_kind(cls, name):
    raw = vars(cls)[name]
    if callable(raw):
        return "method"
    if isinstance(raw, int):
        return "classvar"
    return "descriptor"


@pytest.mark.parametrize("name", MODULES)
def test_stub_is_shipped_beside_the_module(name):
    module = load(name)
    here = Path(module.__file__).parent
    assert (here / f"{name}.pyi").is_file()
    assert (here / "py.typed").is_file()


@pytest.mark.parametrize("name", MODULES)
def test_stub_names_match_the_module(name):
    module = load(name)
    stub = stub_toplevel(stub_module(name))
    runtime = {n for n in vars(module) if not n.startswith("_")}
    assert set(stub) == runtime
    for n in runtime:
        assert isinstance(stub[n], ast.ClassDef) == isinstance(getattr(module, n), type), n


def stub_classes():
    return list(_stub_classes())


def _stub_classes():
    for name in MODULES:
        for n, node in stub_toplevel(stub_module(name)).items():
            if isinstance(node, ast.ClassDef):
                yield pytest.param(name, n, node, id=f"{name}.{n}")


@pytest.mark.parametrize("name, cls_name, node", stub_classes())
def test_stub_members_match_the_type(name, cls_name, node):
    cls = runtime_object(name, (cls_name,))
    members = stub_members(node)
    runtime = {n for n in vars(cls) if public(n)}
    assert {n for n in members if public(n)} == runtime
    for n in runtime:
        kind = runtime_kind(cls, n)
        if kind == "method":
            assert members[n] == "method", n
        elif kind == "classvar":
            assert members[n] == "classvar", n
        else:
            assert members[n] in ("property", "attribute"), n
    if cls_name != "BerInterval":  # a record, not constructed by callers
        assert members.get("__init__") == "method"


@pytest.mark.parametrize("name, cls_name, node", stub_classes())
def test_writable_attributes_are_declared_writable(name, cls_name, node):
    module = load(name)
    cls = runtime_object(name, (cls_name,))
    obj = INSTANCES.get(cls_name, lambda m: cls())(module)
    for n, kind in stub_members(node).items():
        if kind not in ("property", "attribute"):
            continue
        value = getattr(obj, n)
        if kind == "attribute":
            setattr(obj, n, value)
        else:
            with pytest.raises(AttributeError):
                setattr(obj, n, value)


SIGNATURE_LINE = re.compile(r"^(\w+)\((.*)\)\s*(->.*)?$")


def documented_signature(obj, name):
    """ast.arguments of the docstring's first line when it is a call signature of `name`."""
    first = (obj.__doc__ or "").strip().split("\n")[0]
    match = SIGNATURE_LINE.match(first)
    if not match or match.group(1) != name:
        return None
    return ast.parse(f"def f({match.group(2)}): pass").body[0].args


def parameters(args, skip_self):
    positional = args.posonlyargs + args.args
    if skip_self:
        positional = positional[1:]
    defaults = dict(zip([a.arg for a in positional][::-1], args.defaults[::-1], strict=False))
    defaults.update({a.arg: d for a, d in zip(args.kwonlyargs, args.kw_defaults, strict=False) if d is not None})
    names = [a.arg for a in positional]
    if args.vararg:
        names.append("*" + args.vararg.arg)
    names += [a.arg for a in args.kwonlyargs]
    return names, defaults


def value_of(expr):
    return eval(compile(ast.Expression(expr), "<default>", "eval"), {"__builtins__": {}})


def stub_callables(name):
    """(path, stub arguments, is_method) of every function, method and constructor in a stub."""
    for n, node in stub_toplevel(stub_module(name)).items():
        if isinstance(node, ast.FunctionDef):
            yield (n,), node.args, False
            continue
        for member in node.body:
            if isinstance(member, ast.FunctionDef) and not is_property(member):
                path = (n,) if member.name == "__init__" else (n, member.name)
                yield path, member.args, True


@pytest.mark.parametrize("name", MODULES)
def test_stub_signatures_match_the_docstrings(name):
    mismatches = []
    for path, stub_args, is_method in stub_callables(name):
        documented = documented_signature(runtime_object(name, path), path[-1])
        if documented is None:  # a descriptive first line, no signature to compare
            continue
        where = ".".join(path)
        doc_names, doc_defaults = parameters(documented, skip_self=False)
        stub_names, stub_defaults = parameters(stub_args, skip_self=is_method)
        if stub_names != doc_names:
            mismatches.append(f"{where}: parameters {stub_names} != {doc_names}")
        for arg, expr in doc_defaults.items():
            if arg not in stub_defaults or value_of(stub_defaults[arg]) != value_of(expr):
                mismatches.append(f"{where}: default of {arg}")
    assert mismatches == []


STUB_KINDS = {"posonlyargs": "POSITIONAL_ONLY", "args": "POSITIONAL_OR_KEYWORD", "kwonlyargs": "KEYWORD_ONLY"}


def stub_parameters(args, skip_self):
    """[(name, kind, default)] of a stub's parameters, self left out for methods."""
    out = [(a.arg, kind) for field, kind in STUB_KINDS.items() if field != "kwonlyargs" for a in getattr(args, field)]
    defaults = dict(zip([n for n, _ in out][::-1], [value_of(d) for d in args.defaults[::-1]], strict=False))
    if skip_self:
        out = out[1:]
    result = [(n, k, defaults.get(n, inspect.Parameter.empty)) for n, k in out]
    if args.vararg:
        result.append((args.vararg.arg, "VAR_POSITIONAL", inspect.Parameter.empty))
    return result


@pytest.mark.parametrize("name", MODULES)
def test_every_callable_shows_the_stub_signature(name):
    # inspect.signature (what IDEs, Jupyter and help() show) agrees with the stub on every
    # parameter's name, kind and default, and the signature does not leak into __doc__.
    mismatches = []
    for path, stub_args, is_method in stub_callables(name):
        runtime = runtime_object(name, path)
        where = ".".join(path)
        try:
            sig = inspect.signature(runtime)
        except ValueError as e:
            mismatches.append(f"{where}: {e}")
            continue
        params = list(sig.parameters.values())
        if is_method and len(path) == 2:
            params = params[1:]
        got = [(p.name, p.kind.name, p.default) for p in params]
        want = stub_parameters(stub_args, skip_self=is_method)
        if got != want:
            mismatches.append(f"{where}: {got} != {want}")
        if "\n--\n" in (runtime.__doc__ or ""):
            mismatches.append(f"{where}: signature left in __doc__")
    assert mismatches == []


def constructor_cases():
    cases = []
    for name in MODULES:
        for n, node in stub_toplevel(stub_module(name)).items():
            init = [m for m in getattr(node, "body", []) if isinstance(m, ast.FunctionDef) and m.name == "__init__"]
            args = init[0].args.args[1:] if init else []
            if args and len(init[0].args.defaults) == len(args):  # constructible without arguments
                cases.append(pytest.param(name, n, init[0].args, id=f"{name}.{n}"))
    return cases


@pytest.mark.parametrize("name, cls_name, stub_args", constructor_cases())
def test_stub_constructor_defaults_match_a_fresh_object(name, cls_name, stub_args):
    # Where a constructor argument has a getter of the same name and kind, a default-built
    # object reads back the stub's default.
    cls = runtime_object(name, (cls_name,))
    _, defaults = parameters(stub_args, skip_self=True)
    with cls() as obj:
        for arg, expr in defaults.items():
            default = value_of(expr)
            if hasattr(obj, arg) and type(getattr(obj, arg)) is type(default):
                assert getattr(obj, arg) == default, arg


def test_mypy_passes_on_the_package_and_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    if SANITIZED:
        pytest.skip("mypy checks no native code; not run under the sanitizers")
    if not (REPO / "pyproject.toml").exists() or not (REPO / "kvaro" / "spectral.pyi").exists():
        pytest.skip("needs the source tree")
    # What is checked, and how strictly, is the project's [tool.mypy] configuration.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache")],
        cwd=REPO,
        env=env,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
