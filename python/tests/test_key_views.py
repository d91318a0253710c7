"""Keys in non-contiguous buffers: refused with a TypeError that names the
argument, before the module sees them. Gathering such a key would leave a
copy that no one wipes; without the refusal ctypes raises its own error,
which names no argument (a TypeError for a writable view, a BufferError for
a read-only one)."""
from __future__ import annotations

import unittest
from typing import Any, Callable, List, Tuple

import chacha20

from support import NONCE12, NONCE24, module_calls

# Every call that takes a key, by name.
KEYED: List[Tuple[str, Callable[[Any], object]]] = [
    ("ChaCha20", lambda key: chacha20.ChaCha20(key, NONCE12)),
    ("XChaCha20", lambda key: chacha20.XChaCha20(key, NONCE24)),
    ("hchacha20", lambda key: chacha20.hchacha20(key, bytes(16))),
    ("ChaCha20Poly1305", lambda key: chacha20.ChaCha20Poly1305(key)),
    ("XChaCha20Poly1305", lambda key: chacha20.XChaCha20Poly1305(key)),
]


class NonContiguousKeys(unittest.TestCase):
    def test_refused_naming_the_key_for_writable_and_read_only_views(self) -> None:
        views: List[Tuple[str, Callable[[], memoryview]]] = [
            ("writable", lambda: memoryview(bytearray(range(64)))[::2]),
            ("read-only", lambda: memoryview(bytes(range(64)))[::2]),
        ]
        with module_calls("chacha20_init", "hchacha20") as calls:
            for name, make in KEYED:
                for kind, view in views:
                    key = view()
                    self.assertEqual((key.nbytes, key.c_contiguous), (32, False))
                    with self.subTest(call=name, view=kind):
                        with self.assertRaises(TypeError) as caught:
                            make(key)
                        self.assertRegex(str(caught.exception), r"^key .*contiguous")
        self.assertEqual(calls, {"chacha20_init": [], "hchacha20": []})


if __name__ == "__main__":
    unittest.main()
