"""encrypt_file and decrypt_file: the format (libsodium reads it, and we
read libsodium's, where it is installed), round trips over paths and file
objects, what each failure reports and leaves, and memory that stays bounded
for a file of some GiB."""
from __future__ import annotations

import ctypes
import ctypes.util
import io
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from typing import Any, List, Optional, Tuple

import chacha20
from chacha20 import files
from chacha20.files import CHUNK_SIZE, StreamFileError, decrypt_file, encrypt_file
from chacha20.secretstream import (
    HEADER_SIZE,
    OVERHEAD,
    TAG_FINAL,
    TAG_MESSAGE,
    SecretStreamDecryptor,
    SecretStreamEncryptor,
)

from support import KEY

SMALL = 1000  # a chunk size that keeps the many-chunk cases small


def encrypted(data: bytes, chunk_size: int = SMALL) -> bytes:
    out = io.BytesIO()
    encrypt_file(io.BytesIO(data), out, KEY, chunk_size=chunk_size)
    return out.getvalue()


class Folder(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name: str) -> str:
        return os.path.join(self.folder.name, name)

    def write(self, name: str, data: bytes) -> str:
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name: str) -> bytes:
        with open(self.path(name), "rb") as f:
            return f.read()


class SmallBlocks(unittest.TestCase):
    """Reads and writes of two chunks at a time, so that short inputs cross
    the blocks' edges (a file moves about 1 MiB at a time)."""

    def setUp(self) -> None:
        real = files._BLOCK
        files._BLOCK = 2 * (SMALL + OVERHEAD)
        self.addCleanup(setattr, files, "_BLOCK", real)


class Format(unittest.TestCase):
    def test_header_then_full_chunks_then_a_final_one(self) -> None:
        for size in (0, 1, SMALL - 1, SMALL, SMALL + 1, 3 * SMALL, 3 * SMALL + 5):
            with self.subTest(size=size):
                data = os.urandom(size)
                stream = encrypted(data)
                chunks = max(1, -(-size // SMALL))
                self.assertEqual(len(stream), HEADER_SIZE + size + OVERHEAD * chunks)
                # Read as libsodium's pull would be: pieces of SMALL + 17.
                reader = SecretStreamDecryptor(KEY, stream[:HEADER_SIZE])
                pieces = [stream[i:i + SMALL + OVERHEAD]
                          for i in range(HEADER_SIZE, len(stream), SMALL + OVERHEAD)]
                pulled = [reader.pull(piece) for piece in pieces]
                self.assertEqual(b"".join(data for data, _ in pulled), data)
                self.assertEqual([tag for _, tag in pulled],
                                 [TAG_MESSAGE] * (chunks - 1) + [TAG_FINAL])

    def test_either_end_of_a_whole_number_of_chunks_reads(self) -> None:
        data = os.urandom(2 * SMALL)
        writer = SecretStreamEncryptor(KEY)
        # The other writer's way: the last full chunk untagged, then an
        # empty FINAL chunk.
        stream = (writer.header + writer.push(data[:SMALL]) + writer.push(data[SMALL:])
                  + writer.push(b"", TAG_FINAL))
        out = io.BytesIO()
        self.assertEqual(decrypt_file(io.BytesIO(stream), out, KEY, chunk_size=SMALL), len(data))
        self.assertEqual(out.getvalue(), data)
        out = io.BytesIO()
        decrypt_file(io.BytesIO(encrypted(data)), out, KEY, chunk_size=SMALL)
        self.assertEqual(out.getvalue(), data)


def _libsodium() -> Optional[ctypes.CDLL]:
    name = ctypes.util.find_library("sodium")
    if name is None:
        return None
    try:
        sodium = ctypes.CDLL(name)
    except OSError:
        return None
    return sodium if sodium.sodium_init() >= 0 else None


@unittest.skipIf(_libsodium() is None, "libsodium is not installed")
class Libsodium(unittest.TestCase):
    """libsodium, live through ctypes, in pieces of CHUNK_SIZE + 17."""

    def setUp(self) -> None:
        sodium = _libsodium()
        assert sodium is not None
        self.sodium = sodium
        size = sodium.crypto_secretstream_xchacha20poly1305_statebytes
        size.restype = ctypes.c_size_t
        self.state = ctypes.create_string_buffer(size())
        u8p, ull = ctypes.c_char_p, ctypes.c_ulonglong
        sodium.crypto_secretstream_xchacha20poly1305_pull.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, u8p, ull, u8p, ull]
        sodium.crypto_secretstream_xchacha20poly1305_push.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, u8p, ull, u8p, ull,
            ctypes.c_ubyte]

    def test_libsodium_reads_our_file(self) -> None:
        for size in (0, CHUNK_SIZE, 2 * CHUNK_SIZE + 3):
            data = os.urandom(size)
            stream = encrypted(data, CHUNK_SIZE)
            self.assertEqual(
                self.sodium.crypto_secretstream_xchacha20poly1305_init_pull(
                    self.state, stream[:HEADER_SIZE], KEY), 0)
            plain: List[bytes] = []
            tags = []
            for at in range(HEADER_SIZE, len(stream), CHUNK_SIZE + OVERHEAD):
                piece = stream[at:at + CHUNK_SIZE + OVERHEAD]
                out = ctypes.create_string_buffer(len(piece))
                tag = ctypes.c_ubyte()
                self.assertEqual(self.sodium.crypto_secretstream_xchacha20poly1305_pull(
                    self.state, out, None, ctypes.byref(tag), piece, len(piece), None, 0), 0)
                plain.append(out.raw[:len(piece) - OVERHEAD])
                tags.append(tag.value)
            self.assertEqual(b"".join(plain), data)
            self.assertEqual(tags[-1], TAG_FINAL)

    def test_we_read_libsodiums_file(self) -> None:
        data = os.urandom(2 * CHUNK_SIZE)  # a whole number: ended by an empty FINAL
        header = ctypes.create_string_buffer(HEADER_SIZE)
        self.sodium.crypto_secretstream_xchacha20poly1305_init_push(self.state, header, KEY)
        stream = [header.raw]
        for piece, tag in ((data[:CHUNK_SIZE], 0), (data[CHUNK_SIZE:], 0), (b"", TAG_FINAL)):
            out = ctypes.create_string_buffer(len(piece) + OVERHEAD)
            self.sodium.crypto_secretstream_xchacha20poly1305_push(
                self.state, out, None, piece, len(piece), None, 0, tag)
            stream.append(out.raw)
        target = io.BytesIO()
        decrypt_file(io.BytesIO(b"".join(stream)), target, KEY)
        self.assertEqual(target.getvalue(), data)


class RoundTrips(Folder):
    def test_paths_and_file_objects(self) -> None:
        for size in (0, CHUNK_SIZE, 2 * CHUNK_SIZE + 1):
            with self.subTest(size=size):
                data = os.urandom(size)
                source = self.write("plain", data)
                self.assertEqual(encrypt_file(source, self.path("enc"), KEY), size)
                with open(self.path("enc"), "rb") as f, open(self.path("back"), "wb") as g:
                    self.assertEqual(decrypt_file(f, g, KEY), size)
                self.assertEqual(self.read("back"), data)
                self.assertEqual(sorted(os.listdir(self.folder.name)), ["back", "enc", "plain"])

    def test_short_reads_of_a_pipe(self) -> None:
        class Trickle(io.RawIOBase):
            def __init__(self, data: bytes) -> None:
                self.data = data

            def readable(self) -> bool:
                return True

            def readinto(self, buffer: Any) -> int:
                n = min(7, len(self.data), len(buffer))
                buffer[:n] = self.data[:n]
                self.data = self.data[n:]
                return n

        data = os.urandom(3 * SMALL + 2)
        stream = io.BytesIO()
        encrypt_file(Trickle(data), stream, KEY, chunk_size=SMALL)
        self.assertEqual(stream.getvalue(), encrypted_with(stream.getvalue(), data))
        out = io.BytesIO()
        decrypt_file(Trickle(stream.getvalue()), out, KEY, chunk_size=SMALL)
        self.assertEqual(out.getvalue(), data)


def encrypted_with(stream: bytes, data: bytes) -> bytes:
    """What encrypt_file writes for data under the header that stream has."""
    real = chacha20.secretstream._urandom
    chacha20.secretstream._urandom = lambda n: stream[:n]
    try:
        return encrypted(data)
    finally:
        chacha20.secretstream._urandom = real


class Failures(Folder):
    def cases(self) -> List[Tuple[str, bytes, bytes, str, Optional[int]]]:
        """(name, file, key, reason, chunk) for streams of four chunks."""
        stream = encrypted(os.urandom(3 * SMALL + 10))
        step = SMALL + OVERHEAD
        end_of = [HEADER_SIZE + step * (i + 1) for i in range(4)]
        flipped = bytearray(stream)
        flipped[end_of[1] + 5] ^= 0x10
        swapped = (stream[:end_of[0]] + stream[end_of[1]:end_of[2]] + stream[end_of[0]:end_of[1]]
                   + stream[end_of[2]:])
        other_key = bytes(32)
        whole = encrypted(os.urandom(2 * SMALL))  # ends with a full FINAL chunk
        return [
            ("empty", b"", KEY, "header", None),
            ("cut in the header", stream[:10], KEY, "header", None),
            ("header alone", stream[:HEADER_SIZE], KEY, "truncated", 0),
            ("cut after a chunk", stream[:end_of[1]], KEY, "truncated", 2),
            ("cut inside a chunk", stream[:end_of[1] + 100], KEY, "authentication", 2),
            ("last bytes missing", stream[:-1], KEY, "authentication", 3),
            ("a bit flipped", bytes(flipped), KEY, "authentication", 2),
            ("chunks swapped", swapped, KEY, "authentication", 1),
            ("a chunk dropped", stream[:end_of[0]] + stream[end_of[1]:], KEY, "authentication",
             1),
            ("data after the end", whole + b"x", KEY, "trailing", 2),
            ("data after a short end", stream + b"x", KEY, "authentication", 3),
            ("a wrong key", stream, other_key, "authentication", 0),
        ]

    def test_each_failure_says_what_and_leaves_the_target(self) -> None:
        for name, stream, key, reason, chunk in self.cases():
            for existing in (None, b"what was there"):
                with self.subTest(name, existing=existing):
                    source = self.write("enc", stream)
                    target = self.path("out")
                    if existing is not None:
                        self.write("out", existing)
                    elif os.path.exists(target):
                        os.unlink(target)
                    with self.assertRaises(StreamFileError) as caught:
                        decrypt_file(source, target, key, chunk_size=SMALL)
                    self.assertEqual((caught.exception.reason, caught.exception.chunk),
                                     (reason, chunk), str(caught.exception))
                    self.assertEqual(sorted(os.listdir(self.folder.name)),
                                     ["enc"] + (["out"] if existing else []))
                    if existing is not None:
                        self.assertEqual(self.read("out"), existing)
                    # A file object gets nothing either.
                    out = io.BytesIO()
                    with self.assertRaises(StreamFileError):
                        decrypt_file(io.BytesIO(stream), out, key, chunk_size=SMALL)
                    self.assertEqual(out.getvalue(), b"")

    def test_an_encryption_that_fails_leaves_no_target(self) -> None:
        class Failing(io.RawIOBase):
            def readable(self) -> bool:
                return True

            def readinto(self, buffer: Any) -> int:
                raise OSError("the disk went away")

        with self.assertRaisesRegex(OSError, "went away"):
            encrypt_file(Failing(), self.path("enc"), KEY)
        self.assertEqual(os.listdir(self.folder.name), [])
        with self.assertRaisesRegex(ValueError, "chunk_size must be a positive int"):
            encrypt_file(io.BytesIO(), io.BytesIO(), KEY, chunk_size=0)


# Run in a child, whose peak resident memory is its own: encrypts and
# decrypts a sparse file of argv[2] bytes, prints the peak in KiB before and
# after. The output is checked by size and samples: the round trips above
# check the bytes.
_CHILD = textwrap.dedent("""
    import os, resource, sys
    from chacha20.files import encrypt_file, decrypt_file
    folder, size = sys.argv[1], int(sys.argv[2])
    source, enc, back = (os.path.join(folder, n) for n in ("sparse", "enc", "back"))
    with open(source, "wb") as f:
        f.truncate(size)
    key = bytes(range(32))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    encrypt_file(source, enc, key)
    os.unlink(source)
    decrypt_file(enc, back, key)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with open(back, "rb") as f:
        for at in (0, size // 2, size - 4096):
            f.seek(at)
            assert f.read(4096) == bytes(4096), at
    print(before, after, os.path.getsize(back), os.path.getsize(enc))
""")


class FormatInSmallBlocks(SmallBlocks, Format):
    pass


class FailuresInSmallBlocks(SmallBlocks, Failures):
    def setUp(self) -> None:
        SmallBlocks.setUp(self)
        Failures.setUp(self)


@unittest.skipIf(sys.platform == "win32", "resource is POSIX")
class LargeFile(Folder):
    BUDGET_KIB = 48 * 1024  # growth of the peak over the imported package

    def size(self) -> int:
        """2 GiB where encrypting runs at native speed; 256 MiB under an
        emulator (qemu), still five times the budget."""
        data = bytes(16 << 20)
        start = time.perf_counter()
        encrypted(data, CHUNK_SIZE)
        rate = len(data) / (time.perf_counter() - start)
        return 2 << 30 if rate > 300e6 else 256 << 20

    def test_memory_stays_bounded(self) -> None:
        size = self.size()
        result = subprocess.run([sys.executable, "-c", _CHILD, self.folder.name, str(size)],
                                check=True, capture_output=True, text=True)
        before, after, decrypted, encrypted_size = map(int, result.stdout.split())
        self.assertEqual(decrypted, size)
        self.assertEqual(encrypted_size, HEADER_SIZE + size + OVERHEAD * (size // CHUNK_SIZE))
        self.assertLess(after - before, self.BUDGET_KIB,
                        "peak memory grew by %d KiB over a %d MiB file" % (after - before,
                                                                         size >> 20))


if __name__ == "__main__":
    unittest.main()
