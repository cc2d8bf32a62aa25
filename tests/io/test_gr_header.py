"""kvaro.io.gr_header: GNU Radio file_meta_sink recordings whose headers the test serialises
byte by byte (both dictionary serialisations), inline and detached."""

import struct

import numpy as np
import pytest
from conftest import same_bits

io = pytest.importorskip("kvaro.io")


# -- a PMT writer of the types a header holds, big-endian as GNU Radio serialises them


def sym(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def i32(v):
    return b"\x03" + struct.pack(">i", v)


def u64(v):
    return b"\x0b" + struct.pack(">Q", v)


def f64(v):
    return b"\x04" + struct.pack(">d", v)


def flag(v):
    return b"\x00" if v else b"\x01"


def tup(*items):
    return b"\x0c" + struct.pack(">I", len(items)) + b"".join(items)


def pmt_dict(entries, style):
    """GNU Radio 3.8 on: a dictionary tag before each (key . value) pair; before: a list of pairs."""
    if not entries:
        return b"\x06"
    if style == "dict":
        return b"".join(b"\x09\x07" + sym(k) + v for k, v in entries) + b"\x06"
    return b"".join(b"\x07\x07" + sym(k) + v for k, v in entries) + b"\x06"


def header(nbytes, rate, extras=(), item_type=5, size=8, cplx=True, style="dict", extra_bytes=None):
    extra = pmt_dict(list(extras), style) if extra_bytes is None else extra_bytes
    fixed = pmt_dict(
        [
            ("strt", u64(149 + len(extra))),
            ("bytes", u64(nbytes)),
            ("cplx", flag(cplx)),
            ("type", i32(item_type)),
            ("size", i32(size)),
            ("rx_time", tup(u64(0), f64(0.0))),
            ("rx_rate", f64(rate)),
            ("version", i32(0)),
        ],
        style,
    )
    assert len(fixed) == 149  # the fixed part's length GNU Radio's readers expect
    return fixed + extra


@pytest.mark.parametrize("style", ["dict", "pairs"])
def test_an_inline_header_gives_type_rate_centre_and_length(tmp_path, rng, style):
    x = (rng.standard_normal(500) + 1j * rng.standard_normal(500)).astype(np.complex64)
    head = header(x.nbytes, 2.4e6, [("rx_freq", f64(433.92e6))], style=style)
    (tmp_path / "cap.bin").write_bytes(head + x.tobytes())
    with io.open(tmp_path / "cap.bin") as rec:
        assert (rec.format, rec.rate, rec.center, rec.num_samples) == ("cf32_le", 2.4e6, 433.92e6, 500)
        assert rec.sources == {
            "format": "GNU Radio header",
            "rate_hz": "GNU Radio header (rx_rate)",
            "center_hz": "GNU Radio header (rx_freq)",
        }
        assert same_bits(rec.read(), x)


def test_detached_headers_give_one_capture_per_frequency(tmp_path, rng):
    # Three segments of 16-bit I/Q; the second retunes (a new rx_freq tag), the third is a
    # segment the sink cut at its largest size.
    values = rng.integers(-32768, 32768, 2 * 900).astype("<i2")
    freqs = [100e6, 101e6, 101e6]
    headers = b"".join(header(1200, 1e6, [("rx_freq", f64(f))], item_type=1, size=4) for f in freqs)
    (tmp_path / "cap.dat").write_bytes(values.tobytes())
    (tmp_path / "cap.dat.hdr").write_bytes(headers)
    for name in ("cap.dat", "cap.dat.hdr"):
        with io.open(tmp_path / name) as rec:
            assert (rec.format, rec.rate, rec.center, rec.num_samples) == ("ci16_le", 1e6, 100e6, 900)
            assert rec.captures == [
                {"core:sample_start": 0, "core:frequency": 100e6},
                {"core:sample_start": 300, "core:frequency": 101e6},
            ]
            assert same_bits(rec.read(), io.convert(values, "ci16_le"))


def test_two_real_values_per_item_are_two_channels(tmp_path, rng):
    values = rng.integers(-32768, 32768, 2 * 64).astype("<i2")
    (tmp_path / "v.bin").write_bytes(header(values.nbytes, 8e3, item_type=1, size=4, cplx=False) + values.tobytes())
    with io.open(tmp_path / "v.bin") as rec:
        assert (rec.format, rec.channels) == ("ri16_le", 2)
    with io.open(tmp_path / "v.bin", iq=True) as rec:
        assert rec.format == "ci16_le" and same_bits(rec.read(), io.convert(values, "ci16_le"))


def test_unreadable_extras_are_noted_and_the_header_still_read(tmp_path):
    extra = b"\x0a\x00\x00\x00\x00\x04\x00"  # a uniform vector: no header holds one
    (tmp_path / "u.bin").write_bytes(header(16, 1e3, extra_bytes=extra) + bytes(16))
    with io.open(tmp_path / "u.bin") as rec:
        assert rec.num_samples == 2 and rec.center is None
        assert rec.notes[0].startswith("the extras of the GNU Radio header at byte 0 are unreadable")


def test_inline_segments_are_captures_read_past_the_headers_between_them(tmp_path, rng):
    x = (rng.standard_normal(700) + 1j * rng.standard_normal(700)).astype(np.complex64)
    parts = [(x[:300], 433.92e6), (x[300:], 434.0e6)]
    content = b"".join(header(p.nbytes, 2e6, [("rx_freq", f64(f))]) + p.tobytes() for p, f in parts)
    (tmp_path / "two.bin").write_bytes(content)
    with io.open(tmp_path / "two.bin") as rec:
        assert rec.num_samples == 700 and rec.center == 433.92e6
        assert [(c.sample_start, c.sample_count, c.center) for c in rec.segments] == [
            (0, 300, 433.92e6),
            (300, 400, 434.0e6),
        ]
        assert same_bits(rec.read(), x)
        assert same_bits(np.concatenate([c.copy() for _, c in rec.chunks(128)]), x)


def refused_cases():
    x = bytes(80)
    seg = header(40, 1e3) + x[:40]
    return [
        (header(80, 1e3, item_type=3, size=16) + x, {}, "items of long are not read"),
        (header(80, 1e3, size=12) + x, {}, "items of 12 bytes are no whole number of complex float values"),
        (header(800, 1e3) + x, {}, "cut short"),
        (header(80, 1e3) + x, {"rate": 2e3}, "disagrees with rx_rate"),
        (header(80, 1e3) + x, {"format": "ci16_le"}, "disagrees with the GNU Radio header"),
        (seg + header(40, 2e3) + x[:40], {}, "changes the sample type or rate"),
        (header(80, 1e3)[:100], {}, "unreadable"),
    ]


@pytest.mark.parametrize("content, kwargs, text", refused_cases())
def test_headers_kvaro_cannot_use_are_refused_with_the_reason(tmp_path, content, kwargs, text):
    (tmp_path / "bad.bin").write_bytes(content)
    with pytest.raises(io.RecordingError, match=text):
        io.open(tmp_path / "bad.bin", **kwargs)
