"""The published and computed vectors through the package."""
from __future__ import annotations

import unittest

import chacha20

from support import vectors

V = vectors()


class Vectors(unittest.TestCase):
    def check_stream(self, cls: type, entry: dict) -> None:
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
        for group, cls in (("encrypt_ietf", chacha20.ChaCha20),
                           ("encrypt_64bit_nonce", chacha20.ChaCha20),
                           ("xchacha20", chacha20.XChaCha20)):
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


if __name__ == "__main__":
    unittest.main()
