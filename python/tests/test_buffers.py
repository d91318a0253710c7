"""Inputs and outputs of every buffer kind, in place and at odd offsets."""
from __future__ import annotations

import array
import ctypes
import os
import unittest
from typing import Any, List

import chacha20
from chacha20 import _buffers

from support import KEY, NONCE12, NONCE24, is_package_copy, module_calls

DATA = bytes((i * 7 + 3) & 0xFF for i in range(1200))


def expected(length: int, position: int = 0) -> bytes:
    with chacha20.ChaCha20(KEY, NONCE12) as c:
        c.seek(position)
        return c.update(DATA[:length])


class Buffers(unittest.TestCase):
    def test_in_place_and_into_at_odd_offsets(self) -> None:
        guard = 0x5A
        for length in (0, 1, 63, 64, 65, 129, 1000):
            for offset in (1, 3, 7):
                with self.subTest(length=length, offset=offset):
                    want = expected(length)
                    # In place: one memoryview slice given as input and output.
                    buffer = bytearray([guard]) * (length + 16)
                    buffer[offset:offset + length] = DATA[:length]
                    view = memoryview(buffer)[offset:offset + length]
                    with chacha20.ChaCha20(KEY, NONCE12) as c:
                        self.assertEqual(c.update_into(view, view), length)
                    self.assertEqual(bytes(view), want)
                    self.assertEqual(buffer[:offset], bytearray([guard]) * offset)
                    self.assertEqual(buffer[offset + length:], bytearray([guard]) * (16 - offset))
                    # Into: a slice of another buffer at another odd offset,
                    # longer than the data; the rest stays as it was.
                    out = bytearray([guard]) * (length + 20)
                    with chacha20.ChaCha20(KEY, NONCE12) as c:
                        c.update_into(memoryview(DATA)[:length], memoryview(out)[offset + 2:])
                    self.assertEqual(bytes(out[offset + 2:offset + 2 + length]), want)
                    self.assertEqual(out[:offset + 2], bytearray([guard]) * (offset + 2))
                    self.assertEqual(out[offset + 2 + length:],
                                     bytearray([guard]) * (18 - offset))

    def test_every_kind_of_buffer(self) -> None:
        want = expected(400)
        inputs: List[chacha20.Buffer] = [DATA[:400], bytearray(DATA[:400]),
                                         memoryview(DATA)[:400], array.array("I", DATA[:400])]
        for data in inputs:
            with self.subTest(type(data).__name__), chacha20.ChaCha20(KEY, NONCE12) as c:
                before = bytes(data)
                self.assertEqual(c.update(data), want)
                self.assertEqual(bytes(data), before, "update changed its input")
        # Outputs: anything writable and contiguous, whatever its item size.
        outs: List[chacha20.WritableBuffer] = [bytearray(400), array.array("I", bytes(400)),
                                               memoryview(bytearray(400))]
        for out in outs:
            with self.subTest(type(out).__name__), chacha20.ChaCha20(KEY, NONCE12) as c:
                self.assertEqual(c.update_into(DATA[:400], out), 400)
                self.assertEqual(bytes(out), want)
        # A strided view: copied as input, refused as output.
        strided = memoryview(bytearray(DATA[:800]))[::2]
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            self.assertEqual(c.update(strided),
                             bytes(a ^ b for a, b in zip(DATA[:800:2], keystream(400))))
            with self.assertRaises(TypeError):
                c.update_into(DATA[:400], strided)

    def test_overlapping_input_and_output(self) -> None:
        # Only exact aliasing is the module's to handle; any other overlap is
        # handled as if the input were read first.
        for shift in (1, -1, 63, -64):
            with self.subTest(shift):
                buffer = bytearray(300)
                buffer[100:150] = DATA[:50]
                view = memoryview(buffer)
                with chacha20.ChaCha20(KEY, NONCE12) as c:
                    c.update_into(view[100:150], view[100 + shift:150 + shift])
                self.assertEqual(bytes(buffer[100 + shift:150 + shift]), expected(50))

    def test_position_follows_updates_and_seeks(self) -> None:
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            c.update(bytes(10))
            c.update_into(bytearray(55), bytearray(60))
            self.assertEqual(c.position, 65)
            for position in (0, 1, 63, 64, 65, 1000, 64 * 12345 + 17):
                c.seek(position)
                self.assertEqual(c.position, position)
                self.assertEqual(c.update(bytes(100)), keystream(position + 100)[position:])


class KeptBuffer(unittest.TestCase):
    def test_growing_and_shrinking_sizes_on_one_object(self) -> None:
        # Large update()s go through a buffer the object keeps; it must grow
        # for a larger call and serve a smaller one.
        sizes = [1 << 16, 2 << 16, (1 << 16) + 1, (3 << 16) + 7, 100, 1 << 17, (2 << 16) - 1]
        total = sum(sizes)
        data = bytes((i * 13 + 5) & 0xFF for i in range(total))
        with chacha20.ChaCha20(KEY, NONCE12) as whole:
            want = whole.update(data)
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            at = 0
            for i, size in enumerate(sizes):
                piece = data[at:at + size]
                with self.subTest(size=size):
                    got = c.update(piece if i % 2 else bytearray(piece))
                    self.assertEqual(got, want[at:at + size])
                at += size


class Ways(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("CHACHA20_EXPECT_BUFFERS"), "no way asked for")
    def test_results_are_made_the_way_the_run_asks_for(self) -> None:
        # So that a run meant for one way does not test the other twice.
        self.assertEqual("fill" if _buffers.FILL else "copy",
                         os.environ["CHACHA20_EXPECT_BUFFERS"])


class Secrets(unittest.TestCase):
    def test_the_key_is_passed_in_the_callers_memory(self) -> None:
        # A caller who wipes their bytearray must wipe the only copy; bytes
        # go as they are where they can (other read-only buffers go through
        # a copy, which test_wipe_policy.py follows).
        with module_calls("chacha20_init", "hchacha20") as calls:
            for key in (KEY, bytearray(KEY), memoryview(bytearray(KEY))):
                for cls, nonce, function in ((chacha20.ChaCha20, NONCE12, "chacha20_init"),
                                             (chacha20.XChaCha20, NONCE24, "hchacha20")):
                    with self.subTest((type(key).__name__, cls.__name__)):
                        cls(key, nonce).close()
                        args = calls[function].pop()
                        given = args[1] if function == "chacha20_init" else args[0]
                        if type(key) is bytes:
                            # Where bytes have no address of their own, a copy.
                            if _buffers.FILL:
                                self.assertIs(given, key)
                            else:
                                self.assertTrue(is_package_copy(given))
                        else:
                            # byref() of the buffer's first byte, not a copy.
                            target: Any = getattr(given, "_obj", None)
                            self.assertIsNotNone(target, "the key was copied: %r" % (given,))
                            self.assertEqual(ctypes.addressof(target), address_of(key))
            with self.subTest("hchacha20"):
                key = bytearray(KEY)
                chacha20.hchacha20(key, bytes(16))
                self.assertEqual(ctypes.addressof(calls["hchacha20"].pop()[0]._obj),
                                 address_of(key))


def address_of(buffer: Any) -> int:
    return ctypes.addressof(ctypes.c_char.from_buffer(buffer))


def keystream(length: int) -> bytes:
    with chacha20.ChaCha20(KEY, NONCE12) as c:
        return c.update(bytes(length))


if __name__ == "__main__":
    unittest.main()
