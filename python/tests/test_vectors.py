"""The published and computed vectors through the package."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import unittest
from typing import Any, Dict, List, Optional, Tuple

import chacha20

from support import CipherClass, vectors

V = vectors()


class Vectors(unittest.TestCase):
    def check_stream(self, cls: CipherClass, entry: Dict[str, Any]) -> None:
        key, nonce = bytes.fromhex(entry["key"]), bytes.fromhex(entry["nonce"])
        plain, cipher = bytes.fromhex(entry["plaintext"]), bytes.fromhex(entry["ciphertext"])
        with cls(key, nonce, entry["counter"]) as c:
            self.assertEqual(c.update(plain), cipher)
            self.assertEqual(c.position, entry["counter"] * 64 + len(plain))
        # Decryption in place, in uneven pieces.
        buffer = bytearray(cipher)
        with cls(key, nonce, entry["counter"]) as c:
            view = memoryview(buffer)
            for start, end in ((0, 1), (1, 64), (64, 64), (64, 130), (130, len(buffer))):
                c.update_into(view[start:end], view[start:end])
        self.assertEqual(bytes(buffer), plain)

    def test_streams(self) -> None:
        # RFC 8439 and the 12-byte nonce, from counter 0, 1, 42 and 2^32 - 3;
        # the 8-byte nonce across the carry into the high word; XChaCha20.
        groups: List[Tuple[str, CipherClass]] = [("encrypt_ietf", chacha20.ChaCha20),
                           ("encrypt_64bit_nonce", chacha20.ChaCha20),
                                                 ("xchacha20", chacha20.XChaCha20)]
        for group, cls in groups:
            for entry in V[group]:
                with self.subTest(entry["name"]):
                    self.check_stream(cls, entry)

    def test_keystream_blocks(self) -> None:
        for entry in V["block"]:
            with self.subTest(entry["name"]):
                key, nonce = bytes.fromhex(entry["key"]), bytes.fromhex(entry["nonce"])
                with chacha20.ChaCha20(key, nonce, entry["counter"]) as c:
                    self.assertEqual(c.update(bytes(64)).hex(), entry["keystream"])
                # A seek from block 0 lands on the same block.
                with chacha20.ChaCha20(key, nonce) as c:
                    c.seek(entry["counter"] * 64 + 5)
                    self.assertEqual(c.update(bytes(59)).hex(), entry["keystream"][10:])

    def test_hchacha20(self) -> None:
        for entry in V["hchacha20"]:
            with self.subTest(entry["name"]):
                key, data = bytes.fromhex(entry["key"]), bytes.fromhex(entry["input"])
                self.assertEqual(chacha20.hchacha20(key, data).hex(), entry["subkey"])
                self.assertEqual(chacha20.hchacha20(bytearray(key), memoryview(data)).hex(),
                                 entry["subkey"])


def libsodium() -> Optional[ctypes.CDLL]:
    name = ctypes.util.find_library("sodium")
    if name is None:
        return None
    sodium = ctypes.CDLL(name)
    if sodium.sodium_init() < 0:
        return None
    sodium.crypto_stream_xchacha20_xor_ic.argtypes = [
        ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_char_p, ctypes.c_uint64,
        ctypes.c_char_p]
    return sodium


SODIUM = libsodium()


@unittest.skipIf(SODIUM is None and not os.environ.get("CHACHA20_EXPECT_INSTALLED"),
                 "no libsodium")  # which scripts/check.sh installs: never skipped there
class XChaCha20Counter(unittest.TestCase):
    def test_the_64_bit_counter_against_libsodium(self) -> None:
        # libsodium's XChaCha20 carries block 2^32 - 1 into the word after
        # the counter, as the 8-byte-nonce form does; the 12-byte form would
        # stop there.
        assert SODIUM is not None, "libsodium is needed (libsodium-dev)"
        key, nonce = bytes(range(1, 33)), bytes(range(40, 64))
        data = bytes((i * 29 + 1) & 0xFF for i in range(300))
        for counter in (0, 1, 2**32 - 3, 2**32 - 1, 2**32, 2**33 + 5, 2**63, 2**64 - 7):
            with self.subTest(counter=counter):
                expected = ctypes.create_string_buffer(len(data))
                SODIUM.crypto_stream_xchacha20_xor_ic(expected, data, len(data), nonce, counter,
                                                     key)
                with chacha20.XChaCha20(key, nonce, counter) as c:
                    self.assertEqual(c.update(data), expected.raw)
                with chacha20.XChaCha20(key, nonce) as c:
                    c.seek(counter * 64 + 17)
                    self.assertEqual(c.update(data[17:]), expected.raw[17:])
        # The end: block 2^64 - 2 is the last.
        with chacha20.XChaCha20(key, nonce, 2**64 - 2) as c:
            with self.assertRaises(chacha20.CounterExhaustedError) as caught:
                c.update(bytes(100))
            self.assertEqual(caught.exception.processed, 64)


if __name__ == "__main__":
    unittest.main()
