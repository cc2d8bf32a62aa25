"""Recordings in: SigMF, raw sample files and WAV, read in constant memory.

:func:`open` returns a :class:`Recording`, which knows its sample rate, centre frequency and
storage format and hands out complex64 samples, either a stretch at a time (:meth:`Recording.read`)
or as a stream of chunks (:meth:`Recording.chunks`). The file is read a chunk at a time through
the native converter (:func:`convert`); nothing loads a whole recording unless asked to.

What can be opened:

- SigMF: ``name.sigmf-meta`` + ``name.sigmf-data`` (any of the two names, or the base name),
  and ``name.sigmf`` archives (read in place). The metadata is validated by the ``sigmf``
  library; metadata holding a number that is not finite (NaN, infinity), nested deeper than 32
  levels, or a ``core:dataset`` outside the metadata's folder is refused. Compressed archives
  (``.sigmf.gz``, ``.sigmf.xz``, ``.sigmf.zip``) have their data unpacked to a temporary file
  first (refused up front when the temporary folder has no room for it), removed again by
  :meth:`Recording.close`. An archive holds one recording, as plain files.
- Raw interleaved I/Q, by extension: ``.cf32`` / ``.cfile`` / ``.fc32`` (cf32_le), ``.cf64`` /
  ``.fc64`` (cf64_le), ``.cs32`` / ``.sc32`` (ci32_le), ``.cs16`` / ``.sc16`` (ci16_le),
  ``.cs8`` / ``.sc8`` (ci8), ``.cu8`` (cu8, as rtl-sdr writes it); any other name, and every
  real format, with ``format=``. A raw file carries no rate: pass ``rate=`` (and ``center=``
  if known).
- WAV (RIFF, RF64, BW64): 32-, 16- and 8-bit PCM, 32- and 64-bit float. Two channels are I/Q
  (I left, Q right); one channel, or one chosen of several (``channel=``), is a real signal.
  The rate comes from the header, a length past 4 GiB from RF64's ``ds64`` chunk or, where a
  32-bit length wrapped, from the file size (with a note); the ``auxi`` chunk gives the centre
  frequency and start time.
- Streams, read once as they arrive, with :func:`open_stream`: standard input (``-``), pipes,
  FIFOs and ``/dev/fd/N``, a ZeroMQ SUB socket (``zmq+tcp://HOST:PORT``) and an rtl_tcp server
  (``rtl_tcp://HOST:PORT``); see :mod:`~kvaro.io.stream`. :func:`open` takes files only.

A SigMF recording's captures are honoured as they lie in the data file: each capture's
``core:header_bytes`` are skipped where its samples start, ``core:trailing_bytes`` are not read,
and sample indices run on across captures. :attr:`Recording.segments` lists the captures (first
sample, length, centre, datetime) and :meth:`Recording.capture_of` gives a sample's.

Formats are SigMF datatype names, complex (``c...``) or real (``r...``: one value per sample,
read as I with Q zero; such a recording's spectrum is one-sided). Stored values become
complex64 with one scale per format (see :func:`convert`): ci32 values are divided by 2**31,
ci16 by 32768, ci8 by 128, cu8 is mapped (v - 127.5) / 127.5, float formats are taken as they
are. A recording of several channels (SigMF ``core:num_channels``) has one read: ``channel=``,
default 0 with a note; ``iq=True`` reads two real channels as I and Q. docs/formats.md has the
rules.

Samples are read with positioned reads into memory of kvaro's own, never from a memory map, so
a file that another program shrinks under an open recording raises RecordingError instead of
killing the process; :meth:`Recording.close` while another thread reads lets that read finish.

Errors say what is wrong and what to pass: a missing file raises FileNotFoundError naming the
path; everything wrong with the data or the arguments raises :class:`RecordingError` (a
ValueError), one line naming the file, whose ``argument`` names the keyword argument at fault,
if one is. Text from a file (labels, descriptions) is printed through :func:`printable`, which
escapes what a terminal would act on.

The package has one module per concern: :mod:`~kvaro.io.recording` (the Recording and
:func:`open`), :mod:`~kvaro.io.sigmf` (SigMF read, :func:`write_sigmf`), :mod:`~kvaro.io.derive` (recordings made
from recordings, keeping their metadata; :func:`annotate`),
:mod:`~kvaro.io.archive` (SigMF archives, plain and compressed), :mod:`~kvaro.io.captures`
(a recording's captures), :mod:`~kvaro.io.wav`,
:mod:`~kvaro.io.raw` (formats, extensions, :func:`convert`), :mod:`~kvaro.io.names` (every
SigMF file name, and a recording's identity for checkpoints) and :mod:`~kvaro.io.text`
(:func:`printable`).

Example:
    >>> import numpy as np, tempfile, os
    >>> from kvaro import io
    >>> d = tempfile.mkdtemp()
    >>> x = np.exp(2j * np.pi * 0.1 * np.arange(4096)).astype(np.complex64)
    >>> meta = io.write_sigmf(os.path.join(d, "tone"), x, rate=1e6, center=100e6)
    >>> with io.open(meta) as rec:
    ...     print(rec.format, rec.rate, rec.center, rec.num_samples)
    ...     total = sum(len(c) for _, c in rec.chunks(1000))
    cf32_le 1000000.0 100000000.0 4096
    >>> total
    4096
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from ..errors import RecordingError as RecordingError  # re-exported: its home before the error tree
from .raw import EXTENSIONS as EXTENSIONS
from .raw import FORMATS as FORMATS
from .raw import convert as convert
from .raw import is_real as is_real
from .recording import Recording as Recording
from .recording import open as open
from .sigmf import write_sigmf as write_sigmf
from .stream import Stream as Stream
from .stream import open_stream as open_stream
from .text import printable as printable

if TYPE_CHECKING:
    from .derive import annotate as annotate
else:

    def __getattr__(name: str) -> Any:
        # Derived recordings (dates, fractions, file copies) load when used, not at start-up.
        if name == "annotate":
            from .derive import annotate

            globals()["annotate"] = annotate
            return annotate
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "FORMATS",
    "Recording",
    "RecordingError",
    "Stream",
    "annotate",
    "convert",
    "is_real",
    "open",
    "open_stream",
    "printable",
    "write_sigmf",
]
