"""The exact C types of every function of both modules, as the ctypes
binding declares them for each way it calls them (keeping the GIL and
releasing it): without them ctypes passes every argument as a C int, so a
handle or a length above 2^31 is cut short."""
from __future__ import annotations

import ctypes
import unittest
from typing import Any, Dict, List, Tuple

from chacha20 import _ctypes_binding, _loader

VP, SIZE, U32 = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32
SEALING = [VP, VP, VP, SIZE, VP, VP, SIZE, VP]  # key nonce aad len in out len tag
STREAM = "secretstream_xchacha20poly1305_"

CIPHER: Dict[str, List[Any]] = {
    "chacha20_init": [ctypes.POINTER(VP), VP, SIZE, VP, SIZE],
    "chacha20_destroy": [VP],
    "chacha20_encrypt": [VP, VP, VP, SIZE],
    "chacha20_seek": [VP, U32, U32, U32],
    "hchacha20": [VP, VP, VP],
}
AEAD: Dict[str, List[Any]] = {
    "chacha20poly1305_seal": SEALING, "chacha20poly1305_open": SEALING,
    "xchacha20poly1305_seal": SEALING, "xchacha20poly1305_open": SEALING,
    STREAM + "init_push": [VP] * 3, STREAM + "init_pull": [VP] * 3,
    STREAM + "push": [VP, VP, VP, SIZE, VP, SIZE, ctypes.c_uint8],
    STREAM + "pull": [VP, VP, VP, VP, SIZE, VP, SIZE],
    STREAM + "rekey": [VP], STREAM + "wipe": [VP],
}


class Prototypes(unittest.TestCase):
    def test_every_function_of_both_modules(self) -> None:
        modules: List[Tuple[Dict[str, List[Any]], Dict[str, Any], str]] = [
            (CIPHER, _ctypes_binding.CIPHER_PROTOTYPES, _ctypes_binding.cipher(None).path),
            (AEAD, _ctypes_binding.AEAD_PROTOTYPES, _ctypes_binding.aead(None).path)]
        for expected, table, path in modules:
            self.assertEqual(set(table) - {"PyInit__chacha20"}, set(expected))
            for kind in _ctypes_binding.KINDS:
                library = _loader.bind(path, table, kind)
                for name, argtypes in expected.items():
                    with self.subTest(name, kind=kind.__name__):
                        function = getattr(library, name)
                        self.assertEqual(list(function.argtypes), argtypes)
                        self.assertIs(function.restype, ctypes.c_int)


if __name__ == "__main__":
    unittest.main()
