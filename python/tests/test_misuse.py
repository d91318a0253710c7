"""The mistakes that raw ctypes let through: each is now an exception raised
before the module is called, or harmless."""
from __future__ import annotations

import copy
import ctypes
import functools
import pickle
import unittest
from typing import Any, Callable, List, Tuple, Type

import chacha20

from support import (KEY, NONCE8, NONCE12, NONCE24, CipherClass, attributes, collect, context_of,
                     module_calls)


Call = Callable[[], object]


class Refusals(unittest.TestCase):
    def test_key_and_nonce_lengths(self) -> None:
        cases: List[Tuple[Call, Type[chacha20.ChaCha20Error], str]] = [
            (lambda: chacha20.ChaCha20(KEY[:5], NONCE12), chacha20.KeyLengthError,
             "key must be 32 bytes, not 5"),
            (lambda: chacha20.ChaCha20(bytearray(KEY + b"x"), NONCE12), chacha20.KeyLengthError,
             "key must be 32 bytes, not 33"),
            (lambda: chacha20.XChaCha20(memoryview(b""), NONCE24), chacha20.KeyLengthError,
             "key must be 32 bytes, not 0"),
            (lambda: chacha20.hchacha20(KEY[:16], bytes(16)), chacha20.KeyLengthError,
             "key must be 32 bytes, not 16"),
            (lambda: chacha20.ChaCha20(KEY, bytes(16)), chacha20.NonceLengthError,
             "nonce must be 8 or 12 bytes, not 16"),
            (lambda: chacha20.ChaCha20(KEY, bytearray(NONCE24)), chacha20.NonceLengthError,
             "nonce must be 8 or 12 bytes, not 24"),
            (lambda: chacha20.XChaCha20(KEY, NONCE12), chacha20.NonceLengthError,
             "nonce must be 24 bytes, not 12"),
            (lambda: chacha20.hchacha20(KEY, bytes(12)), chacha20.NonceLengthError,
             "nonce must be 16 bytes, not 12"),
        ]
        with module_calls("chacha20_init", "hchacha20") as calls:
            for call, error, message in cases:
                with self.subTest(message), self.assertRaises(error) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(caught.exception.status, 6 if "key" in message else 7)
                self.assertIsInstance(caught.exception, ValueError)
        self.assertEqual(calls, {"chacha20_init": [], "hchacha20": []})

    def test_counter_and_position_ranges(self) -> None:
        # The counter's last block is never applied to data, so a counter
        # there is refused before any context is made.
        last12, last8 = 2**32 - 1, 2**64 - 1
        refused: List[Tuple[CipherClass, bytes, int]] = [
            (chacha20.ChaCha20, NONCE12, last12),
            (chacha20.ChaCha20, NONCE12, -1),
            (chacha20.ChaCha20, NONCE8, last8),
            (chacha20.XChaCha20, NONCE24, last8),
            (chacha20.XChaCha20, NONCE24, -1),
        ]
        with module_calls("chacha20_init", "chacha20_seek") as calls:
            for cls, nonce, counter in refused:
                with self.subTest((cls.__name__, counter)):
                    with self.assertRaises(chacha20.PositionError) as caught:
                        cls(KEY, nonce, counter)
                    self.assertEqual(caught.exception.status, 11)
                    self.assertIn("counter must be in 0 .. %d" % (
                        (last12 if len(nonce) == 12 else last8) - 1), str(caught.exception))
            self.assertEqual(calls, {"chacha20_init": [], "chacha20_seek": []})
            accepted: List[Tuple[CipherClass, bytes, int]] = [
                (chacha20.ChaCha20, NONCE12, last12), (chacha20.ChaCha20, NONCE8, last8),
                (chacha20.XChaCha20, NONCE24, last8)]
            for cls, nonce, last in accepted:
                with self.subTest((cls.__name__, last - 1)), cls(KEY, nonce, last - 1) as c:
                    self.assertEqual(c.position, (last - 1) * 64)
        self.assertEqual(len(calls["chacha20_init"]), 3)
        with chacha20.ChaCha20(KEY, NONCE12, last12 - 1) as c:
            for position in (-1, last12 * 64, 2**70):
                with self.subTest(position), self.assertRaises(chacha20.PositionError) as caught:
                    c.seek(position)
                self.assertEqual(caught.exception.status, 11)
            self.assertEqual(c.position, (last12 - 1) * 64)
            c.seek(last12 * 64 - 1)
        with chacha20.ChaCha20(KEY, NONCE8) as c:
            c.seek(last8 * 64 - 1)
            with self.assertRaises(chacha20.PositionError):
                c.seek(last8 * 64)
            with self.assertRaises(TypeError):
                c.seek(1.5)  # type: ignore[arg-type]

    def test_errors_name_the_argument_and_what_was_given(self) -> None:
        c = chacha20.ChaCha20(KEY, NONCE12)
        self.addCleanup(c.close)
        out = bytearray(8)
        cases: List[Tuple[Call, str]] = [
            (lambda: chacha20.ChaCha20("a" * 32, NONCE12),  # type: ignore[arg-type]
             "key must be a bytes-like object of 32 bytes, not str"),
            (lambda: chacha20.XChaCha20(None, NONCE24),  # type: ignore[arg-type]
             "key must be a bytes-like object of 32 bytes, not NoneType"),
            (lambda: chacha20.ChaCha20(KEY, 12),  # type: ignore[arg-type]
             "nonce must be a bytes-like object of 8 or 12 bytes, not int"),
            (lambda: chacha20.hchacha20(KEY, "x" * 16),  # type: ignore[arg-type]
             "nonce must be a bytes-like object of 16 bytes, not str"),
            (lambda: c.update("text"),  # type: ignore[arg-type]
             "data must be a bytes-like object, not str"),
            (lambda: c.update(5),  # type: ignore[arg-type]
             "data must be a bytes-like object, not int"),
            (lambda: c.update_into("text", out),  # type: ignore[arg-type]
             "data must be a bytes-like object, not str"),
            (lambda: c.update_into(b"x", "text"),  # type: ignore[arg-type]
             "out must be a writable contiguous bytes-like object, not str"),
            (lambda: c.update_into(b"x", bytes(1)),  # type: ignore[arg-type]
             "out must be a writable contiguous bytes-like object, not bytes"),
            (lambda: c.update_into(b"x", memoryview(out).toreadonly()),
             "out must be a writable contiguous bytes-like object, not a read-only memoryview"),
            (lambda: c.update_into(b"x", memoryview(out)[::2]),
             "out must be a writable contiguous bytes-like object, not a non-contiguous "
             "memoryview"),
        ]
        for call, message in cases:
            with self.subTest(message), self.assertRaises(TypeError) as caught:
                call()
            self.assertEqual(str(caught.exception), message)
        self.assertEqual(c.position, 0)
        self.assertEqual(out, bytearray(8))

    def test_read_only_output_is_refused_before_anything_happens(self) -> None:
        data = bytes(range(40))
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            outs: List[Any] = [bytes(40), memoryview(bytes(40)),
                               memoryview(bytearray(40)).toreadonly()]
            for out in outs:
                with self.subTest(type(out)), self.assertRaises(TypeError):
                    c.update_into(data, out)
                self.assertEqual(bytes(out), bytes(40))
            # In place on bytes, the old way of overwriting an immutable object.
            immutable = bytes(40)
            with self.assertRaises(TypeError):
                c.update_into(immutable, immutable)  # type: ignore[arg-type]
            self.assertEqual(immutable, bytes(40))
            self.assertEqual(c.position, 0, "keystream was used")

    def test_output_shorter_than_data_is_refused(self) -> None:
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            out = bytearray(b"\xaa" * 9)
            with self.assertRaises(ValueError):
                c.update_into(bytes(10), out)
            self.assertEqual(out, b"\xaa" * 9)
            self.assertEqual(c.position, 0)


class Exhaustion(unittest.TestCase):
    def test_status_10_says_how_much_was_done_and_leaves_it_in_the_buffer(self) -> None:
        for nonce, last in ((NONCE12, 2**32 - 1), (NONCE8, 2**64 - 1)):
            with self.subTest(len(nonce)):
                with chacha20.ChaCha20(KEY, nonce, last - 1) as c:
                    expected = c.update(bytes(64))
                with chacha20.ChaCha20(KEY, nonce, last - 1) as c:
                    c.update(bytes(3))
                    out = bytearray(b"\xaa" * 100)
                    with self.assertRaises(chacha20.CounterExhaustedError) as caught:
                        c.update_into(bytes(100), out)
                    error = caught.exception
                    self.assertEqual((error.status, error.processed), (10, 61))
                    self.assertIn("61 of 100", str(error))
                    self.assertEqual(bytes(out[:61]), expected[3:])
                    self.assertEqual(bytes(out[61:]), b"\xaa" * 39)
                    self.assertEqual(c.position, last * 64)
                    self.assertIsNone(error.output)
                    with self.assertRaises(chacha20.CounterExhaustedError) as caught:
                        c.update(b"x")
                    self.assertEqual((caught.exception.processed, caught.exception.output),
                                     (0, b""))
                    self.assertEqual(c.update(b""), b"")
                    c.seek(0)  # a seek places the keystream again
                    self.assertEqual(len(c.update(b"x")), 1)

    def test_update_gives_the_bytes_it_did_before_the_end(self) -> None:
        # Short and long data, the result written straight into the bytes returned.
        for nonce, last in ((NONCE12, 2**32 - 1), (NONCE8, 2**64 - 1)):
            for length in (100, 1 << 17):
                blocks = max(1, length // 64 - 1)  # fewer than the data needs
                with self.subTest((len(nonce), length)):
                    with chacha20.ChaCha20(KEY, nonce, last - blocks) as c:
                        expected = c.update(bytes(64 * blocks))
                    with chacha20.ChaCha20(KEY, nonce, last - blocks) as c:
                        c.update(bytes(3))
                        with self.assertRaises(chacha20.CounterExhaustedError) as caught:
                            c.update(bytes(length))
                        self.assertEqual(caught.exception.processed, 64 * blocks - 3)
                        self.assertEqual(caught.exception.output, expected[3:])
                        self.assertEqual(c.position, last * 64)


class Objects(unittest.TestCase):
    def test_no_copy_and_no_pickle(self) -> None:
        # A copy would share the context: closing one would free it under
        # the other, which would then use whatever the memory became.
        objects = [chacha20.ChaCha20(KEY, NONCE12), chacha20.ChaCha20(KEY, NONCE8),
                   chacha20.XChaCha20(KEY, NONCE24)]
        copies: List[Tuple[str, Callable[[Any], object]]] = [("copy", copy.copy),
                                                             ("copy", copy.deepcopy)]
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            copies.append(("pickle", functools.partial(pickle.dumps, protocol=protocol)))
        for c in objects:
            with c:
                for what, make in copies:
                    with self.subTest((repr(c), what)), self.assertRaises(TypeError) as caught:
                        make(c)
                    self.assertIn("cannot %s %r object" % (what, type(c).__name__),
                                  str(caught.exception))
                self.assertFalse(c.closed)
                self.assertEqual(len(c.update(bytes(10))), 10)

    def test_repr_names_the_cipher_and_never_the_key(self) -> None:
        key = bytes(range(0xA0, 0xC0))
        cases: List[Tuple[CipherClass, bytes, str]] = [
            (chacha20.ChaCha20, NONCE12, "ChaCha20, 12-byte nonce"),
            (chacha20.ChaCha20, NONCE8, "ChaCha20, 8-byte nonce"),
            (chacha20.XChaCha20, NONCE24, "XChaCha20, 24-byte nonce")]
        for cls, nonce, text in cases:
            c = cls(key, nonce)
            self.assertEqual(repr(c), "<chacha20.%s, open>" % text)
            c.close()
            self.assertEqual(repr(c), "<chacha20.%s, closed>" % text)
            for form in (key.hex(), repr(key)[2:-1], str(list(key))[1:-1]):
                self.assertNotIn(form[:8], repr(c) + attributes(c))

    def test_with_on_a_closed_object_is_refused(self) -> None:
        c = chacha20.ChaCha20(KEY, NONCE12)
        c.close()
        with self.assertRaises(ValueError) as caught:
            with c:
                self.fail("entered a closed object")
        self.assertEqual(str(caught.exception), "the ChaCha20 object is closed")

    def test_with_gives_the_object_itself(self) -> None:
        with chacha20.XChaCha20(KEY, NONCE24) as x:
            self.assertIs(type(x), chacha20.XChaCha20)


class Lifetime(unittest.TestCase):
    def setUp(self) -> None:
        # Counts the destroys that reach the module.
        recorder = module_calls("chacha20_destroy")
        self.destroyed = recorder.__enter__()["chacha20_destroy"]
        self.addCleanup(recorder.__exit__, None, None, None)

    def test_each_context_is_destroyed_exactly_once(self) -> None:
        # (Objects of other tests may be collected meanwhile: only the
        # handles of these count.)
        closed_twice = chacha20.ChaCha20(KEY, NONCE12)
        in_with = chacha20.XChaCha20(KEY, NONCE24)
        dropped = chacha20.ChaCha20(KEY, NONCE8)
        handles = [context_of(c)._handle for c in (closed_twice, in_with, dropped)]

        def destroys() -> List[int]:
            return [handle for (handle,) in self.destroyed if handle in handles]

        closed_twice.close()
        closed_twice.close()
        with in_with:
            in_with.close()
        dropped.update(bytes(1 << 17))
        self.assertEqual(destroys(), handles[:2])
        del closed_twice, in_with, dropped
        collect()
        self.assertEqual(destroys(), handles)

    def test_use_after_close_raises_without_calling_the_module(self) -> None:
        c = chacha20.ChaCha20(KEY, NONCE12)
        c.close()
        self.assertTrue(c.closed)
        buffer = bytearray(8)
        calls: List[Call] = [
            lambda: c.update(b"abc"),
            lambda: c.update(b""),
            lambda: c.update_into(b"abc", buffer),
            lambda: c.update_into(buffer, buffer),
            lambda: c.seek(0),
            lambda: c.position,
        ]
        for i, call in enumerate(calls):
            with self.subTest(i), self.assertRaises(ValueError) as caught:
                call()
            # The module, given no context, would have said status 1.
            self.assertNotIsInstance(caught.exception, chacha20.ChaCha20Error)
        self.assertEqual(buffer, bytearray(8))


if __name__ == "__main__":
    unittest.main()
