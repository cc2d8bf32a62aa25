"""kvaro.io.archive: SigMF archives crafted to break or mislead the reader are refused with one line
naming the archive, and compressed ones are unpacked only where there is room."""

import errno
import json
import os
import shutil
import tarfile
import tempfile
import types
import zipfile

import numpy as np
import pytest
from conftest import INTEGER_FORMATS, same_bits, write_tar

io = pytest.importorskip("kvaro.io")
pytest.importorskip("sigmf")


@pytest.fixture
def parts(sigmf_ci16):
    """The metadata and the data of a valid recording, as bytes."""
    base, raw, _ = sigmf_ci16
    return open(f"{base}.sigmf-meta", "rb").read(), raw.tobytes()


def nan_rate(meta):
    doc = json.loads(meta)
    doc["global"]["core:sample_rate"] = float("nan")
    return json.dumps(doc).encode()


def zip_with_link(path, meta, data):
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("r/r.sigmf-meta", meta)
        link = zipfile.ZipInfo("r/r.sigmf-data")
        link.external_attr = 0o120777 << 16  # a symbolic link, as zip -y stores one
        zf.writestr(link, "/etc/passwd")
    return path


def declared_but_absent_metadata(path, meta, data):
    # A metadata member of 300 MiB (of a sparse file's zeros): refused from its header, unread.
    write_tar(path, [("r/r.sigmf-data", data)])
    header = tarfile.TarInfo("r/r.sigmf-meta")
    header.size = 300 << 20
    body = open(path, "rb").read()[: 512 + -(-len(data) // 512) * 512]  # the data member's header and blocks
    body += header.tobuf(format=tarfile.GNU_FORMAT)
    with open(path, "wb") as f:
        f.write(body)
        f.truncate(len(body) + header.size + 1024)  # the member, then the two blocks that end a tar
    return path


ARCHIVES = [
    (
        "r.sigmf.gz",
        lambda p, m, d: write_tar(p, [("r/r.sigmf-meta", m), ("r/r.sigmf-data", ("symlink", "/etc/passwd"))], "w:gz"),
        "archive member 'r/r.sigmf-data' is a symbolic link (to '/etc/passwd')",
    ),
    (
        "r.sigmf.gz",
        lambda p, m, d: write_tar(
            p, [("r/x", d), ("r/r.sigmf-meta", m), ("r/r.sigmf-data", ("hardlink", "r/x"))], "w:gz"
        ),
        "archive member 'r/r.sigmf-data' is a hard link (to 'r/x')",
    ),
    (
        "r.sigmf",
        lambda p, m, d: write_tar(
            p, [("r/r.sigmf-meta", ("symlink", "../../other.sigmf-meta")), ("r/r.sigmf-data", d)]
        ),
        "archive member 'r/r.sigmf-meta' is a symbolic link",
    ),
    ("r.sigmf.zip", lambda p, m, d: zip_with_link(p, m, d), "archive member 'r/r.sigmf-data' is a symbolic link"),
    (
        "r.sigmf",
        lambda p, m, d: write_tar(
            p, [("a/a.sigmf-meta", m), ("a/a.sigmf-data", d), ("b/b.sigmf-meta", m), ("b/b.sigmf-data", d[:400])]
        ),
        "holds one .sigmf-meta and one .sigmf-data member; this one has 2 and 2 (collections",
    ),
    (
        "r.sigmf",
        lambda p, m, d: write_tar(p, [("r/r.sigmf-meta", b"{nope"), ("r/r.sigmf-data", d)]),
        "not a SigMF metadata file (bad JSON",
    ),
    (
        "r.sigmf",
        lambda p, m, d: write_tar(p, [("r/r.sigmf-meta", b"[" * 100_000 + b"]" * 100_000), ("r/r.sigmf-data", d)]),
        "nested deeper than 32 levels",
    ),
    (
        "r.sigmf.xz",
        lambda p, m, d: write_tar(p, [("r/r.sigmf-meta", nan_rate(m)), ("r/r.sigmf-data", d)], "w:xz"),
        "global/core:sample_rate is nan, not a finite number",
    ),
    ("r.sigmf", declared_but_absent_metadata, "its metadata member holds 314.6 MB, more than kvaro reads"),
    (
        "r.sigmf",
        lambda p, m, d: write_tar(p, [("r/r.sigmf-meta", m), ("r/r.sigmf-data", d)], "w:gz"),
        "(the file is compressed: name it .sigmf.gz)",
    ),
    ("r.sigmf.gz", lambda p, m, d: p.write_bytes(b"\x1f\x8b" + b"junk" * 100), "not a gzip file"),
]


@pytest.mark.parametrize(
    "name, build, words",
    ARCHIVES,
    ids=[
        "symlink data",
        "hard-link data",
        "symlink metadata",
        "zip symlink",
        "two recordings",
        "bad JSON",
        "deep JSON",
        "NaN rate",
        "huge metadata",
        "misnamed gzip",
        "junk gzip",
    ],
)
def test_crafted_archives_are_refused_in_one_line_naming_the_archive(parts, tmp_path, monkeypatch, name, build, words):
    meta, data = parts
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    path = tmp_path / name
    build(path, meta, data)
    with pytest.raises(io.RecordingError) as caught:
        io.open(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: ") and words in message and "\n" not in message
    assert os.listdir(scratch) == []  # nothing unpacked


@pytest.mark.parametrize("name", ["r.sigmf.gz", "r.sigmf.zip"])
def test_unpacking_needs_room_in_the_temporary_folder_and_says_how_much(parts, tmp_path, monkeypatch, name):
    meta, data = parts
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    path = tmp_path / name
    if name.endswith(".zip"):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("r/r.sigmf-meta", meta)
            zf.writestr("r/r.sigmf-data", data)
    else:
        write_tar(path, [("r/r.sigmf-meta", meta), ("r/r.sigmf-data", data)], "w:gz")
    real = shutil.disk_usage
    monkeypatch.setattr(shutil, "disk_usage", lambda p: types.SimpleNamespace(free=len(data) - 1))
    with pytest.raises(io.RecordingError) as caught:
        io.open(path)
    assert str(caught.value) == (
        f"{path}: unpacking its data needs 19200 bytes in the temporary folder {scratch}: it has 19199 bytes "
        "free; free some space there, or set TMPDIR to a folder with room"
    )
    assert os.listdir(scratch) == []
    # Room that runs out while unpacking (another program filled the disk) says the same.
    monkeypatch.setattr(shutil, "disk_usage", real)
    monkeypatch.setattr(
        shutil, "copyfileobj", lambda *a: (_ for _ in ()).throw(OSError(errno.ENOSPC, "No space left on device"))
    )
    with pytest.raises(io.RecordingError, match=r"needs 19200 bytes in the temporary folder .*: No space left"):
        io.open(path)
    assert os.listdir(scratch) == []
    monkeypatch.undo()
    with io.open(path) as rec:
        assert same_bits(rec.read(), INTEGER_FORMATS["ci16_le"][1](np.frombuffer(data, np.int16)))


@pytest.mark.parametrize("name", ["r.sigmf", "r.sigmf.gz"])
def test_verify_checks_an_archive_read_in_place_or_unpacked(sigmf_ci16, tmp_path, name):
    base, raw, meta = sigmf_ci16
    meta.tofile(str(tmp_path / "r.sigmf"))
    if name.endswith(".gz"):
        with tarfile.open(tmp_path / "r.sigmf") as tar:
            members = [(m.name, tar.extractfile(m).read()) for m in tar.getmembers() if m.isfile()]
        write_tar(tmp_path / name, members, "w:gz")
    io.open(tmp_path / name, verify=True).close()
    bad = raw.copy()
    bad[100] ^= 1
    members = [
        ("r/r.sigmf-meta", meta.dumps().encode()),  # holds the sha512 of the good data
        ("r/r.sigmf-data", bad.tobytes()),
    ]
    write_tar(tmp_path / name, members, "w:gz" if name.endswith(".gz") else "w")
    io.open(tmp_path / name).close()
    with pytest.raises(io.RecordingError, match="does not match core:sha512"):
        io.open(tmp_path / name, verify=True)
