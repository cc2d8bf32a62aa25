"""A SigMF recording of several captures written byte by byte: cf32_le tones at three centre
frequencies, 16 header bytes before the second and third capture's samples (the largest float32,
so that a header read as samples shows), and trailing bytes after the last."""

import json

import numpy as np

RATE = 1.0e6
CENTERS = (433.92e6, 434.5e6, 868.3e6)
COUNTS = (12_288, 8_192, 16_384)
HEADERS = (0, 16, 16)
#: Each capture's tone, Hz from its centre: on a bin of a 1024-point transform.
OFFSETS = (125e3, -62.5e3, 250e3)
TRAILER = b"END-OF-CAPTURE\x00\x00"
DATETIMES = ("2026-05-01T10:00:00Z", "2026-05-01T10:00:00.012288Z", None)
HEADER_BYTES = np.full(4, np.finfo(np.float32).max, "<f4").tobytes()  # 16 bytes: 3.4e38 as samples


def capture_samples(k, rng=None):
    """Capture ``k``'s samples: a tone at OFFSETS[k] (amplitude 0.5), with a little noise."""
    n = np.arange(COUNTS[k])
    x = 0.5 * np.exp(2j * np.pi * OFFSETS[k] / RATE * n)
    if rng is not None:
        x = x + 0.01 * (rng.standard_normal(n.size) + 1j * rng.standard_normal(n.size))
    return x.astype(np.complex64)


def write_captures(directory, name="captures", rng=None, captures=None):
    """The recording's pair in ``directory``: the data as bytes this writes, the metadata as JSON.

    Returns
    -------
    base : str
        The base name.
    samples : list of ndarray
        Each capture's samples, complex64.
    """
    samples = [capture_samples(k, rng) for k in range(len(COUNTS))]
    base = str(directory / name)
    with open(base + ".sigmf-data", "wb") as f:
        for header, x in zip(HEADERS, samples, strict=True):
            f.write(HEADER_BYTES[:header])
            f.write(x.astype("<c8").tobytes())
        f.write(TRAILER)
    starts = np.concatenate([[0], np.cumsum(COUNTS)[:-1]]).tolist()
    if captures is None:
        captures = []
        for k, start in enumerate(starts):
            c = {"core:sample_start": start, "core:frequency": CENTERS[k]}
            if HEADERS[k]:
                c["core:header_bytes"] = HEADERS[k]
            if DATETIMES[k]:
                c["core:datetime"] = DATETIMES[k]
            captures.append(c)
    meta = {
        "global": {
            "core:datatype": "cf32_le",
            "core:sample_rate": RATE,
            "core:version": "1.2.0",
            "core:trailing_bytes": len(TRAILER),
        },
        "captures": captures,
        "annotations": [],
    }
    with open(base + ".sigmf-meta", "w") as f:
        json.dump(meta, f)
    return base, samples
