"""The mistakes that raw ctypes let through: each is now an exception raised
before the module is called, or harmless."""
from __future__ import annotations

import ctypes
import gc
import unittest
from typing import List

import chacha20
from chacha20 import _native

from support import KEY, NONCE8, NONCE12, NONCE24


class Prototypes(unittest.TestCase):
    def test_every_function_has_the_exact_c_types(self) -> None:
        # Without these ctypes passes C ints: handles and lengths above 2^31
        # were truncated.
        u8p, vp = ctypes.POINTER(ctypes.c_uint8), ctypes.c_void_p
        expected = {
            "chacha20_init": [ctypes.POINTER(vp), vp, ctypes.c_size_t, vp, ctypes.c_size_t],
            "chacha20_destroy": [vp],
            "chacha20_encrypt": [vp, vp, u8p, ctypes.c_size_t],
            "chacha20_seek": [vp, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32],
            "hchacha20": [vp, vp, u8p],
        }
        library = _native.load()
        for name, argtypes in expected.items():
            function = getattr(library, name)
            self.assertEqual(list(function.argtypes), argtypes, name)
            self.assertIs(function.restype, ctypes.c_int, name)


class Refusals(unittest.TestCase):
    def test_key_and_nonce_lengths(self) -> None:
        cases = [
            (lambda: chacha20.ChaCha20(KEY[:5], NONCE12), chacha20.KeyLengthError, 6),
            (lambda: chacha20.ChaCha20(KEY + b"x", NONCE12), chacha20.KeyLengthError, 6),
            (lambda: chacha20.XChaCha20(b"", NONCE24), chacha20.KeyLengthError, 6),
            (lambda: chacha20.hchacha20(KEY[:16], bytes(16)), chacha20.KeyLengthError, 6),
            (lambda: chacha20.ChaCha20(KEY, bytes(16)), chacha20.NonceLengthError, 7),
            (lambda: chacha20.ChaCha20(KEY, NONCE24), chacha20.NonceLengthError, 7),
            (lambda: chacha20.XChaCha20(KEY, NONCE12), chacha20.NonceLengthError, 7),
            (lambda: chacha20.hchacha20(KEY, bytes(12)), chacha20.NonceLengthError, 7),
        ]
        for i, (call, error, status) in enumerate(cases):
            with self.subTest(i), self.assertRaises(error) as caught:
                call()
            self.assertEqual(caught.exception.status, status)
            self.assertIsInstance(caught.exception, ValueError)

    def test_counter_and_position_ranges(self) -> None:
        last12, last8 = 2**32 - 1, 2**64 - 1  # blocks that are never applied
        for nonce, counter in ((NONCE12, last12), (NONCE12, -1), (NONCE8, last8)):
            with self.subTest((len(nonce), counter)), self.assertRaises(chacha20.PositionError):
                chacha20.ChaCha20(KEY, nonce, counter)
        with chacha20.ChaCha20(KEY, NONCE12, last12 - 1) as c:
            self.assertEqual(c.position, (last12 - 1) * 64)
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

    def test_not_bytes_like(self) -> None:
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            for bad in ("text", 5, None):
                with self.subTest(bad), self.assertRaises(TypeError):
                    c.update(bad)  # type: ignore[arg-type]
            with self.assertRaises(TypeError):
                chacha20.ChaCha20(5, NONCE12)  # type: ignore[arg-type]
            self.assertEqual(c.position, 0)

    def test_read_only_output_is_refused_before_anything_happens(self) -> None:
        data = bytes(range(40))
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            for out in (bytes(40), memoryview(bytes(40)), memoryview(bytearray(40)).toreadonly()):
                with self.subTest(type(out)), self.assertRaises(TypeError):
                    c.update_into(data, out)
                self.assertEqual(bytes(out), bytes(40))
            # In place on bytes, the old way of overwriting an immutable object.
            immutable = bytes(40)
            with self.assertRaises(TypeError):
                c.update_into(immutable, immutable)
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
                    with self.assertRaises(chacha20.CounterExhaustedError) as caught:
                        c.update(b"x")
                    self.assertEqual(caught.exception.processed, 0)
                    self.assertEqual(c.update(b""), b"")
                    c.seek(0)  # a seek places the keystream again
                    self.assertEqual(len(c.update(b"x")), 1)


class Lifetime(unittest.TestCase):
    def setUp(self) -> None:
        # Counts the destroys that reach the module.
        self.library = _native.load()
        self.real_destroy = self.library.chacha20_destroy
        self.destroyed: List[int] = []

        def counting(handle: int) -> int:
            self.destroyed.append(handle)
            return int(self.real_destroy(handle))

        self.library.chacha20_destroy = counting  # type: ignore[assignment]

    def tearDown(self) -> None:
        self.library.chacha20_destroy = self.real_destroy

    def test_each_context_is_destroyed_exactly_once(self) -> None:
        closed_twice = chacha20.ChaCha20(KEY, NONCE12)
        closed_twice.close()
        closed_twice.close()
        with chacha20.XChaCha20(KEY, NONCE24) as in_with:
            in_with.close()
        dropped = chacha20.ChaCha20(KEY, NONCE8)
        dropped.update(bytes(1 << 17))  # with a buffer of its own, which goes too
        self.assertEqual(len(self.destroyed), 2)
        del closed_twice, in_with, dropped
        gc.collect()
        self.assertEqual(len(self.destroyed), 3)

    def test_use_after_close_raises_without_calling_the_module(self) -> None:
        c = chacha20.ChaCha20(KEY, NONCE12)
        c.close()
        self.assertTrue(c.closed)
        buffer = bytearray(8)
        calls = [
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
