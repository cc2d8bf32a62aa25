"""A recording as other tools write them, built with the sigmf library: three captures at
different centres with their start times, six annotations, hardware, author, licence and a key
of another tool's declared extension. And the checks every file kvaro writes must pass."""

import warnings

import numpy as np

RATE = 48_000.0
SAMPLES = 4800
CAPTURES = [  # (sample_start, core:frequency, core:datetime)
    (0, 433.92e6, "2026-03-01T12:00:00.000Z"),
    (1000, 434.5e6, "2026-03-01T12:00:00.500Z"),
    (3000, 868.3e6, "2026-03-01T12:00:01Z"),
]
ANNOTATIONS = [  # (sample_start, sample_count or None, label)
    (100, 200, "a0"),
    (900, 300, "a1"),
    (1400, 200, "a2"),
    (2000, None, "a3"),
    (3400, 50, "a4"),
    (4500, 100, "a5"),
]
GLOBAL = {
    "core:hw": "HackRF One, 10 dB LNA",
    "core:author": "A. Tester <a@example.org>",
    "core:license": "https://creativecommons.org/licenses/by/4.0/",
    "core:description": "field capture",
    "acme:antenna": {"model": "discone", "gain_dbi": 2.5},
}


def foreign_recording(folder, name="field"):
    """Write the recording (ci16_le) into `folder`; returns (base path, its stored int16 values)."""
    import sigmf

    rng = np.random.default_rng(7)
    raw = rng.integers(-20000, 20000, 2 * SAMPLES, dtype=np.int16)
    data = folder / f"{name}.sigmf-data"
    raw.tofile(data)
    info = {"core:datatype": "ci16_le", "core:sample_rate": RATE, **GLOBAL}
    info["core:extensions"] = [{"name": "acme", "version": "1.0.0", "optional": True}]
    meta = sigmf.SigMFFile(data_file=str(data), global_info=info)
    for start, freq, when in CAPTURES:
        meta.add_capture(start, metadata={"core:frequency": freq, "core:datetime": when})
    for start, count, label in ANNOTATIONS:
        meta.add_annotation(start, count, metadata={"core:label": label, "acme:snr_db": 12.0})
    meta.tofile(str(folder / name))
    return folder / name, raw


def strictly_valid(path):
    """The sigmf library's handle of a file kvaro wrote, validated with every warning an error
    (an extension used but not declared is only a warning there)."""
    import sigmf

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        handle = sigmf.sigmffile.fromfile(str(path))
        handle.validate()
    return handle


def kept_globals(handle):
    """The source's global fields that a derived recording must keep."""
    glob = handle.get_global_info()
    return {k: glob.get(k) for k in GLOBAL if k != "core:description"}
