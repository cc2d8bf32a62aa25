"""kvaro._native against the public headers: every exported function declared once, exactly as
the header declares it, exported by the library that claims it, and every structure laid out
field for field as in C."""

import ctypes
import pathlib
import re

import pytest

from kvaro import _native

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADERS = sorted((ROOT / "include" / "kvaro").glob("*.h"))
# The binding layer exports one function of its own, declared in its header with the visibility spelled out.
BINDING_HEADERS = [ROOT / "ext" / "agc_tlm_capsule.hpp"]
MODULES = ("spectral", "ber", "agc", "_iq")

pytestmark = pytest.mark.skipif(not HEADERS, reason="the C headers are not beside the tests")


def code_of(path):
    text = re.sub(r"/\*.*?\*/", " ", path.read_text(), flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)


def normalised(decl):
    return re.sub(r"\s*([*(),])\s*", r"\1", " ".join(decl.split()))


def header_declarations():
    found = {}
    marks = r"(?:KV_EXPORT|extern\s+\"C\"\s+__attribute__\(\(visibility\(\"default\"\)\)\))"
    for path in HEADERS + BINDING_HEADERS:
        for m in re.finditer(marks + r"\s+([^;{}]*?\))\s*;", code_of(path), flags=re.S):
            decl = normalised(m.group(1))
            found[re.search(r"(\w+)\(", decl).group(1)] = decl
    return found


def module_declarations(module):
    text = re.sub(r"//[^\n]*", " ", _native._DECLARATIONS[module])
    return {re.search(r"(\w+)\s*\(", d).group(1): normalised(d) for d in text.split(";") if d.strip()}


def test_every_exported_function_is_declared_once_as_in_its_header():
    headers = header_declarations()
    seen = {}
    for module in MODULES:
        for name, decl in module_declarations(module).items():
            assert name not in seen, f"{name} declared for {seen.get(name)} and {module}"
            seen[name] = module
            assert decl == headers.get(name), f"{name}: the header declares {headers.get(name)!r}"
    assert sorted(seen) == sorted(headers)


@pytest.mark.parametrize("module", MODULES)
def test_the_claimed_library_exports_every_function_with_its_signature(module):
    lib = _native.library(module)
    for name, (restype, argtypes) in _native.prototypes(module).items():
        fn = getattr(lib, name)  # AttributeError: not exported by this library
        assert fn.restype == _native.ctype_of(restype)
        assert len(fn.argtypes) == len(argtypes)


@pytest.mark.parametrize(
    "c_type, expected",
    [
        ("void", None),
        ("int", ctypes.c_int),
        ("int32_t", ctypes.c_int32),
        ("uint32_t", ctypes.c_uint32),
        ("uint64_t", ctypes.c_uint64),
        ("size_t", ctypes.c_size_t),
        ("float", ctypes.c_float),
        ("double", ctypes.c_double),
        ("const char*", ctypes.c_char_p),
        ("const kv_cf32_t*", ctypes.c_void_p),
        ("float*const*", ctypes.c_void_p),
        ("detector_t*", ctypes.c_void_p),
        ("size_t*", ctypes.POINTER(ctypes.c_size_t)),
        ("ber_interval_t", _native.Interval),
        ("const ber_align_t*", ctypes.POINTER(_native.Align)),
        ("PyObject*", ctypes.py_object),
    ],
)
def test_c_types_map_to_ctypes(c_type, expected):
    assert _native.ctype_of(c_type) is expected


def test_an_unknown_value_type_is_refused():
    with pytest.raises(ValueError, match="no ctypes mapping"):
        _native.ctype_of("long double")


def header_structs():
    structs = {}
    for path in HEADERS:
        for body, name in re.findall(r"typedef\s+struct\s+\w+\s*\{(.*?)\}\s*(\w+)\s*;", code_of(path), flags=re.S):
            fields = []
            for member in filter(None, (m.strip() for m in body.split(";"))):
                c_type, names = re.fullmatch(r"(\w+)\s+(.+)", member).groups()
                fields += [(n.strip(), _native.ctype_of(c_type)) for n in names.split(",")]
            structs[name] = fields
    return structs


@pytest.mark.parametrize("c_name", sorted(_native.STRUCTS))
def test_structures_match_their_typedefs(c_name):
    assert _native.STRUCTS[c_name]._fields_ == header_structs()[c_name]
