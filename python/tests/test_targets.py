"""Where encrypt_file, decrypt_file and the writer write: nothing named
before all went well, whether the file system makes unnamed files
(O_TMPFILE) or not; a full disk or a failing flush leaves nothing and frees
the space; a device node or a FIFO is written to, never replaced."""
from __future__ import annotations

import errno
import io
import os
import stat
import sys
import threading
import unittest
from typing import Any, Callable, Iterator, List
from unittest import mock

from chacha20 import _target, files
from chacha20.files import decrypt_file, encrypt_file

from file_support import Folder, encrypted, free_space, tmpfile_supported
from support import KEY


def both_ways(test: Callable[..., None]) -> Callable[..., None]:
    """Runs ``test`` with unnamed files, where the file system has them,
    and with a temporary name."""

    def run(self: Any) -> None:
        for unnamed in (True, False):
            if unnamed and not tmpfile_supported(self.folder):
                continue
            with self.subTest(unnamed=unnamed), mock.patch.object(_target, "USE_TMPFILE",
                                                                 unnamed):
                test(self)

    run.__name__ = test.__name__
    run.__doc__ = test.__doc__
    return run


class Names(Folder):
    @both_ways
    def test_a_file_is_named_only_once_written_and_a_failure_leaves_none(self) -> None:
        self.write("enc", b"kept")
        writer = files.open(self.path("enc"), "wb", key=KEY)
        writer.write(os.urandom(3 << 20))
        writer.flush()
        during = self.files()
        if _target.USE_TMPFILE:
            self.assertEqual(during, ["enc"])
        else:
            self.assertEqual(len(during), 2)
            self.assertRegex(during[0], r"^\.enc\.\w+\.part$")
        writer.__exit__(RuntimeError, RuntimeError("stop"), None)
        self.assertEqual((self.files(), self.read("enc")), (["enc"], b"kept"))

    @both_ways
    def test_a_flush_to_the_disk_that_fails_leaves_the_target_as_it_was(self) -> None:
        self.write("plain", os.urandom(100))
        self.write("enc", b"kept")
        failing = mock.patch.object(os, "fsync",
                                    side_effect=OSError(errno.EIO, "I/O error"))
        with failing, self.assertRaises(OSError) as caught:
            encrypt_file(self.path("plain"), self.path("enc"), KEY)
        self.assertEqual((caught.exception.errno, caught.exception.filename),
                         (errno.EIO, self.path("enc")))
        self.assertEqual((self.files(), self.read("enc")), (["enc", "plain"], b"kept"))

    def test_a_target_is_flushed_to_the_disk_then_its_folder(self) -> None:
        self.write("plain", b"data")
        synced: List[int] = []
        real = os.fsync

        def fsync(descriptor: int) -> None:
            synced.append(descriptor)
            real(descriptor)

        with mock.patch.object(os, "fsync", side_effect=fsync):
            encrypt_file(self.path("plain"), self.path("enc"), KEY)
        self.assertEqual(len(synced), 2)


class FullDisk(Folder):
    """A small tmpfs, mounted as root (CI runs as root), fills up."""

    @both_ways
    def test_a_full_disk_leaves_nothing_and_frees_the_space(self) -> None:
        point = self.tmpfs("2m")
        target = os.path.join(point, "target")
        with open(target, "wb") as f:
            f.write(b"old")
        free = free_space(point)
        # 3 MiB fails in the middle; 2 MiB in its last write, which is
        # short (the old target takes one of the 512 pages).
        for size in (3 << 20, 2 << 20):
            data = os.urandom(size)
            plain = self.write("plain", data)
            cipher = self.write("cipher", encrypted(data, files.CHUNK_SIZE))
            for run, source in ((encrypt_file, plain), (decrypt_file, cipher)):
                with self.subTest(size=size, run=run.__name__):
                    with self.assertRaises(OSError) as caught:
                        run(source, target, KEY)
                    self.assertEqual((caught.exception.errno, caught.exception.filename),
                                     (errno.ENOSPC, target))
                    self.assertEqual(self.files(point), ["target"])
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), b"old")
                    self.assertEqual(free_space(point), free)


@unittest.skipUnless(sys.platform == "linux", "FIFOs and pseudo-terminals of Linux")
class NotRegularFiles(Folder):
    def test_a_fifo_gets_the_output_and_stays_a_fifo(self) -> None:
        data = os.urandom(300000)
        os.mkfifo(self.path("fifo"))
        for run, source in ((decrypt_file, io.BytesIO(encrypted(data))),
                            (encrypt_file, io.BytesIO(data))):
            with self.subTest(run.__name__):
                got: List[bytes] = []
                reader = threading.Thread(target=lambda: got.append(read_file(self.path("fifo"))),
                                          daemon=True)
                reader.start()
                run(source, self.path("fifo"), KEY, chunk_size=1000)
                self.assertTrue(stat.S_ISFIFO(os.stat(self.path("fifo")).st_mode))
                reader.join(60)  # not for ever, if the FIFO got nothing
                self.assertFalse(reader.is_alive(), "the FIFO got nothing")
                self.assertEqual(self.files(), ["fifo"])
                if run is decrypt_file:
                    self.assertEqual(got, [data])
                else:
                    self.assertEqual(decrypt_stream(got[0]), data)

    def test_a_device_node_gets_the_output_and_stays_one(self) -> None:
        if os.geteuid() != 0:
            self.skipTest("mknod needs root (CI runs as root)")
        null = os.stat(os.devnull).st_rdev
        node = self.path("null")
        os.mknod(node, 0o600 | stat.S_IFCHR, null)  # another name of the null device
        data = os.urandom(300000)
        for run, source in ((decrypt_file, encrypted(data)), (encrypt_file, data)):
            with self.subTest(run.__name__):
                before = bytes_written()
                run(io.BytesIO(source), node, KEY)
                self.assertGreaterEqual(bytes_written() - before, len(data))
                info = os.stat(node)
                self.assertEqual((stat.S_ISCHR(info.st_mode), info.st_rdev), (True, null))
                self.assertEqual(self.files(), ["null"])


def bytes_written() -> int:
    """What this process has written so far (Linux counts it in wchar)."""
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["wchar"])


def read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def decrypt_stream(stream: bytes) -> bytes:
    out = io.BytesIO()
    decrypt_file(io.BytesIO(stream), out, KEY)
    return out.getvalue()


if __name__ == "__main__":
    unittest.main()
