"""Sources of samples the tests serve themselves on 127.0.0.1: a ZeroMQ PUB socket sending raw
samples as GNU Radio's ZMQ PUB sink does with pass_tags off (each message the items' bytes; with a
key, the key as a first part), an rtl_tcp server (its 12-byte header, then cu8), and the spectra
they are held against."""

import socket
import struct
import threading

import numpy as np
from scipy import signal as sps


def counting(n, start=0):
    """Samples whose value is their index (exact in float32 below 2**24), complex64."""
    k = np.arange(start, start + n, dtype=np.float32)
    return (k - 1j * k).astype(np.complex64)


PERIOD = 1024
_rng = np.random.default_rng(11)
_BASE = 0.5 * np.exp(2j * np.pi * np.arange(PERIOD) / 8) + 0.01 * (
    _rng.standard_normal(PERIOD) + 1j * _rng.standard_normal(PERIOD)
)


def periodic(n, k=0):
    """A tone at 1/8 of the rate over noise, repeating every PERIOD samples: a stream of messages
    of PERIOD samples is the same from whichever message it begins."""
    return np.tile(_BASE, -(-n // PERIOD))[:n].astype(np.complex64)


def welch_dbfs(x, nfft=256):
    """The mean (symmetric) Hann spectrum of frames at 50% overlap, centred, dBFS per bin."""
    _, p = sps.welch(
        x.astype(np.complex128),
        window=sps.get_window("hann", nfft, fftbins=False),  # the symmetric Hann window kvaro uses
        nperseg=nfft,
        noverlap=nfft // 2,
        detrend=False,
        return_onesided=False,
        scaling="spectrum",
    )
    return 10 * np.log10(np.fft.fftshift(p))


def _zmq():
    import zmq

    return zmq


class Publisher:
    """A PUB socket on 127.0.0.1 sending messages of `per` samples of `signal` until stopped."""

    def __init__(self, make, per=1000, key=None, header=b""):
        self.ctx = _zmq().Context()
        self.sock = self.ctx.socket(_zmq().PUB)
        self.port = self.sock.bind_to_random_port("tcp://127.0.0.1")
        self.make, self.per, self.key, self.header = make, per, key, header
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.send, daemon=True)
        self.thread.start()

    def send(self):
        k = 0
        while not self.done.is_set():
            data = self.header + self.make(self.per, k).tobytes()
            self.sock.send_multipart([self.key, data] if self.key else [data])
            k += self.per
            self.done.wait(0.001)

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close(linger=0)
        self.ctx.term()


#: The header of an rtl_tcp server with an R820T tuner and its 29 gains.
RTL0_R820T = b"RTL0" + struct.pack(">II", 5, 29)


class RtlTcpServer:
    """One connection: the header, then the commands the client sends are read for `wait` seconds,
    then `data` and the connection is closed."""

    def __init__(self, data, header=RTL0_R820T, commands=0):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.data, self.header, self.commands = data, header, commands
        self.received = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.sendall(self.header)
            while len(self.received) < 5 * self.commands:
                part = conn.recv(5 * self.commands - len(self.received))
                if not part:
                    return
                self.received += part
            conn.sendall(self.data)

    def close(self):
        self.thread.join(timeout=30)
        self.listener.close()
