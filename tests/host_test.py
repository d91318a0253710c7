"""A Python host: loads the module file by path with ctypes, binds the six
functions by name, and checks vectors, statuses and 64-bit arguments."""
import argparse
import ctypes
import json
import sys
import unittest

OK, NULL_ARG, NOMEM, KEY_LENGTH, NONCE_LENGTH, EXHAUSTED, POSITION = 0, 1, 2, 6, 7, 10, 11

parser = argparse.ArgumentParser()
parser.add_argument("--module", required=True)
parser.add_argument("--vectors", required=True)
args, unittest_args = parser.parse_known_args()

with open(args.vectors, encoding="utf-8") as f:
    VECTORS = json.load(f)


def bind(path):
    lib = ctypes.CDLL(path)
    ctx, buf, size, u32 = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32
    signatures = {
        "PyInit__chacha20": ([], ctypes.c_void_p),
        "chacha20_init": ([ctypes.POINTER(ctx), buf, size, buf, size], ctypes.c_int),
        "chacha20_destroy": ([ctx], ctypes.c_int),
        "chacha20_encrypt": ([ctx, buf, ctypes.c_void_p, size], ctypes.c_int),
        "chacha20_seek": ([ctx, u32, u32, u32], ctypes.c_int),
        "hchacha20": ([buf, buf, ctypes.c_void_p], ctypes.c_int),
    }
    for name, (argtypes, restype) in signatures.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = argtypes, restype
    return lib


LIB = bind(args.module)


class Cipher:
    """A context owned by the test."""

    def __init__(self, key, nonce):
        self.handle = ctypes.c_void_p()
        status = LIB.chacha20_init(ctypes.byref(self.handle), key, len(key), nonce, len(nonce))
        if status != OK:
            raise AssertionError("chacha20_init returned %d" % status)

    def seek(self, block, offset=0):
        return LIB.chacha20_seek(self.handle, block >> 32, block & 0xFFFFFFFF, offset)

    def apply(self, data):
        out = ctypes.create_string_buffer(len(data))
        status = LIB.chacha20_encrypt(self.handle, data, out, len(data))
        return status, out.raw

    def close(self):
        if self.handle:
            LIB.chacha20_destroy(self.handle)
            self.handle = ctypes.c_void_p()


def xchacha20(key, nonce24, counter, data):
    """XChaCha20: HChaCha20 on the first 16 nonce bytes, then the 12-byte-nonce
    cipher with four zero bytes and the last 8 nonce bytes."""
    subkey = ctypes.create_string_buffer(32)
    assert LIB.hchacha20(key, nonce24[:16], subkey) == OK
    cipher = Cipher(subkey.raw, b"\0" * 4 + nonce24[16:])
    try:
        assert cipher.seek(counter) == OK
        status, out = cipher.apply(data)
        assert status == OK
        return out
    finally:
        cipher.close()


class Vectors(unittest.TestCase):
    def run_stream(self, table):
        for v in VECTORS[table]:
            with self.subTest(v["name"]):
                c = Cipher(bytes.fromhex(v["key"]), bytes.fromhex(v["nonce"]))
                self.assertEqual(c.seek(v["counter"]), OK)
                status, out = c.apply(bytes.fromhex(v["plaintext"]))
                c.close()
                self.assertEqual(status, OK)
                self.assertEqual(out.hex(), v["ciphertext"])

    def test_rfc8439_encryption(self):
        self.run_stream("encrypt_ietf")

    def test_64bit_nonce_encryption(self):
        self.run_stream("encrypt_64bit_nonce")

    def test_block_keystream(self):
        for v in VECTORS["block"]:
            with self.subTest(v["name"]):
                c = Cipher(bytes.fromhex(v["key"]), bytes.fromhex(v["nonce"]))
                self.assertEqual(c.seek(v["counter"]), OK)
                status, out = c.apply(bytes(64))
                c.close()
                self.assertEqual(out.hex(), v["keystream"])

    def test_hchacha20(self):
        for v in VECTORS["hchacha20"]:
            with self.subTest(v["name"]):
                subkey = ctypes.create_string_buffer(32)
                status = LIB.hchacha20(bytes.fromhex(v["key"]), bytes.fromhex(v["input"]), subkey)
                self.assertEqual(status, OK)
                self.assertEqual(subkey.raw.hex(), v["subkey"])

    def test_xchacha20_from_hchacha20_and_the_rfc_form(self):
        for v in VECTORS["xchacha20"]:
            with self.subTest(v["name"]):
                out = xchacha20(bytes.fromhex(v["key"]), bytes.fromhex(v["nonce"]),
                                v["counter"], bytes.fromhex(v["plaintext"]))
                self.assertEqual(out.hex(), v["ciphertext"])


class Statuses(unittest.TestCase):
    key, nonce12 = bytes(range(32)), bytes(12)

    def init(self, key, key_len, nonce, nonce_len, out=True):
        handle = ctypes.c_void_p()
        status = LIB.chacha20_init(ctypes.byref(handle) if out else None, key, key_len, nonce,
                                   nonce_len)
        if status == OK:
            LIB.chacha20_destroy(handle)
        return status

    def test_init_order_and_64bit_lengths(self):
        cases = [
            ((self.key, 32, self.nonce12, 12, False), NULL_ARG),
            ((None, 32, None, 12), NULL_ARG),
            ((None, 32, self.nonce12, 12), KEY_LENGTH),
            ((self.key, 31, self.nonce12, 9), KEY_LENGTH),
            ((self.key, 2**32 + 32, self.nonce12, 12), KEY_LENGTH),
            ((self.key, 32, self.nonce12, 9), NONCE_LENGTH),
            ((self.key, 32, self.nonce12, 2**32 + 8), NONCE_LENGTH),
            ((self.key, 32, bytes(8), 8), OK),
            ((self.key, 32, bytes(16), 16), OK),
        ]
        for call, status in cases:
            with self.subTest(call=call[1:]):
                self.assertEqual(self.init(*call), status)

    def test_encrypt_and_seek_statuses(self):
        c12, c16 = Cipher(self.key, self.nonce12), Cipher(self.key, bytes(16))
        out = ctypes.create_string_buffer(4)
        try:
            self.assertEqual(LIB.chacha20_encrypt(None, b"abcd", out, 4), NULL_ARG)
            self.assertEqual(LIB.chacha20_encrypt(c12.handle, None, out, 4), NULL_ARG)
            self.assertEqual(LIB.chacha20_encrypt(c12.handle, b"abcd", None, 0), NULL_ARG)
            self.assertEqual(LIB.chacha20_encrypt(c16.handle, b"abcd", out, 0), NONCE_LENGTH)
            self.assertEqual(LIB.chacha20_encrypt(c12.handle, b"abcd", out, 0), OK)
            self.assertEqual(LIB.chacha20_seek(None, 0, 0, 0), NULL_ARG)
            self.assertEqual(LIB.chacha20_seek(c16.handle, 0, 0, 64), NONCE_LENGTH)
            self.assertEqual(LIB.chacha20_seek(c12.handle, 0, 0, 63), OK)
            self.assertEqual(LIB.chacha20_seek(c12.handle, 0, 0, 64), POSITION)
            self.assertEqual(LIB.chacha20_seek(c12.handle, 0, 0, 2**32 - 1), POSITION)
            self.assertEqual(LIB.chacha20_seek(c12.handle, 1, 0, 0), POSITION)
            self.assertEqual(LIB.chacha20_seek(c12.handle, 0, 2**32 - 1, 0), EXHAUSTED)
            self.assertEqual(c12.apply(b"x")[0], EXHAUSTED)
            self.assertEqual(LIB.chacha20_destroy(None), NULL_ARG)
            subkey = ctypes.create_string_buffer(32)
            self.assertEqual(LIB.hchacha20(None, bytes(16), subkey), NULL_ARG)
            self.assertEqual(LIB.hchacha20(self.key, None, subkey), NULL_ARG)
            self.assertEqual(LIB.hchacha20(self.key, bytes(16), None), NULL_ARG)
        finally:
            c12.close()
            c16.close()

    def test_exhaustion_writes_the_last_usable_block_only(self):
        c = Cipher(self.key, self.nonce12)
        try:
            self.assertEqual(c.seek(2**32 - 2), OK)
            out = ctypes.create_string_buffer(b"\xcc" * 100, 100)
            self.assertEqual(LIB.chacha20_encrypt(c.handle, bytes(100), out, 100), EXHAUSTED)
            self.assertEqual(out.raw[64:], b"\xcc" * 36)
        finally:
            c.close()

    def test_module_initialiser_returns_null(self):
        self.assertIsNone(LIB.PyInit__chacha20())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + unittest_args)
