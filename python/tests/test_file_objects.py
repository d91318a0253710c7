"""chacha20.files.open: the writer and the reader against encrypt_file and
decrypt_file in both directions, in writes and reads of every shape; what
a damaged, truncated or extended file gives a reader (never a byte that did
not authenticate); the end of a writer, and the buffers wiped."""
from __future__ import annotations

import gc
import io
import os
import unittest
from typing import Any, List

from chacha20 import files
from chacha20.files import CHUNK_SIZE, StreamFileError, decrypt_file, encrypt_file
from chacha20.secretstream import HEADER_SIZE, OVERHEAD

from file_support import SMALL, Folder, encrypted, stream_header, tmpfile_supported
from support import KEY

SIZES = (0, 1, SMALL - 1, SMALL, SMALL + 1, (1 << 20) + 3)
PREFIX = 32 + HEADER_SIZE


def written(data: bytes, step: int, writable: bool = False) -> bytes:
    """What the writer makes of data written ``step`` bytes at a time."""
    out = io.BytesIO()
    with files.open(out, "wb", key=KEY, chunk_size=SMALL) as writer:
        for at in range(0, len(data), step):
            piece = data[at:at + step]
            writer.write(bytearray(piece) if writable else piece)
    return out.getvalue()


class AgainstTheWholeFileFunctions(unittest.TestCase):
    def test_the_writer_writes_what_encrypt_file_does(self) -> None:
        header = os.urandom(HEADER_SIZE)
        for size in SIZES:
            data = os.urandom(size)
            with stream_header(header):
                expected = encrypted(data)
                for step in (1, 7, SMALL, SMALL + 1, 1 << 20, size or 1):
                    for writable in (False, True):
                        if step == 1 and size > 3 * SMALL:
                            continue  # a million writes of one byte prove no more
                        with self.subTest(size=size, step=step, writable=writable):
                            self.assertEqual(written(data, step, writable), expected)

    def test_the_reader_reads_what_decrypt_file_wrote_from(self) -> None:
        for size in SIZES:
            data = os.urandom(size)
            stream = encrypted(data)
            out = io.BytesIO()
            decrypt_file(io.BytesIO(stream), out, KEY)
            self.assertEqual(out.getvalue(), data)
            for way in ("read", "read(7)", "read1", "readinto", "readinto1", "lines"):
                with self.subTest(size=size, way=way), files.open(io.BytesIO(stream),
                                                                  key=KEY) as reader:
                    self.assertEqual(read_all(reader, way), data)
                    self.assertEqual(reader.read(), b"")

    def test_a_path_both_ways(self) -> None:
        folder = Folder("setUp")
        folder.setUp()
        self.addCleanup(folder.doCleanups)
        data = os.urandom(3 * SMALL + 5)
        with files.open(folder.path("enc"), "wb", passphrase=None, key=KEY,
                        chunk_size=SMALL) as writer:
            self.assertTrue(writer.writable() and not writer.readable())
            writer.write(data)
            if tmpfile_supported(folder.folder):
                self.assertEqual(folder.files(), [])  # named only at close
        self.assertEqual(folder.files(), ["enc"])
        decrypt_file(folder.path("enc"), folder.path("back"), KEY)
        self.assertEqual(folder.read("back"), data)
        encrypt_file(folder.path("back"), folder.path("enc2"), KEY)
        with files.open(folder.path("enc2"), "rb", key=KEY) as reader:
            self.assertTrue(reader.readable() and not reader.writable())
            self.assertIsInstance(reader, io.BufferedIOBase)
            self.assertEqual(reader.read(), data)
        with self.assertRaises(FileExistsError):
            files.open(folder.path("enc"), "xb", key=KEY)
        with self.assertRaisesRegex(ValueError, "mode must be"):
            files.open(folder.path("enc"), "ab", key=KEY)  # type: ignore[call-overload]


def read_all(reader: Any, way: str) -> bytes:
    if way == "read":
        return bytes(reader.read())
    if way == "lines":
        return b"".join(reader)
    pieces: List[bytes] = []
    while True:
        if way == "read(7)":
            piece = reader.read(7)
        elif way == "read1":
            piece = reader.read1()
        else:
            buffer = bytearray(SMALL // 3 + 1)
            count = getattr(reader, way)(buffer)
            piece = bytes(buffer[:count])
        if not piece:
            return b"".join(pieces)
        pieces.append(piece)


class DamagedFiles(unittest.TestCase):
    def setUp(self) -> None:
        self.data = os.urandom(5 * SMALL)
        self.stream = encrypted(self.data)
        self.step = SMALL + OVERHEAD

    def chunk_start(self, index: int) -> int:
        return PREFIX + index * self.step

    def read_to_failure(self, reader: Any, size: int, reason: str, chunk: int) -> bytes:
        """What ``read1(size)`` calls give before they raise, as they must,
        for ``reason`` at ``chunk``."""
        got = b""
        with self.assertRaises(StreamFileError) as caught:
            while True:
                piece = reader.read1(size)
                self.assertTrue(piece, "ended early")
                got += piece
        self.assertEqual((caught.exception.reason, caught.exception.chunk), (reason, chunk))
        return got

    def test_a_reader_gives_every_chunk_before_the_damaged_one_and_then_raises(self) -> None:
        for damaged in (0, 1, 3, 4):
            changed = bytearray(self.stream)
            changed[self.chunk_start(damaged) + 3] ^= 1
            for size in (100, SMALL, 3 * SMALL, 1 << 20):
                with self.subTest(damaged=damaged, size=size):
                    reader = files.open(io.BytesIO(bytes(changed)), key=KEY)
                    self.assertEqual(self.read_to_failure(reader, size, "authentication",
                                                          damaged), self.data[:damaged * SMALL])
                    with self.assertRaises(StreamFileError):  # and again
                        reader.read(1)
                    # A read across the damaged chunk returns nothing of it.
                    reader = files.open(io.BytesIO(bytes(changed)), key=KEY)
                    buffer = bytearray(len(self.data))
                    with self.assertRaises(StreamFileError):
                        reader.readinto(buffer)
                    self.assertEqual(bytes(buffer[damaged * SMALL:]),
                                     bytes(len(buffer) - damaged * SMALL))

    def test_the_end_of_the_stream_is_checked_before_its_last_bytes_are_given(self) -> None:
        cut = self.stream[:self.chunk_start(4)]  # four chunks, no FINAL
        extended = self.stream + b"x"
        for stream, reason, chunk in ((cut, "truncated", 4), (extended, "trailing", 5)):
            with self.subTest(reason):
                reader = files.open(io.BytesIO(stream), key=KEY)
                self.assertEqual(self.read_to_failure(reader, SMALL, reason, chunk),
                                 self.data[:4 * SMALL])
                with self.assertRaises(StreamFileError):
                    files.open(io.BytesIO(stream), key=KEY).read()


class Endings(Folder):
    def test_a_writer_ended_by_an_exception_or_dropped_writes_no_final_chunk(self) -> None:
        self.write("enc", b"kept")
        with self.assertRaisesRegex(RuntimeError, "stop"):
            with files.open(self.path("enc"), "wb", key=KEY) as writer:
                writer.write(b"part of it")
                raise RuntimeError("stop")
        self.assertEqual((self.files(), self.read("enc")), (["enc"], b"kept"))
        out = io.BytesIO()
        writer = files.open(out, "wb", key=KEY, chunk_size=SMALL)
        writer.write(os.urandom(2 * SMALL + 1))
        writer.flush()
        del writer
        gc.collect()
        self.assertEqual(len(out.getvalue()), PREFIX + 2 * (SMALL + OVERHEAD))
        with self.assertRaises(StreamFileError) as caught:
            files.open(io.BytesIO(out.getvalue()), key=KEY, chunk_size=SMALL).read()
        self.assertEqual(caught.exception.reason, "truncated")

    def test_flush_pushes_no_short_chunk_and_close_ends_once(self) -> None:
        out = io.BytesIO()
        writer = files.open(out, "wb", key=KEY, chunk_size=SMALL)
        writer.write(b"a" * (SMALL + 10))
        writer.flush()  # the full chunk is out; the 10 bytes wait
        self.assertEqual(len(out.getvalue()), PREFIX + SMALL + OVERHEAD)
        writer.write(b"b" * 5)
        writer.close()
        writer.close()
        self.assertTrue(writer.closed and not out.closed)
        with self.assertRaisesRegex(ValueError, "closed"):
            writer.write(b"c")
        self.assertEqual(files.open(io.BytesIO(out.getvalue()), key=KEY).read(),
                         b"a" * (SMALL + 10) + b"b" * 5)

    def test_buffers_are_zeroed_at_the_end(self) -> None:
        out = io.BytesIO()
        writer = files.open(out, "wb", key=KEY, chunk_size=SMALL)
        writer.write(b"\xff" * (SMALL + 7))
        held = writer._held
        writer.close()
        self.assertEqual(bytes(held), bytes(len(held)))
        reader = files.open(io.BytesIO(out.getvalue()), key=KEY)
        self.assertEqual(reader.read(5), b"\xff" * 5)  # the rest of chunk 0 is held
        plain = reader._plain
        self.assertIn(b"\xff", plain)
        reader.close()
        self.assertEqual(bytes(plain), bytes(len(plain)))
        with self.assertRaisesRegex(ValueError, "closed"):
            reader.read()

    def test_closing_leaves_a_given_file_object_open_and_a_path_closed(self) -> None:
        stream = encrypted(b"data", CHUNK_SIZE)
        given = io.BytesIO(stream)
        with files.open(given, key=KEY) as reader:
            reader.read()
        self.assertFalse(given.closed)
        self.write("enc", stream)
        reader = files.open(self.path("enc"), key=KEY)
        source = reader._source
        reader.close()
        self.assertTrue(source.closed)


if __name__ == "__main__":
    unittest.main()
