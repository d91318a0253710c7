"""Secrets in the package's own buffers are zeroed once the package is done
with them: the XChaCha20 subkey that HChaCha20 writes, and the buffer that
an object keeps for large update() calls, which holds their last output
(plaintext, when decrypting). The module call recorder keeps a reference to
each buffer the package passes, so its bytes can be read afterwards."""
from __future__ import annotations

import ctypes
import gc
import unittest
from typing import Any, Callable, List, Tuple

import chacha20

from support import KEY, NONCE12, NONCE24, module_calls


def contents(argument: Any, length: int) -> bytes:
    """The first ``length`` bytes of a buffer the package passed to the module:
    a ctypes array, a ``byref()`` of one of its bytes, or ``bytes``."""
    if isinstance(argument, bytes):
        return argument[:length]  # a copy no one can wipe: never all zeros here
    target = getattr(argument, "_obj", argument)  # byref() keeps what it points into
    return ctypes.string_at(ctypes.addressof(target), length)


class Subkeys(unittest.TestCase):
    def test_every_subkey_buffer_is_zero_after_use(self) -> None:
        # Made, closed, left to fail after the derivation (a counter beyond
        # the last block), and the bare function.
        def failing() -> None:
            with self.assertRaises(chacha20.PositionError):
                chacha20.XChaCha20(KEY, NONCE24, counter=2**64)

        uses: List[Tuple[str, Callable[[], object]]] = [
            ("XChaCha20", lambda: chacha20.XChaCha20(KEY, NONCE24).close()),
            ("XChaCha20 with a with block", lambda: self._with(chacha20.XChaCha20(KEY, NONCE24))),
            ("XChaCha20 refused after the derivation", failing),
            ("hchacha20", lambda: chacha20.hchacha20(KEY, bytes(16))),
        ]
        for name, use in uses:
            with self.subTest(name), module_calls("hchacha20", "chacha20_init") as calls:
                use()
                (derived,) = calls["hchacha20"]
                buffers = [derived[2]] + [init[1] for init in calls["chacha20_init"]]
                for buffer in buffers:
                    self.assertEqual(contents(buffer, 32), bytes(32),
                                     "a buffer that held the subkey was not wiped")

    def _with(self, cipher: chacha20.XChaCha20) -> None:
        with cipher:
            cipher.update(b"x")


# A size that update() serves from the buffer the object keeps (64 KiB to
# 16 MiB, cipher.py).
_LARGE = 1 << 20


def zero_bytes(buffer: Any) -> int:
    return contents(buffer, _LARGE).count(0)


class KeptUpdateBuffer(unittest.TestCase):
    def _kept_buffer(self, cipher: Any, calls: Any) -> Any:
        """Two large update()s, and the one buffer they wrote to."""
        for data in (bytes(_LARGE), bytearray(b"\x5a" * _LARGE)):
            self.assertEqual(len(cipher.update(data)), _LARGE)
        first, second = (call[2] for call in calls["chacha20_encrypt"])
        self.assertIs(first, second, "update() of %d bytes kept no buffer" % _LARGE)
        self.assertNotEqual(zero_bytes(first), _LARGE)
        return first

    def test_zeroed_at_close_and_when_dropped(self) -> None:
        for cls, nonce in ((chacha20.ChaCha20, NONCE12), (chacha20.XChaCha20, NONCE24)):
            for at in ("close", "drop"):
                with self.subTest(cls.__name__, at=at), \
                        module_calls("chacha20_encrypt") as calls:
                    cipher = cls(KEY, nonce)
                    kept = self._kept_buffer(cipher, calls)
                    if at == "close":
                        cipher.close()
                    else:
                        del cipher
                        gc.collect()
                    self.assertEqual(zero_bytes(kept), _LARGE, "the kept buffer is not all zeros")


if __name__ == "__main__":
    unittest.main()
