"""The package's own copies of the caller's data: none of a large message
(the module writes into the bytes object returned), and any copy that it
must make of plaintext is zeroed after the call."""
from __future__ import annotations

import ctypes
import tracemalloc
import unittest
from typing import Any, Callable, Dict, List, Tuple

import chacha20

from support import KEY, NONCE12, NONCE24, module_calls

MIB = 1 << 20


def peak(call: Callable[[], object]) -> int:
    """The most memory that ``call`` held at once, beyond what it started with."""
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        call()
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


class NoCopyOfTheMessage(unittest.TestCase):
    def test_each_call_holds_only_its_result(self) -> None:
        # A copy of the input, or a buffer of the package's and a copy out of
        # it, would double the peak.
        box = chacha20.XChaCha20Poly1305(KEY)
        aead = chacha20.ChaCha20Poly1305(KEY)
        kept = chacha20.ChaCha20(KEY, NONCE12)
        for size in (4096, 65536, MIB):
            data = bytes(size)
            sealed = box.seal(data)
            encrypted = aead.encrypt(NONCE12, data)
            calls: Dict[str, Callable[[], object]] = {
                "new stream object": lambda: chacha20.ChaCha20(KEY, NONCE12).update(data),
                "kept stream object": lambda: kept.update(data),
                "XChaCha20": lambda: chacha20.XChaCha20(KEY, NONCE24).update(data),
                "seal": lambda: box.seal(data),
                "open bytes": lambda: box.open(sealed),
                "open bytearray": lambda: box.open(bytearray(sealed)) and None,
                "decrypt": lambda: aead.decrypt(NONCE12, encrypted),
                "encrypt_detached": lambda: aead.encrypt_detached(NONCE12, data),
            }
            for name, call in calls.items():
                extra = size + 40 if name == "open bytearray" else 0  # its own argument
                call()  # what a first call sets up once (a library, a type) is no copy
                with self.subTest(name, size=size):
                    self.assertLess(peak(call) - extra, size + 2048, "more than its result")


class MultiDimensionalBuffers(unittest.TestCase):
    def test_open_takes_any_shape_as_its_bytes(self) -> None:
        box = chacha20.XChaCha20Poly1305(KEY)
        sealed = box.seal(b"m" * 64, b"ad")  # 104 bytes: 8 rows of 13
        shapes: List[Any] = [
            memoryview(bytearray(sealed)).cast("B", (8, 13)),
            memoryview(sealed).cast("B", (8, 13)),  # read-only
            memoryview(bytearray(sealed)).cast("H", (4, 13)),
        ]
        for view in shapes:
            with self.subTest(shape=view.shape, format=view.format, readonly=view.readonly):
                self.assertEqual(box.open(view, b"ad"), b"m" * 64)
        rows = memoryview(bytearray(sealed)).cast("B", (8, 13))
        with self.assertRaises(chacha20.InvalidTag):
            box.open(rows, b"other")


def recording(box: Any, name: str) -> List[Tuple[Any, ...]]:
    """Records the arguments of each call of the object's bound module
    function ``name``, which keeps them alive for a look after the call."""
    calls: List[Tuple[Any, ...]] = []
    real = getattr(box, name)

    def call(*args: Any) -> int:
        calls.append(args)
        return int(real(*args))

    setattr(box, name, call)
    return calls


class CopiesAreZeroed(unittest.TestCase):
    def test_copies_of_plaintext_are_zeroed_after_the_call(self) -> None:
        plain = bytes(range(1, 201))
        readonly = memoryview(plain)  # no address from ctypes: copied
        strided = memoryview(bytearray(plain * 2))[::2]  # not contiguous: gathered
        for data in (readonly, strided):
            with self.subTest(contiguous=data.c_contiguous):
                with module_calls("chacha20_encrypt") as seen:
                    c = chacha20.ChaCha20(KEY, NONCE12)
                    c.update(data)
                    c.update_into(data, bytearray(200))
                for args in seen["chacha20_encrypt"]:
                    self.assertEqual(bytes(args[1]), bytes(200), "a copy kept the plaintext")
                box = chacha20.ChaCha20Poly1305(KEY)
                seals = recording(box, "_seal")
                box.encrypt(NONCE12, data)
                box.encrypt_into(NONCE12, data, bytearray(216))
                box.encrypt_detached(NONCE12, data)
                for args in seals:
                    self.assertEqual(bytes(args[4]), bytes(200), "a copy kept the plaintext")
        # The caller's own bytes are passed in place and left as they were.
        chacha20.ChaCha20(KEY, NONCE12).update(plain)
        chacha20.ChaCha20Poly1305(KEY).encrypt(NONCE12, plain)
        self.assertEqual(plain, bytes(range(1, 201)))

    def test_a_result_not_returned_is_zeroed(self) -> None:
        # update() meets the end of the counter: the bytes done are in the
        # exception, and the result they were written into is zeroed.
        # (Caught by hand: assertRaises would clear the traceback's frames,
        # and with them the result, which the look below needs alive.)
        with module_calls("chacha20_encrypt") as seen:
            c = chacha20.ChaCha20(KEY, NONCE12, 2**32 - 3)
            try:
                c.update(bytes(range(1, 201)))
            except chacha20.CounterExhaustedError as e:
                error = e
            else:
                self.fail("no CounterExhaustedError")
        self.assertEqual(error.processed, 128)
        out = seen["chacha20_encrypt"][0][2]
        self.assertEqual(ctypes.string_at(ctypes.addressof(out), 200), bytes(200))
        self.assertIsNotNone(error.__traceback__)  # which kept the result alive till here

    def test_an_overlapping_copy_is_zeroed(self) -> None:
        # Input and output that overlap other than exactly: the input is
        # copied first, and the copy zeroed after.
        buffer = bytearray(range(1, 217))
        box = chacha20.ChaCha20Poly1305(KEY)
        seals = recording(box, "_seal")
        box.encrypt_into(NONCE12, memoryview(buffer)[8:208], memoryview(buffer)[:216])
        (args,) = seals
        self.assertEqual(bytes(args[4]), bytes(200))
        with module_calls("chacha20_encrypt") as seen:
            c = chacha20.ChaCha20(KEY, NONCE12)
            c.update_into(memoryview(buffer)[8:208], memoryview(buffer)[:200])
        self.assertEqual(bytes(seen["chacha20_encrypt"][0][1]), bytes(200))


if __name__ == "__main__":
    unittest.main()
