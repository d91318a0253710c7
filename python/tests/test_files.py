"""encrypt_file and decrypt_file: the format byte by byte (libsodium reads
its stream part, and we read libsodium's), the files of release 1.2, round
trips over paths and file objects, each failure's reason and what it
leaves, changed and short headers, progress, and memory that stays bounded
for a file of some GiB."""
from __future__ import annotations

import ctypes
import ctypes.util
import hashlib
import io
import os
import pickle
import subprocess
import sys
import textwrap
import time
import unittest
from typing import Any, Dict, List, Optional, Tuple, Union
from unittest import mock

from chacha20 import ChaCha20Error, _filereader, _filewriter, _passphrase, _target, files
from chacha20.files import CHUNK_SIZE, StreamFileError, decrypt_file, encrypt_file
from chacha20.secretstream import HEADER_SIZE, OVERHEAD, TAG_FINAL, TAG_MESSAGE
from chacha20.secretstream import SecretStreamDecryptor, SecretStreamEncryptor

from file_support import (CHEAP, EMULATED, FIXTURES, RELEASE_1_2, SMALL, Folder, cheap_scrypt,
                          encrypted, fixture_plaintext, legacy, native_speed, needs_scrypt,
                          stream_header)
from support import KEY

MAGIC = b"\x89XC20\r\n"  # as docs/fileformat.md gives it, not from the package
PREFIX = 32 + HEADER_SIZE  # the file's header, then the stream's


def key_header(chunk_size: int) -> bytes:
    """The 32-byte header of a file encrypted with a key, from the layout
    that docs/fileformat.md gives."""
    return MAGIC + bytes([2, 0]) + chunk_size.to_bytes(4, "big") + bytes(19)


def pieces(stream: bytes, chunk_size: int, start: int) -> List[bytes]:
    step = chunk_size + OVERHEAD
    return [stream[at:at + step] for at in range(start, len(stream), step)]


def decrypted(stream: bytes, **options: Any) -> bytes:
    out = io.BytesIO()
    decrypt_file(io.BytesIO(stream), out, **(options or {"key": KEY, "chunk_size": SMALL}))
    return out.getvalue()


class Format(unittest.TestCase):
    def test_header_then_the_stream_in_chunks_the_first_bound_to_the_header(self) -> None:
        for size in (0, 1, SMALL - 1, SMALL, SMALL + 1, 3 * SMALL, 3 * SMALL + 5):
            with self.subTest(size=size):
                data = os.urandom(size)
                stream = encrypted(data)
                chunks = max(1, -(-size // SMALL))
                self.assertEqual(len(stream), PREFIX + size + OVERHEAD * chunks)
                self.assertEqual(stream[:32], key_header(SMALL))
                reader = SecretStreamDecryptor(KEY, stream[32:PREFIX])
                pulled = [reader.pull(piece, stream[:32] if i == 0 else None)
                          for i, piece in enumerate(pieces(stream, SMALL, PREFIX))]
                self.assertEqual(b"".join(data for data, _ in pulled), data)
                self.assertEqual([tag for _, tag in pulled],
                                 [TAG_MESSAGE] * (chunks - 1) + [TAG_FINAL])


class Release12(Folder):
    """Every file release 1.2 wrote decrypts: its fixtures, made by its code,
    and streams of its layout here."""

    def test_its_files_decrypt(self) -> None:
        with open(os.path.join(FIXTURES, "SHA256SUMS")) as f:
            sums = {name: digest for digest, name in (line.split() for line in f)}
        for name, size, chunk_size in RELEASE_1_2:
            with self.subTest(name):
                path = os.path.join(FIXTURES, name)
                with open(path, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), sums[name])
                plain = fixture_plaintext(size)
                self.assertEqual(hashlib.sha256(plain).hexdigest(),
                                 sums[name[:-4] + ".txt"])
                self.assertEqual(decrypt_file(path, self.path("out"), KEY,
                                              chunk_size=chunk_size), size)
                self.assertEqual(self.read("out"), plain)
                with files.open(path, key=KEY, chunk_size=chunk_size) as reader:
                    self.assertEqual(reader.read(), plain)
        with self.assertRaises(StreamFileError) as caught:
            decrypt_file(os.path.join(FIXTURES, "chunks-4k.enc"), self.path("other"), KEY)
        self.assertEqual((caught.exception.reason, caught.exception.chunk), ("format", 0))
        self.assertIn("65536-byte chunks", str(caught.exception))

    def test_either_end_of_a_whole_number_of_chunks_reads(self) -> None:
        data = os.urandom(2 * SMALL)
        self.assertEqual(decrypted(legacy(data)), data)  # a full FINAL chunk
        writer = SecretStreamEncryptor(KEY)  # libsodium's way: an empty FINAL one
        stream = (writer.header + writer.push(data[:SMALL]) + writer.push(data[SMALL:])
                  + writer.push(b"", TAG_FINAL))
        self.assertEqual(decrypted(stream), data)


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
    """libsodium, live through ctypes: its secretstream reads a file's
    stream part at offset 32 (the header as the first chunk's associated
    data), and writes streams that decrypt_file reads."""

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
            header = stream[:32]
            self.assertEqual(self.sodium.crypto_secretstream_xchacha20poly1305_init_pull(
                self.state, stream[32:PREFIX], KEY), 0)
            plain: List[bytes] = []
            tags = []
            for i, piece in enumerate(pieces(stream, CHUNK_SIZE, PREFIX)):
                out = ctypes.create_string_buffer(len(piece))
                tag = ctypes.c_ubyte()
                ad = header if i == 0 else None
                self.assertEqual(self.sodium.crypto_secretstream_xchacha20poly1305_pull(
                    self.state, out, None, ctypes.byref(tag), piece, len(piece), ad,
                    len(ad or b"")), 0)
                plain.append(out.raw[:len(piece) - OVERHEAD])
                tags.append(tag.value)
            self.assertEqual(b"".join(plain), data)
            self.assertEqual(tags[-1], TAG_FINAL)

    def pushed(self, data: bytes, first_ad: Optional[bytes]) -> bytes:
        """libsodium's stream of data in 64 KiB chunks, a whole number of
        them ended by an empty FINAL chunk, as its own examples do."""
        header = ctypes.create_string_buffer(HEADER_SIZE)
        self.sodium.crypto_secretstream_xchacha20poly1305_init_push(self.state, header, KEY)
        stream = [header.raw]
        chunks = [data[at:at + CHUNK_SIZE] for at in range(0, len(data), CHUNK_SIZE)]
        for i, (piece, tag) in enumerate([(c, 0) for c in chunks] + [(b"", TAG_FINAL)]):
            out = ctypes.create_string_buffer(len(piece) + OVERHEAD)
            ad = first_ad if i == 0 else None
            self.sodium.crypto_secretstream_xchacha20poly1305_push(
                self.state, out, None, piece, len(piece), ad, len(ad or b""), tag)
            stream.append(out.raw)
        return b"".join(stream)

    def test_we_read_libsodiums_stream_as_a_file_or_as_release_1_2s(self) -> None:
        data = os.urandom(2 * CHUNK_SIZE)
        header = key_header(CHUNK_SIZE)
        self.assertEqual(decrypted(header + self.pushed(data, header), key=KEY), data)
        self.assertEqual(decrypted(self.pushed(data, None), key=KEY), data)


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
                self.assertEqual(self.files(), ["back", "enc", "plain"])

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
        header = os.urandom(HEADER_SIZE)
        with stream_header(header):
            stream = io.BytesIO()
            encrypt_file(Trickle(data), stream, KEY, chunk_size=SMALL)
            self.assertEqual(stream.getvalue(), encrypted(data))
        out = io.BytesIO()
        decrypt_file(Trickle(stream.getvalue()), out, KEY)
        self.assertEqual(out.getvalue(), data)

    @unittest.skipUnless(os.name == "posix", "file modes are POSIX")
    def test_every_target_is_its_owners_alone(self) -> None:
        self.write("plain", b"secret", 0o644)
        self.write("old", b"was there", 0o644)
        old_umask = os.umask(0)
        self.addCleanup(os.umask, old_umask)
        for unnamed in (True, False):  # O_TMPFILE, and a temporary name
            with self.subTest(unnamed=unnamed), mock.patch.object(
                    _target, "USE_TMPFILE", unnamed and _target.USE_TMPFILE):
                encrypt_file(self.path("plain"), self.path("enc"), KEY)
                decrypt_file(self.path("enc"), self.path("back"), KEY)
                decrypt_file(self.path("enc"), self.path("old"), KEY)  # replaced, 0644 gone
                with files.open(self.path("written"), "wb", key=KEY) as writer:
                    writer.write(b"x")
                for name in ("enc", "back", "old", "written"):
                    self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, 0o600, name)
                    os.unlink(self.path(name))
                self.write("old", b"was there", 0o644)


class Failures(Folder):
    def cases(self, make: Any, start: int) -> List[Tuple[str, bytes, bytes, str, Optional[int]]]:
        """(name, file, key, reason, chunk) for streams of four chunks that
        ``make`` writes, their chunks from offset ``start``."""
        stream = make(os.urandom(3 * SMALL + 10))
        step = SMALL + OVERHEAD
        end_of = [start + HEADER_SIZE + step * (i + 1) for i in range(4)]
        flipped = bytearray(stream)
        flipped[end_of[1] + 5] ^= 0x10
        swapped = (stream[:end_of[0]] + stream[end_of[1]:end_of[2]] + stream[end_of[0]:end_of[1]]
                   + stream[end_of[2]:])
        whole = make(os.urandom(2 * SMALL))  # ends with a full FINAL chunk
        return [
            ("empty", b"", KEY, "header", None),
            ("cut in the header", stream[:10], KEY, "header", None),
            ("header alone", stream[:start + HEADER_SIZE], KEY, "truncated", 0),
            ("cut after a chunk", stream[:end_of[1]], KEY, "truncated", 2),
            ("cut inside a chunk", stream[:end_of[1] + 100], KEY, "authentication", 2),
            ("last bytes missing", stream[:-1], KEY, "authentication", 3),
            ("a bit flipped", bytes(flipped), KEY, "authentication", 2),
            ("chunks swapped", swapped, KEY, "authentication", 1),
            ("a chunk dropped", stream[:end_of[0]] + stream[end_of[1]:], KEY, "authentication",
             1),
            ("data after the end", whole + b"x", KEY, "trailing", 2),
            ("data after a short end", stream + b"x", KEY, "authentication", 3),
            # A wrong key: for a file without the header, it may be no
            # encrypted file at all.
            ("a wrong key", stream, bytes(32), "authentication" if start else "format", 0),
        ]

    def test_each_failure_says_what_and_leaves_the_target(self) -> None:
        for layout, make, start in (("release 2", encrypted, 32), ("release 1.2", legacy, 0)):
            for name, stream, key, reason, chunk in self.cases(make, start):
                for existing in (None, b"what was there"):
                    with self.subTest(layout=layout, case=name, existing=existing):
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
                        self.assertEqual(self.files(), ["enc"] + (["out"] if existing else []))
                        if existing is not None:
                            self.assertEqual(self.read("out"), existing)
                        out = io.BytesIO()  # a file object gets nothing either
                        with self.assertRaises(StreamFileError):
                            decrypt_file(io.BytesIO(stream), out, key, chunk_size=SMALL)
                        self.assertEqual(out.getvalue(), b"")

    def test_an_encryption_that_fails_leaves_no_target(self) -> None:
        class Failing(io.RawIOBase):
            def readable(self) -> bool:
                return True

            def readinto(self, buffer: Any) -> int:
                raise OSError("the disk went away")

        self.write("out", b"kept")
        with self.assertRaisesRegex(OSError, "went away"):
            encrypt_file(Failing(), self.path("out"), KEY)
        self.assertEqual((self.files(), self.read("out")), (["out"], b"kept"))
        for bad in (0, files.MAX_CHUNK_SIZE + 1, 1.5):
            with self.assertRaisesRegex(ValueError, "chunk_size must be an int from 1 to"):
                encrypt_file(io.BytesIO(), io.BytesIO(), KEY, chunk_size=bad)  # type: ignore
        with self.assertRaisesRegex(TypeError, "one of the two"):
            encrypt_file(io.BytesIO(), io.BytesIO(), KEY, passphrase="pw")

    def test_a_stream_file_error_is_a_chacha20_error_not_a_value_error(self) -> None:
        self.assertTrue(issubclass(StreamFileError, ChaCha20Error))
        self.assertFalse(issubclass(StreamFileError, ValueError))
        error = pickle.loads(pickle.dumps(StreamFileError("cut", "truncated", 3)))
        self.assertEqual((str(error), error.reason, error.chunk, error.status),
                         ("cut", "truncated", 3, 12))


class Headers(unittest.TestCase):
    def test_every_byte_of_the_headers_changed_is_refused(self) -> None:
        with cheap_scrypt():
            made: List[Tuple[Dict[str, Any], bytes]] = [({"key": KEY},
                                                          encrypted(b"data", key=KEY))]
            if hasattr(hashlib, "scrypt"):
                made.append(({"passphrase": "pw"}, encrypted(b"data", passphrase="pw")))
        for key_source, stream in made:
            for at in range(PREFIX):
                for bit in range(8):
                    changed = bytearray(stream)
                    changed[at] ^= 1 << bit
                    with self.subTest(key_source=list(key_source), byte=at, bit=bit):
                        with self.assertRaises(StreamFileError):
                            decrypted(bytes(changed), **key_source)

    def test_inputs_shorter_than_the_headers_are_refused_as_such(self) -> None:
        for make, prefix in ((encrypted, PREFIX), (legacy, HEADER_SIZE)):
            stream = make(b"")
            for length in range(prefix + 1):
                with self.subTest(make=make.__name__, length=length):
                    with self.assertRaises(StreamFileError) as caught:
                        decrypted(stream[:length])
                    self.assertEqual(caught.exception.reason,
                                     "header" if length < prefix else "truncated")

    def test_what_this_release_will_not_read(self) -> None:
        header = key_header(SMALL)
        stream = encrypted(b"data")[32:]
        cases = [
            (header[:7] + b"\x03" + header[8:], "version"),
            (header[:7] + b"\x01" + header[8:], "header"),
            (header[:8] + b"\x02" + header[9:], "header"),  # no such key source
            (header[:9] + (2 ** 30 + 1).to_bytes(4, "big") + header[13:], "header"),
            (header[:9] + bytes(4) + header[13:], "header"),
            # A passphrase's, given a key.
            (header[:8] + b"\x01" + header[9:13] + bytes(CHEAP) + header[16:], "key"),
        ]
        for changed, reason in cases:
            with self.subTest(changed=changed.hex()):
                with self.assertRaises(StreamFileError) as caught:
                    decrypted(changed + stream)
                self.assertEqual(caught.exception.reason, reason, str(caught.exception))
        with self.assertRaises(StreamFileError) as caught:
            decrypted(header + stream, passphrase="pw")
        self.assertEqual(caught.exception.reason, "key")
        with self.assertRaises(StreamFileError) as caught:  # 1.2 had no passphrases
            decrypted(legacy(b"data"), passphrase="pw")
        self.assertEqual(caught.exception.reason, "format")

    def test_scrypt_parameters_beyond_the_limits_are_refused_before_any_work(self) -> None:
        calls: List[Tuple[int, int, int]] = []

        def scrypt(password: bytes, *, salt: bytes, n: int, r: int, p: int, maxmem: int,
                   dklen: int) -> bytes:
            calls.append((n, r, p))
            return bytes(dklen)  # the wrong key: chunk 0 then fails

        stream = encrypted(b"data")[32:]
        cases = [
            ((20, 8, 1), True),  # 1 GiB, the most memory
            ((20, 9, 1), False),
            ((21, 5, 1), False),
            ((17, 8, 32), True),  # 4 GiB of work, the most
            ((17, 8, 33), False),
            ((0, 8, 1), False),
            ((10, 0, 1), False),
            ((10, 8, 0), False),
            ((63, 255, 255), False),
        ]
        for cost, runs in cases:
            header = MAGIC + bytes([2, 1]) + SMALL.to_bytes(4, "big") + bytes(cost) + bytes(16)
            with self.subTest(cost=cost), mock.patch.object(hashlib, "scrypt", scrypt,
                                                            create=True):
                calls.clear()
                with self.assertRaises(StreamFileError) as caught:
                    decrypted(header + stream, passphrase="pw")
                self.assertEqual(caught.exception.reason, "authentication" if runs else "header")
                self.assertEqual(calls, [(2 ** cost[0], cost[1], cost[2])] if runs else [])


@needs_scrypt
class Passphrases(Folder):
    def test_a_passphrase_header_holds_the_scrypt_parameters_and_salt(self) -> None:
        with cheap_scrypt():
            stream = encrypted(b"attack at dawn", passphrase="correct horse")
            other = encrypted(b"", passphrase=b"correct horse")
        self.assertEqual(stream[:13], MAGIC + bytes([2, 1]) + SMALL.to_bytes(4, "big"))
        self.assertEqual(tuple(stream[13:16]), tuple(CHEAP))
        salt = stream[16:32]
        self.assertNotEqual(salt, other[16:32])  # a new salt each time
        # The key is scrypt's of the passphrase, as hashlib computes it.
        key = hashlib.scrypt(b"correct horse", salt=salt, n=2 ** CHEAP.log_n, r=CHEAP.r,
                             p=CHEAP.p, dklen=32)
        reader = SecretStreamDecryptor(key, stream[32:PREFIX])
        self.assertEqual(reader.pull(stream[PREFIX:], stream[:32]), (b"attack at dawn", 3))

    def test_the_default_scrypt_parameters(self) -> None:
        # As documented; the one test that pays for them (about 1 s each way).
        self.assertEqual(_passphrase.DEFAULT, (17, 8, 4))
        if EMULATED:
            self.skipTest("under an emulator they would take a minute; native runs check them")
        stream = encrypted(b"x", passphrase="pw")
        self.assertEqual(tuple(stream[13:16]), (17, 8, 4))
        self.assertEqual(decrypted(stream, passphrase="pw"), b"x")

    def test_round_trip_and_a_wrong_passphrase(self) -> None:
        data = os.urandom(3 * SMALL)
        self.write("plain", data)
        self.write("out", b"kept")
        with cheap_scrypt():
            encrypt_file(self.path("plain"), self.path("enc"), passphrase="pässwörd",
                         chunk_size=SMALL)
        self.assertEqual(decrypted(self.read("enc"), passphrase="pässwörd".encode()), data)
        wrongs: List[Union[str, bytes]] = ["passwörd", "pässwörd ", b"p\xe4ssw\xf6rd"]
        for wrong in wrongs:  # the last, Latin-1, is not the UTF-8 of the right one
            with self.subTest(wrong=wrong):
                with self.assertRaises(StreamFileError) as caught:
                    decrypt_file(self.path("enc"), self.path("out"), passphrase=wrong)
                self.assertEqual((caught.exception.reason, caught.exception.chunk),
                                 ("authentication", 0))
                self.assertIn("the passphrase is wrong", str(caught.exception))
                self.assertEqual(self.read("out"), b"kept")
        with self.assertRaisesRegex(ValueError, "empty"):
            encrypt_file(self.path("plain"), self.path("enc2"), passphrase="")
        self.assertEqual(self.files(), ["enc", "out", "plain"])


class Progress(Folder):
    def test_totals_end_at_the_input_size_headers_counted(self) -> None:
        size = 3 * (1 << 20) + 5
        self.write("plain", os.urandom(size))
        seen: List[int] = []
        encrypt_file(self.path("plain"), self.path("enc"), KEY, progress=seen.append)
        self.assertEqual(seen[-1], size)
        seen.clear()
        decrypt_file(self.path("enc"), self.path("back"), KEY, progress=seen.append)
        self.assertEqual(seen[-1], os.path.getsize(self.path("enc")))
        self.assertEqual(seen, sorted(seen))
        self.assertGreater(len(seen), 2)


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


class SmallBlocks(unittest.TestCase):
    """Reads and writes of two chunks at a time, so that short inputs cross
    the blocks' edges (a file moves about 1 MiB at a time)."""

    def setUp(self) -> None:
        super().setUp()
        for module in (files, _filewriter, _filereader):
            patcher = mock.patch.object(module, "BLOCK", 2 * (SMALL + OVERHEAD))
            patcher.start()
            self.addCleanup(patcher.stop)


class FormatInSmallBlocks(SmallBlocks, Format):
    pass


class FailuresInSmallBlocks(SmallBlocks, Failures):
    pass


@unittest.skipIf(sys.platform == "win32", "resource is POSIX")
class LargeFile(Folder):
    BUDGET_KIB = 48 * 1024  # growth of the peak over the imported package

    def test_memory_stays_bounded(self) -> None:
        # 2 GiB natively; 256 MiB under an emulator, still five times the budget.
        size = 2 << 30 if native_speed() else 256 << 20
        result = subprocess.run([sys.executable, "-c", _CHILD, self.folder, str(size)],
                                check=True, capture_output=True, text=True)
        before, after, decrypted_size, encrypted_size = map(int, result.stdout.split())
        self.assertEqual(decrypted_size, size)
        self.assertEqual(encrypted_size, PREFIX + size + OVERHEAD * (size // CHUNK_SIZE))
        self.assertLess(after - before, self.BUDGET_KIB,
                        "peak memory grew by %d KiB over a %d MiB file" % (after - before,
                                                                         size >> 20))


if __name__ == "__main__":
    unittest.main()
