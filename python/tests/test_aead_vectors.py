"""The AEAD through the package: published vectors, every single-bit change
refused, and the random-nonce format of seal and open."""
from __future__ import annotations

import unittest
from typing import Any, Dict, Type

import chacha20
from chacha20.aead import _Aead

from support import KEY, aead_vectors

V = aead_vectors()
FORMS: "Dict[str, Type[_Aead]]" = {
    "aead_ietf": chacha20.ChaCha20Poly1305,
    "aead_xchacha": chacha20.XChaCha20Poly1305,
}


def fields(entry: Dict[str, Any]) -> "tuple[bytes, bytes, bytes, bytes, bytes]":
    return tuple(bytes.fromhex(entry[k])  # type: ignore[return-value]
                 for k in ("key", "nonce", "aad", "plaintext", "ciphertext_and_tag"))


class Vectors(unittest.TestCase):
    def test_every_vector_both_ways_new_and_in_place(self) -> None:
        # RFC 8439 section 2.8.2, the XChaCha draft's A.3.1, and the Go
        # project's x/crypto tables (AAD and data lengths across 16-byte
        # boundaries, up to 4 KiB).
        for group, cls in FORMS.items():
            for i, entry in enumerate(V[group]):
                with self.subTest(entry.get("name", "%s %d" % (group, i))):
                    key, nonce, aad, plain, sealed = fields(entry)
                    box = cls(key)
                    self.assertEqual(box.encrypt(nonce, plain, aad), sealed)
                    self.assertEqual(box.decrypt(nonce, sealed, aad), plain)
                    # In place at an odd offset: the plaintext at the start
                    # of a buffer that has room for the tag, then back.
                    buffer = bytearray(b"\x5a" * (len(sealed) + 3))
                    view = memoryview(buffer)[1:1 + len(sealed)]
                    view[:len(plain)] = plain
                    self.assertEqual(box.encrypt_into(nonce, view[:len(plain)], view, aad),
                                     len(sealed))
                    self.assertEqual(bytes(view), sealed)
                    self.assertEqual(box.decrypt_into(nonce, view, view, aad), len(plain))
                    self.assertEqual(bytes(view[:len(plain)]), plain)
                    self.assertEqual(buffer[:1] + buffer[-2:], b"\x5a" * 3)

    def test_no_associated_data_is_empty_associated_data(self) -> None:
        for group, cls in FORMS.items():
            entry = next(e for e in V[group] if not e["aad"])
            key, nonce, _, plain, sealed = fields(entry)
            with self.subTest(group):
                for aad in (None, b"", bytearray()):
                    self.assertEqual(cls(key).encrypt(nonce, plain, aad), sealed)
                self.assertEqual(cls(key).decrypt(nonce, sealed), plain)


class Tampering(unittest.TestCase):
    def test_every_single_bit_flip_is_refused(self) -> None:
        # Of the ciphertext, the tag, the AAD and the nonce; the first vector
        # of each form has all four.
        for group, cls in FORMS.items():
            key, nonce, aad, plain, sealed = fields(V[group][0])
            self.assertTrue(aad and plain)
            box = cls(key)
            for name, index in (("sealed", 0), ("aad", 1), ("nonce", 2)):
                parts = [sealed, aad, nonce]
                for bit in range(len(parts[index]) * 8):
                    changed = bytearray(parts[index])
                    changed[bit >> 3] ^= 1 << (bit & 7)
                    trial = list(parts)
                    trial[index] = bytes(changed)
                    with self.subTest(group=group, part=name, bit=bit):
                        with self.assertRaises(chacha20.InvalidTag) as caught:
                            box.decrypt(trial[2], trial[0], trial[1])
                        self.assertEqual(caught.exception.status, 12)
                        self.assertNotIsInstance(caught.exception, ValueError)

    def test_detached_forms_on_every_vector(self) -> None:
        # The tag apart, as libsodium's *_detached functions give it; any
        # changed bit, or a tag of another length, is refused.
        for group, cls in FORMS.items():
            for i, entry in enumerate(V[group]):
                key, nonce, aad, plain, sealed = fields(entry)
                ciphertext, tag = sealed[:-16], sealed[-16:]
                box = cls(key)
                with self.subTest(entry.get("name", "%s %d" % (group, i))):
                    self.assertEqual(box.encrypt_detached(nonce, plain, aad), (ciphertext, tag))
                    self.assertEqual(box.decrypt_detached(nonce, bytearray(ciphertext), tag, aad),
                                     plain)
                    bad = [(ciphertext, tag[:-1] + bytes([tag[-1] ^ 0x80])),
                           (ciphertext, tag[:15]), (ciphertext, tag + b"\0"), (ciphertext, b"")]
                    if ciphertext:
                        bad.append((bytes([ciphertext[0] ^ 1]) + ciphertext[1:], tag))
                    for data, mac in bad:
                        with self.assertRaises(chacha20.InvalidTag):
                            box.decrypt_detached(nonce, data, mac, aad)

    def test_a_bad_tag_releases_no_plaintext(self) -> None:
        for group, cls in FORMS.items():
            key, nonce, aad, plain, sealed = fields(V[group][0])
            bad = sealed[:-1] + bytes([sealed[-1] ^ 0x80])
            box = cls(key)
            with self.subTest(group, into="a buffer of its own"):
                out = bytearray(b"\xaa" * (len(plain) + 8))
                with self.assertRaises(chacha20.InvalidTag):
                    box.decrypt_into(nonce, bad, out, aad)
                self.assertEqual(out, bytes(len(plain)) + b"\xaa" * 8)
            with self.subTest(group, into="in place"):
                buffer = bytearray(bad)
                with self.assertRaises(chacha20.InvalidTag):
                    box.decrypt_into(nonce, buffer, buffer, aad)
                # The ciphertext is zeroed along with it; the tag is left.
                self.assertEqual(buffer, bytes(len(plain)) + bad[len(plain):])
            with self.subTest(group, into="wrong associated data"):
                with self.assertRaises(chacha20.InvalidTag):
                    box.decrypt(nonce, sealed, aad + b"!")
            with self.subTest(group, into="truncated"):
                for cut in (1, 16, len(sealed)):
                    with self.assertRaises(chacha20.InvalidTag):
                        box.decrypt(nonce, sealed[:-cut], aad)


class RandomNonce(unittest.TestCase):
    def test_seal_is_nonce_then_ciphertext_then_tag(self) -> None:
        box = chacha20.XChaCha20Poly1305(KEY)
        for length in (0, 1, 16, 100):
            data = bytes(range(length))
            with self.subTest(length):
                sealed = box.seal(data, b"header")
                self.assertEqual(len(sealed), 24 + length + 16)
                self.assertEqual(box.decrypt(sealed[:24], sealed[24:], b"header"), data)
                self.assertEqual(box.open(sealed, b"header"), data)
                self.assertEqual(box.open(memoryview(bytearray(sealed)), b"header"), data)
                self.assertEqual(box.encrypt(sealed[:24], data, b"header"), sealed[24:])
                with self.assertRaises(chacha20.InvalidTag):
                    box.open(sealed)  # without the associated data
        nonces = {box.seal(b"same")[:24] for _ in range(64)}
        self.assertEqual(len(nonces), 64, "seal reused a nonce")

    def test_open_refuses_what_is_too_short_or_changed(self) -> None:
        box = chacha20.XChaCha20Poly1305(KEY)
        sealed = box.seal(b"attack at dawn")
        for bad in (b"", sealed[:39], sealed[:24] + sealed[25:],
                    bytes([sealed[0] ^ 1]) + sealed[1:]):
            with self.subTest(len(bad)), self.assertRaises(chacha20.InvalidTag):
                box.open(bad)


if __name__ == "__main__":
    unittest.main()
