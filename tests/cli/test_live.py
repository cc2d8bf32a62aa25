"""kvaro psd on live sources the tests serve on 127.0.0.1 (a ZeroMQ publisher, an rtl_tcp
server), held against scipy's Welch estimate of the samples they sent."""

import json
import struct

import numpy as np
import pytest
from live_sources import Publisher, RtlTcpServer, periodic, welch_dbfs

from .conftest import run

pytest.importorskip("zmq")


def test_kvaro_psd_of_a_zmq_publisher():
    pub = Publisher(periodic, per=1024)
    try:
        rc, out, err = run(
            ["psd", f"zmq+tcp://127.0.0.1:{pub.port}", "--format", "cf32_le", "--rate", "2M", "--center", "100M"]
            + ["--nfft", "256", "--count", "16384", "--json", "-"]
        )
    finally:
        pub.close()
    assert rc == 0, err
    doc = json.loads(out)
    assert doc["recording"]["stream"]["stopped_by"] == "stop"
    assert doc["result"]["peaks"][0]["freq_hz"] == pytest.approx(100e6 + 2e6 / 8)
    np.testing.assert_allclose(doc["result"]["level_dbfs"], welch_dbfs(periodic(16384, 0)), atol=1e-3)


def test_kvaro_psd_of_an_rtl_tcp_server():
    t = np.arange(40_000)
    x = 0.4 * np.exp(2j * np.pi * 0.2 * t)
    iq = np.clip(np.rint(np.column_stack([x.real, x.imag]).ravel() * 127.5 + 127.5), 0, 255).astype(np.uint8)
    server = RtlTcpServer(iq.tobytes(), commands=1)
    try:
        rc, out, err = run(
            ["psd", f"rtl_tcp://127.0.0.1:{server.port}", "--rate", "1M", "--nfft", "256", "--json", "-"]
        )
    finally:
        server.close()
    assert rc == 0, err
    doc = json.loads(out)
    assert server.received == struct.pack(">BI", 2, 1_000_000)
    assert doc["recording"]["format"] == "cu8" and doc["recording"]["stream"]["samples_read"] == 40_000
    mapped = ((iq.astype(np.float32) - np.float32(127.5)) * np.float32(1 / 127.5)).view(np.complex64)
    np.testing.assert_allclose(doc["result"]["level_dbfs"], welch_dbfs(mapped), atol=1e-3)
