"""The stream classes: libsodium's bytes, round trips of every tag, what
pull refuses and what a refusal leaves, and the objects' lifetime."""
from __future__ import annotations

import copy
import ctypes
import os
import pickle
import unittest
from typing import Any, Callable, Dict, Iterator, List, Tuple

import chacha20
from chacha20 import secretstream
from chacha20.secretstream import (
    OVERHEAD,
    TAG_FINAL,
    TAG_MESSAGE,
    TAG_PUSH,
    TAG_REKEY,
    SecretStreamDecryptor,
    SecretStreamEncryptor,
)

from support import KEY, RESULT_WAYS, collect, context_of, results_by, wipes

# A stream that libsodium 1.0.18's crypto_secretstream_xchacha20poly1305_push
# wrote (tests/secretstream_vector.h holds the same): data, ad, tag, message.
LIBSODIUM_KEY = bytes(range(0x80, 0xA0))
LIBSODIUM_HEADER = bytes.fromhex("caefb9799862e90ed9b45030a08761f86e851c87ee85cac3")
LIBSODIUM_STREAM = [
    (b"", b"", 0, "6da5a92afaf856dc2400ab6064a216e6d2"),
    (b"Ladies and Gentlemen of the class of '99", b"ad", 2,
     "01500b3aa5e1e18a32fc8c613ecb64f764e13b9c84a72d9e1fc1b9c96fa10979fd9060082fe4fbe8eab2e8ff"
     "8b27a0d8438ed9808945999cda"),
    (b"If I could offer you only one tip for the future, sunscreen would be it.", b"", 3,
     "3ffa3ccb20424cefe3196a42b4c0790c4da7edafe9473b1e5c5e6881f7f38a803da69da976c7c862fab04e32"
     "54041e0abb1a887d533553c22b628ce7d2646a645b6038fcff4ed725ff8ec2e02a4aa04ab5d7a8024b0842ae88"),
]


class FixedHeader:
    """Makes the next encryptors draw ``header``."""

    def __init__(self, header: bytes) -> None:
        self.header = header

    def __enter__(self) -> None:
        self.real = secretstream._urandom
        secretstream._urandom = lambda n: self.header[:n]

    def __exit__(self, *exc_info: object) -> None:
        secretstream._urandom = self.real


def pushed(count: int = 4) -> Tuple[bytes, List[Tuple[bytes, bytes, bytes]]]:
    """A header and ``count`` messages (data, ad, message), the last FINAL."""
    messages = []
    with SecretStreamEncryptor(KEY) as writer:
        for i in range(count):
            data, ad = bytes([i]) * (30 * i), b"ad%d" % i if i % 2 else b""
            tag = TAG_FINAL if i == count - 1 else TAG_MESSAGE
            messages.append((data, ad, writer.push(data, tag, ad)))
        return writer.header, messages


class Libsodium(unittest.TestCase):
    def test_pushes_and_pulls_libsodiums_bytes(self) -> None:
        with FixedHeader(LIBSODIUM_HEADER):
            writer = SecretStreamEncryptor(LIBSODIUM_KEY)
        self.assertEqual(writer.header, LIBSODIUM_HEADER)
        reader = SecretStreamDecryptor(LIBSODIUM_KEY, LIBSODIUM_HEADER)
        for data, ad, tag, message in LIBSODIUM_STREAM:
            self.assertEqual(writer.push(data, tag, ad).hex(), message)
            self.assertEqual(reader.pull(bytes.fromhex(message), ad), (data, tag))
        self.assertTrue(reader.finished)


class RoundTrips(unittest.TestCase):
    def test_every_tag_rekeys_and_buffer_kinds(self) -> None:
        writer = SecretStreamEncryptor(KEY)
        reader = SecretStreamDecryptor(bytearray(KEY), memoryview(writer.header))
        tags = [TAG_MESSAGE, TAG_PUSH, TAG_REKEY, TAG_MESSAGE, TAG_FINAL]
        for i, tag in enumerate(tags):
            data = os.urandom(i * 1000 + 5)
            ad = bytearray(b"x" * i)
            if i == 2:
                writer.rekey()
                reader.rekey()
            message = writer.push(memoryview(data), tag=tag, associated_data=ad)
            self.assertEqual(len(message), len(data) + OVERHEAD)
            out = bytearray(len(data) + 3)
            self.assertEqual(reader.pull_into(bytearray(message), out, ad), (len(data), tag))
            self.assertEqual(bytes(out[:len(data)]), data)

    def test_push_into_and_the_lengths_it_needs(self) -> None:
        writer = SecretStreamEncryptor(KEY)
        reader = SecretStreamDecryptor(KEY, writer.header)
        buffer = bytearray(100)
        self.assertEqual(writer.push_into(b"abc", buffer), 3 + OVERHEAD)
        self.assertEqual(reader.pull(bytes(buffer[:3 + OVERHEAD])), (b"abc", TAG_MESSAGE))
        with self.assertRaisesRegex(ValueError, "out holds 10 bytes, 20 are needed"):
            writer.push_into(b"abc", bytearray(10))
        # The data may lie in out: it is copied apart first.
        shared = bytearray(b"hello" + bytes(OVERHEAD))
        writer.push_into(memoryview(shared)[:5], shared)
        self.assertEqual(reader.pull(bytes(shared)), (b"hello", TAG_MESSAGE))


class Refusals(unittest.TestCase):
    def test_out_of_place_and_changed_messages(self) -> None:
        header, messages = pushed()
        other = pushed()[1][0]
        # (read first, then offered, which must be refused, then what reads)
        cases: Dict[str, Tuple[List[int], Tuple[bytes, bytes, bytes], int]] = {
            "dropped": ([0], messages[2], 1),
            "reordered": ([], messages[1], 0),
            "repeated": ([0, 1], messages[1], 2),
            "from another stream": ([], other, 0),
        }
        for name, (read, offered, following) in cases.items():
            with self.subTest(name):
                reader = SecretStreamDecryptor(KEY, header)
                for i in read:
                    reader.pull(messages[i][2], messages[i][1])
                with self.assertRaises(chacha20.InvalidTag):
                    reader.pull(offered[2], offered[1])
                # The refusal left the stream where it was.
                data, ad, message = messages[following]
                self.assertEqual(reader.pull(message, ad)[0], data)

    def test_every_bit_cut_and_ad(self) -> None:
        header, messages = pushed(2)
        data, ad, message = messages[1]
        reader = SecretStreamDecryptor(KEY, header)
        reader.pull(messages[0][2], messages[0][1])
        damaged: List[Tuple[bytes, bytes]] = [(message, b""), (message, ad + b"!")]
        for bit in range(8 * len(message)):
            flipped = bytearray(message)
            flipped[bit // 8] ^= 1 << bit % 8
            damaged.append((bytes(flipped), ad))
        damaged += [(message[:n], ad) for n in range(len(message))]
        for bad, bad_ad in damaged:
            out = bytearray(b"\xaa" * len(bad))
            with self.assertRaises(chacha20.InvalidTag):
                reader.pull_into(bad, out, bad_ad)
            if len(bad) >= OVERHEAD:
                self.assertEqual(out[:len(bad) - OVERHEAD], bytes(len(bad) - OVERHEAD))
        self.assertEqual(reader.pull(message, ad), (data, TAG_FINAL))

    def test_nothing_after_final_and_wrong_arguments(self) -> None:
        header, messages = pushed(1)
        reader = SecretStreamDecryptor(KEY, header)
        reader.pull(messages[0][2])
        with self.assertRaisesRegex(ValueError, "TAG_FINAL was pulled"):
            reader.pull(messages[0][2])
        writer = SecretStreamEncryptor(KEY)
        writer.push(b"", TAG_FINAL)
        with self.assertRaisesRegex(ValueError, "TAG_FINAL was pushed"):
            writer.push(b"more")
        for tag in (4, -1, True, 1.0):
            with self.assertRaisesRegex(ValueError, "tag must be"):
                SecretStreamEncryptor(KEY).push(b"", tag)  # type: ignore[arg-type]
        with self.assertRaisesRegex(TypeError, "key must be a bytes-like object"):
            SecretStreamEncryptor("k" * 32)  # type: ignore[arg-type]

    def test_keys_and_headers_of_any_other_length(self) -> None:
        # A length one off either way, in bytes and in a buffer, for both
        # classes; the module itself would read 32 and 24 bytes of any.
        header = SecretStreamEncryptor(KEY).header
        makers: List[Callable[[Any], Any]] = [lambda k: SecretStreamEncryptor(k),
                                              lambda k: SecretStreamDecryptor(k, header)]
        for length in (0, 1, 31, 33, 64):
            for key in (bytes(length), bytearray(length)):
                for make in makers:
                    with self.subTest(key=length, kind=type(key).__name__):
                        with self.assertRaises(chacha20.KeyLengthError) as caught:
                            make(key)
                        self.assertEqual(str(caught.exception),
                                         "key must be 32 bytes, not %d" % length)
        for length in (0, 23, 25, 48):
            for bad in (bytes(length), memoryview(bytearray(length))):
                with self.subTest(header=length, kind=type(bad).__name__):
                    with self.assertRaises(ValueError) as refused:
                        SecretStreamDecryptor(KEY, bad)
                    self.assertEqual(str(refused.exception),
                                     "header must be 24 bytes, not %d" % length)

    def test_an_output_one_byte_short_is_refused_untouched(self) -> None:
        # pull_into's and push_into's out inside a larger buffer: a call
        # writing past its end would change the guard bytes after it.
        writer = SecretStreamEncryptor(KEY)
        reader = SecretStreamDecryptor(KEY, writer.header)
        for length in (0, 1, 100):
            message = writer.push(bytes(range(length)))
            calls: List[Tuple[int, Callable[[Any], object]]] = [
                (length + OVERHEAD - 1, lambda o: writer.push_into(b"x" * length, o)),
                (length - 1, lambda o: reader.pull_into(message, o))]
            for short, call in calls:
                if short < 0:
                    continue
                with self.subTest(length=length, room=short):
                    buffer = bytearray(b"\xa5" * (short + 8))
                    with self.assertRaisesRegex(ValueError, "out holds %d bytes" % short):
                        call(memoryview(buffer)[:short])
                    self.assertEqual(buffer, b"\xa5" * (short + 8))
            out = bytearray(length)
            self.assertEqual(reader.pull_into(message, out), (length, TAG_MESSAGE))
            self.assertEqual(out, bytes(range(length)))


class Lifetime(unittest.TestCase):
    def objects(self) -> Iterator[Any]:
        writer = SecretStreamEncryptor(KEY)
        yield writer
        yield SecretStreamDecryptor(KEY, writer.header)

    def test_close_and_with_end_use_and_the_state_is_zeroed(self) -> None:
        for fill in RESULT_WAYS:
            with results_by(fill), wipes() as seen:
                for stream in self.objects():
                    with self.subTest(type(stream).__name__, fill=fill):
                        # Held here as a call would hold it: zero all the same.
                        context = context_of(stream)
                        state = ctypes.addressof(context._state)
                        with stream as entered:
                            self.assertIs(entered, stream)
                        self.assertTrue(stream.closed)
                        self.assertEqual(seen.pop(state), bytes(52))
                        self.assertEqual(bytes(context._state), bytes(52))
                        del context
                        with self.assertRaisesRegex(ValueError, "is closed"):
                            stream.rekey()
                        with self.assertRaisesRegex(ValueError, "is closed"):
                            stream.__enter__()
                dropped = SecretStreamEncryptor(KEY)
                state = ctypes.addressof(context_of(dropped)._state)
                del dropped
                collect()
                self.assertEqual(seen.pop(state), bytes(52))

    def test_repr_says_the_class_and_state_never_the_key(self) -> None:
        key = bytes(range(0xA0, 0xC0))
        writer = SecretStreamEncryptor(key)
        reader = SecretStreamDecryptor(key, writer.header)
        for stream, name in ((writer, "SecretStreamEncryptor"), (reader, "SecretStreamDecryptor")):
            with self.subTest(name):
                self.assertEqual(repr(stream), "<chacha20.%s, open>" % name)
                shown = repr(stream) + str(stream)
                for form in (key.hex(), repr(key)[2:-1], writer.header.hex()):
                    self.assertNotIn(form[:8], shown)
        reader.pull(writer.push(b"", TAG_FINAL))
        self.assertEqual(repr(writer), "<chacha20.SecretStreamEncryptor, ended, open>")
        self.assertEqual(repr(reader), "<chacha20.SecretStreamDecryptor, ended, open>")
        reader.close()
        self.assertEqual(repr(reader), "<chacha20.SecretStreamDecryptor, closed>")

    def test_copy_and_pickle_refused(self) -> None:
        for stream in self.objects():
            attempts: List[Callable[[Any], Any]] = [copy.copy, copy.deepcopy, pickle.dumps]
            for attempt in attempts:
                with self.assertRaisesRegex(TypeError, "cannot (copy|pickle)"):
                    attempt(stream)


if __name__ == "__main__":
    unittest.main()
