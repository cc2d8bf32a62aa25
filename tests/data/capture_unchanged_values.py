"""Generator (not run by the test suite): records what the special functions of kvaro.ber
return where their original algorithms are already accurate, so that the tests can hold those
results bit for bit. It was run once against the library built before the deep-tail and
large-order mends (commit de03680):

    python3 tests/data/capture_unchanged_values.py path/to/ber.cpython-*.so

and writes unchanged_values.json beside this file: [function, arguments, result as hex float].
The points lie where every path keeps the original computation: incomplete-gamma orders below
1500, Marcum Q within its series window, det_q_inv away from the deep tail, 1/2 and 1, and
F thresholds between 1e-5 and 1e45.
"""

import ctypes
import json
import os
import sys

D, I, U64 = ctypes.c_double, ctypes.c_int, ctypes.c_uint64


class Interval(ctypes.Structure):
    _fields_ = [("p_hat", D), ("lo", D), ("hi", D), ("rel", D), ("conf", D), ("errors", U64), ("symbols", U64)]


SIGNATURES = {
    "marcum_q": (D, [I, D, D]),
    "det_threshold_noncoherent": (D, [I, D]),
    "det_q_inv": (D, [D]),
    "det_threshold_f": (D, [I, D]),
    "ber_confidence": (Interval, [U64, U64, D]),
}

POINTS = (
    [
        ("marcum_q", (m, a, b))
        for m in (1, 2, 5, 20)
        for a in (0.0, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0)
        for b in (a - 5, a - 1, a, a + 1, a + 3, a + 6, a + 10)
        if b > 0
    ]
    + [("det_threshold_noncoherent", (n, p)) for n in (2, 8, 40, 300, 1000) for p in (1e-9, 1e-3, 0.5, 0.995)]
    + [
        ("det_q_inv", (p,))
        for p in (1e-50, 1e-20, 1e-10, 1e-3, 0.1, 0.3, 0.49, 0.4999, 0.51, 0.7, 0.9, 0.99, 0.9999, 1 - 1e-6)
    ]
    + [("det_threshold_f", (dof, p)) for dof in (1, 2, 3, 10, 100, 1000) for p in (1e-20, 1e-10, 1e-3, 0.05, 0.5, 0.9)]
    + [
        ("ber_confidence", (r, n, c))
        for r in (1, 2, 5, 8, 12, 100, 1000)
        for n in (10**4, 10**9)
        for c in (0.9, 0.99, 0.999)
    ]
)


def main(path):
    lib = ctypes.CDLL(path)
    for name, (res, args) in SIGNATURES.items():
        getattr(lib, name).restype = res
        getattr(lib, name).argtypes = args
    rows = []
    for name, args in POINTS:
        got = getattr(lib, name)(*args)
        if name == "ber_confidence":
            rows.append([name, list(args), [got.p_hat.hex(), got.lo.hex(), got.hi.hex()]])
        else:
            rows.append([name, list(args), got.hex()])
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unchanged_values.json")
    with open(out, "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(row) for row in rows) + "\n]\n")


if __name__ == "__main__":
    main(sys.argv[1])
