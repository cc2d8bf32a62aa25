"""kvaro.io._files: a write is whole or not there, leaves no temporary behind, and gives the file
the mode the umask gives any new file; the writers of kvaro.io and kvaro.checkpoint use it."""

import gzip
import io as pyio
import os
import tarfile
import tempfile

import numpy as np
import pytest
from cli.conftest import full_disk_at
from conftest import current_umask

files = pytest.importorskip("kvaro.io._files")
io = pytest.importorskip("kvaro.io")
checkpoint = pytest.importorskip("kvaro.checkpoint")


@pytest.mark.parametrize("error", [RuntimeError("disk said no"), KeyboardInterrupt()])
def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path, error):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old content")

    def half_then_fail(f):
        f.write(b"new content, half of it")
        f.flush()
        raise error

    with pytest.raises(type(error)):
        files.atomic_write(str(target), half_then_fail)
    assert os.listdir(tmp_path) == ["out.bin"] and target.read_bytes() == b"old content"
    with pytest.raises(FileNotFoundError):  # no folder: nothing written anywhere
        files.write_text(str(tmp_path / "none" / "x.txt"), "text")
    assert os.listdir(tmp_path) == ["out.bin"]


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002])
def test_the_mode_follows_the_umask(tmp_path, mask):
    old = os.umask(mask)
    try:
        files.write_text(str(tmp_path / "new.txt"), "text")
        (tmp_path / "old.txt").write_text("before")
        os.chmod(tmp_path / "old.txt", 0o600)
        checkpoint.save(str(tmp_path / "old.txt"), checkpoint.Checkpoint("psd", {}, {}, 0))
        io.write_sigmf(tmp_path / "rec", np.zeros(8, np.complex64), rate=1e6)
    finally:
        os.umask(old)
    assert current_umask() == old
    for name in ("new.txt", "old.txt", "rec.sigmf-meta", "rec.sigmf-data"):
        assert os.stat(tmp_path / name).st_mode & 0o777 == 0o666 & ~mask, name
    assert (tmp_path / "new.txt").read_text() == "text"
    assert checkpoint.load(str(tmp_path / "old.txt")).command == "psd"


def test_checkpoint_save_replaces_the_old_one_whole_or_not_at_all(tmp_path, monkeypatch):
    path = str(tmp_path / "run.ckpt")
    checkpoint.save(path, checkpoint.Checkpoint("psd", {"nfft": 512}, {}, 10, {"acc": b"\1\2"}))
    before = (tmp_path / "run.ckpt").read_bytes()
    monkeypatch.setattr(os, "fsync", lambda fd: (_ for _ in ()).throw(OSError(5, "I/O error")))
    with pytest.raises(OSError, match="I/O error"):
        checkpoint.save(path, checkpoint.Checkpoint("psd", {"nfft": 512}, {}, 20, {"acc": b"\3\4"}))
    assert os.listdir(tmp_path) == ["run.ckpt"] and (tmp_path / "run.ckpt").read_bytes() == before


def test_an_unpacked_copy_is_gone_after_a_failure_and_after_close(sigmf_ci16, tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    _, _, meta = sigmf_ci16
    meta.tofile(str(tmp_path / "arch.sigmf"))
    whole = (tmp_path / "arch.sigmf").read_bytes()
    (tmp_path / "cut.sigmf.gz").write_bytes(gzip.compress(whole)[:-2000])  # the data member cut short
    with pytest.raises(io.RecordingError, match="not a readable compressed SigMF archive"):
        io.open(tmp_path / "cut.sigmf.gz")
    assert os.listdir(scratch) == []
    (tmp_path / "ok.sigmf.gz").write_bytes(gzip.compress(whole))
    with pytest.raises(io.RecordingError, match="disagrees with core:sample_rate"):  # refused after unpacking
        io.open(tmp_path / "ok.sigmf.gz", rate=1.0)
    assert os.listdir(scratch) == []
    members = {"r/r.sigmf-meta": meta.dumps().encode(), "r/r.sigmf-data": b"\0" * 7}  # not whole ci16 samples
    with tarfile.open(tmp_path / "odd.sigmf.gz", "w:gz") as tar:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            tar.addfile(info, pyio.BytesIO(content))
    with pytest.raises(io.RecordingError, match="7 bytes of samples are not a whole number"):
        io.open(tmp_path / "odd.sigmf.gz")
    assert os.listdir(scratch) == []
    with io.open(tmp_path / "ok.sigmf.gz") as rec:
        assert os.listdir(scratch) == [os.path.basename(rec._data_path)]
        assert os.stat(rec._data_path).st_mode & 0o777 == 0o600  # a private working copy
    assert os.listdir(scratch) == []


def test_errors_name_the_file_asked_for_not_the_temporary(tmp_path, monkeypatch):
    target = str(tmp_path / "out.json")
    full_disk_at(monkeypatch, 1)
    with pytest.raises(OSError) as caught:
        files.write_text(target, "{}")
    assert caught.value.filename == target and caught.value.errno == 28
    assert os.listdir(tmp_path) == []
    monkeypatch.undo()
    with pytest.raises(FileNotFoundError) as caught:  # a source the writer reads keeps its own name
        files.atomic_write(target, lambda f: open(tmp_path / "source.bin", "rb"))
    assert caught.value.filename == str(tmp_path / "source.bin") and os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", ["folder", "device", "fifo"])
def test_a_target_that_cannot_be_replaced_is_refused_before_writing(tmp_path, kind):
    # The device through a link of the test's own: a fault would replace the link, not /dev/null.
    path = str(tmp_path / {"folder": "sub", "device": "null", "fifo": "pipe"}[kind])
    {"folder": os.mkdir, "device": lambda p: os.symlink("/dev/null", p), "fifo": os.mkfifo}[kind](path)
    written = []
    with pytest.raises(OSError) as caught:
        files.atomic_write(path, written.append)
    assert caught.value.filename == path and written == []
    assert os.path.exists(path) and not os.path.isfile(path)  # left as it was
    assert os.listdir(tmp_path) == [os.path.basename(path)]


def test_a_pipe_or_a_device_is_written_to_as_it_is_when_taken(tmp_path):
    import threading

    pipe = str(tmp_path / "pipe")
    os.mkfifo(pipe)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(pipe, "rb").read()))
    reader.start()
    files.write_text(pipe, "through the pipe\n", streams=True)
    reader.join(10)
    assert got == [b"through the pipe\n"] and os.listdir(tmp_path) == ["pipe"]
    if os.path.exists("/dev/full"):
        with pytest.raises(OSError) as caught:
            files.write_text("/dev/full", "x" * 100_000, streams=True)
        assert caught.value.filename == "/dev/full" and caught.value.errno == 28


@pytest.mark.parametrize("fail_at", [1, 2, 3])
def test_files_written_together_appear_together_or_not_at_all(tmp_path, monkeypatch, fail_at):
    names = [str(tmp_path / n) for n in ("rec.sigmf-data", "rec.sigmf-meta", "rec.truth.npy")]
    (tmp_path / "rec.sigmf-meta").write_text("old")
    full_disk_at(monkeypatch, fail_at)
    with pytest.raises(OSError) as caught, files.together():
        for name in names:
            files.write_text(name, "new " + name)
            assert not os.path.exists(names[0])  # nothing appears before the block ends
    assert caught.value.filename == names[fail_at - 1]
    assert os.listdir(tmp_path) == ["rec.sigmf-meta"] and (tmp_path / "rec.sigmf-meta").read_text() == "old"
    monkeypatch.undo()
    with files.together():
        with files.together():  # a nested block joins the outer one
            files.write_text(names[0], "data")
        files.atomic_write(names[2], lambda f: np.save(f, np.arange(3)))
        assert [n for n in os.listdir(tmp_path) if not n.startswith(".kvaro-")] == ["rec.sigmf-meta"]
    assert sorted(os.listdir(tmp_path)) == ["rec.sigmf-data", "rec.sigmf-meta", "rec.truth.npy"]
    assert np.load(names[2]).tolist() == [0, 1, 2]


def test_a_writer_that_takes_a_name_writes_whole_or_not_at_all(tmp_path):
    target = str(tmp_path / "table.csv")

    def half(path):
        with open(path, "w") as f:
            f.write("a,b\n")
        raise RuntimeError("stopped")

    with pytest.raises(RuntimeError):
        files.produce(target, half)
    assert os.listdir(tmp_path) == []
    files.produce(target, lambda path: open(path, "w").write("a,b\n1,2\n"))
    assert open(target).read() == "a,b\n1,2\n" and os.listdir(tmp_path) == ["table.csv"]
