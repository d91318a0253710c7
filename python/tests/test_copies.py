"""No copy of a large message: where the C API is there, the module
writes into the bytes object returned, and reads bytes in place. (That
copies which must be made are zeroed: test_wipe_policy.py.)"""
from __future__ import annotations

import unittest
from typing import Any, Callable, Dict, List, Tuple

import chacha20
from chacha20 import _buffers

from support import KEY, NONCE12, NONCE24

MIB = 1 << 20


def peak(call: Callable[[], object]) -> int:
    """The most memory that ``call`` held at once, beyond what it started with."""
    import tracemalloc  # CPython's

    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        call()
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


@unittest.skipUnless(_buffers.FILL, "results are copied out of a package buffer here")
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


if __name__ == "__main__":
    unittest.main()
