"""What the tests of files and of the command share: a temporary folder,
streams made with a chosen header, the release 1.2 fixtures, a small tmpfs,
and cheap scrypt parameters."""
from __future__ import annotations

import contextlib
import functools
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Iterator, List, Optional

import chacha20.secretstream
from chacha20 import _passphrase
from chacha20.files import encrypt_file
from chacha20.secretstream import TAG_FINAL, TAG_MESSAGE, SecretStreamEncryptor

from support import KEY

SMALL = 1000  # a chunk size that keeps the many-chunk cases small
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "release_1_2")
#: The files that release 1.2 wrote: (name, plaintext size, chunk size).
RELEASE_1_2 = [("empty.enc", 0, 65536), ("short.enc", 1000, 65536),
               ("two-chunks.enc", 65537, 65536), ("chunks-4k.enc", 10000, 4096),
               ("whole-4k.enc", 8192, 4096)]
#: scrypt at its cheapest, for tests that are not about its cost.
CHEAP = _passphrase.Cost(1, 1, 1)
HAS_SCRYPT = hasattr(hashlib, "scrypt")
needs_scrypt = unittest.skipUnless(HAS_SCRYPT, "this Python's hashlib has no scrypt (PyPy)")


def fixture_plaintext(size: int) -> bytes:
    return hashlib.shake_128(b"release 1.2 fixture").digest(size)


def encrypted(data: bytes, chunk_size: int = SMALL, **key_source: object) -> bytes:
    out = io.BytesIO()
    encrypt_file(io.BytesIO(data), out, chunk_size=chunk_size,
                 **(key_source or {"key": KEY}))  # type: ignore[arg-type]
    return out.getvalue()


def legacy(data: bytes, chunk_size: int = SMALL, key: bytes = KEY) -> bytes:
    """A file as release 1.2 wrote it: the secretstream alone, the last
    chunk (0 to chunk_size bytes) tagged FINAL."""
    writer = SecretStreamEncryptor(key)
    starts = list(range(0, len(data), chunk_size)) or [0]
    return writer.header + b"".join(
        writer.push(data[at:at + chunk_size], TAG_FINAL if at == starts[-1] else TAG_MESSAGE)
        for at in starts)


@contextlib.contextmanager
def stream_header(header: bytes) -> Iterator[None]:
    """New encryptors draw ``header``, so that two writers of the same
    data give the same bytes."""
    real = chacha20.secretstream._urandom
    chacha20.secretstream._urandom = lambda n: header[:n]
    try:
        yield
    finally:
        chacha20.secretstream._urandom = real


@contextlib.contextmanager
def cheap_scrypt() -> Iterator[None]:
    real = _passphrase.DEFAULT
    _passphrase.DEFAULT = CHEAP
    try:
        yield
    finally:
        _passphrase.DEFAULT = real


class Folder(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def write(self, name: str, data: bytes, mode: int = 0o600) -> str:
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def read(self, name: str) -> bytes:
        with open(self.path(name), "rb") as f:
            return f.read()

    def files(self, folder: Optional[str] = None) -> List[str]:
        return sorted(os.listdir(folder or self.folder))

    def tmpfs(self, size: str) -> str:
        """A tmpfs of ``size`` (mount's size=) mounted for the test; the test
        is skipped where that cannot be done (not root)."""
        if sys.platform != "linux" or os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root on Linux (CI runs as root)")
        point = tempfile.mkdtemp()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", point],
                              capture_output=True, text=True)
        if done.returncode:
            os.rmdir(point)
            self.skipTest("mount -t tmpfs failed: " + done.stderr.strip())
        self.addCleanup(os.rmdir, point)
        self.addCleanup(lambda: subprocess.run(["umount", point], check=True))
        return point


@functools.lru_cache(maxsize=None)
def native_speed() -> bool:
    """Whether encrypting runs at native speed, not under an emulator (the
    AArch64 wheel's tests run under qemu)."""
    data = bytes(16 << 20)
    start = time.perf_counter()
    encrypted(data, 65536)
    return len(data) / (time.perf_counter() - start) > 300e6


#: Set by run_installed.py for the AArch64 wheel's tests under qemu.
EMULATED = bool(os.environ.get("CHACHA20_UNDER_EMULATOR"))
#: For the command's tests: under an emulator each run of the command costs
#: a third of a second, and the command is the same Python code as natively,
#: where every test runs; there one round trip is left.
natively = unittest.skipIf(EMULATED, "the command's Python code is tested natively; under an "
                           "emulator, one round trip of it")


def free_space(folder: str) -> int:
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


def tmpfile_supported(folder: str) -> bool:
    """Whether ``folder``'s file system makes unnamed files (O_TMPFILE) that
    can be linked: asked of the system, not of the file layer, so that a
    layer that stopped making them fails the tests that want them."""
    if not sys.platform.startswith("linux") or not os.path.isdir("/proc/self/fd"):
        return False
    # PyPy's os module lacks the flag: Linux's value (x86-64, AArch64).
    flag = getattr(os, "O_TMPFILE", 0o20000000 | os.O_DIRECTORY)
    try:
        os.close(os.open(folder, flag | os.O_WRONLY, 0o600))
    except OSError:
        return False
    return True
