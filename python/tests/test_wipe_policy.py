"""The wipe policy: every copy of a key or of data that the package makes,
and every result it does not return, is zero once the package is done
with it. The module call recorder says what each module function was
given; the package memory recorder keeps what the package made alive, so
that it can be read after the call. What an object keeps until it goes
(the AEAD's key, the stream's state) is followed by address instead.

Each case runs both ways of making results (create-then-fill, and a
package buffer copied out), as the tests may choose on CPython."""
from __future__ import annotations

import ctypes
import unittest
from typing import Any, Callable, Dict, List, Tuple

import chacha20
from chacha20 import _buffers
from chacha20.secretstream import OVERHEAD, SecretStreamDecryptor, SecretStreamEncryptor

from support import (KEY, NONCE12, NONCE24, RESULT_WAYS, collect, is_package_copy,
                     made_by_package, memory, module_calls, package_memory, results_by, wipes)

PLAIN = bytes(range(1, 201))
N = len(PLAIN)
STREAM = "secretstream_xchacha20poly1305_"


def read_only(data: bytes) -> memoryview:
    """What ctypes has no address of: the package must copy it."""
    return memoryview(data)


def strided(data: bytes) -> memoryview:
    """Every second byte of a buffer twice as long: copied to be passed."""
    buffer = bytearray(2 * len(data))
    buffer[::2] = data
    return memoryview(buffer)[::2]


class Keys(unittest.TestCase):
    """A read-only key, for each of the calls that take one: the module is
    given a copy of the package's, zero after the call or, where the object
    keeps it, once the object is closed or dropped."""

    def test_every_call_that_takes_a_key(self) -> None:
        header = SecretStreamEncryptor(KEY).header
        # (name, make, function given the key, index of the key among its
        # arguments, whether the object keeps the copy it was given)
        cases: List[Tuple[str, Callable[[Any], Any], str, int, bool]] = [
            ("ChaCha20", lambda k: chacha20.ChaCha20(k, NONCE12), "chacha20_init", 1, False),
            ("XChaCha20", lambda k: chacha20.XChaCha20(k, NONCE24), "hchacha20", 0, False),
            ("hchacha20", lambda k: chacha20.hchacha20(k, bytes(16)), "hchacha20", 0, False),
            ("SecretStreamEncryptor", lambda k: SecretStreamEncryptor(k),
             STREAM + "init_push", 1, False),
            ("SecretStreamDecryptor", lambda k: SecretStreamDecryptor(k, header),
             STREAM + "init_pull", 1, False),
            ("ChaCha20Poly1305", lambda k: sealing(chacha20.ChaCha20Poly1305(k)),
             "chacha20poly1305_seal", 0, True),
            ("XChaCha20Poly1305", lambda k: sealing(chacha20.XChaCha20Poly1305(k)),
             "xchacha20poly1305_seal", 0, True),
        ]

        def sealing(box: Any) -> Any:
            box.encrypt(bytes(box.NONCE_SIZE), b"x")
            return box

        for fill in RESULT_WAYS:
            keys: List[Any] = [read_only(KEY)] + ([] if fill else [KEY])  # bytes too, portably
            for name, make, function, index, kept in cases:
                for key in keys:
                    with self.subTest(name, fill=fill, key=type(key).__name__), \
                            results_by(fill), wipes() as seen:
                        with package_memory() as made, module_calls(function) as calls:
                            made_object = make(key)
                        (given,) = [args[index] for args in calls[function]]
                        self.assertTrue(is_package_copy(given) or made_by_package(made, given),
                                        "the key was passed as it is")
                        if not kept:
                            self.assertEqual(memory(given, 32), bytes(32), "a key copy is left")
                            continue
                        address = ctypes.addressof(given)
                        self.assertEqual(memory(given, 32), KEY, "the kept copy is not the key")
                        del given, calls, made, made_object  # the object goes with them
                        collect()
                        self.assertEqual(seen.get(address), bytes(32), "the kept copy is left")

    def test_the_xchacha20_subkey_after_each_way_out(self) -> None:
        # Made and closed; made in a with block; the bare function; and a
        # refusal after the derivation (the module out of memory).
        def refused() -> None:
            with self.assertRaises(chacha20.ModuleMemoryError):
                chacha20.XChaCha20(KEY, NONCE24)

        def in_with() -> None:
            with chacha20.XChaCha20(KEY, NONCE24) as cipher:
                cipher.update(b"x")

        uses: List[Tuple[str, Callable[[], object], Dict[str, Callable[..., int]]]] = [
            ("XChaCha20", lambda: chacha20.XChaCha20(KEY, NONCE24).close(), {}),
            ("in a with block", in_with, {}),
            ("hchacha20", lambda: chacha20.hchacha20(KEY, bytes(16)), {}),
            ("refused after the derivation", refused, {"chacha20_init": lambda real, *args: 2}),
        ]
        for fill in RESULT_WAYS:
            for name, use, stand_ins in uses:
                with self.subTest(name, fill=fill), results_by(fill), \
                        module_calls("hchacha20", "chacha20_init", stand_ins=stand_ins) as calls:
                    use()
                    (derived,) = calls["hchacha20"]
                    for buffer in [derived[2]] + [init[1] for init in calls["chacha20_init"]]:
                        self.assertEqual(memory(buffer, 32), bytes(32),
                                         "a buffer that held the subkey was not wiped")


class Streams:
    """An encryptor and a decryptor in step, and the other objects the
    tables below call."""

    def __init__(self) -> None:
        self.box = chacha20.ChaCha20Poly1305(KEY)
        self.extended = chacha20.XChaCha20Poly1305(KEY)
        self.sealed = self.box.encrypt(NONCE12, PLAIN)
        self.writer = SecretStreamEncryptor(KEY)  # whose messages reader pulls
        self.reader = SecretStreamDecryptor(KEY, self.writer.header)
        self.pusher = SecretStreamEncryptor(KEY)  # whose messages no one pulls

    def data_calls(self) -> List[Tuple[str, Callable[[Callable[[bytes], Any]], object], str, int,
                                       int]]:
        """(name, a call given how to make its data, the module function it
        reaches, the index of the data among its arguments, its length)."""
        box, extended, sealed = self.box, self.extended, self.sealed
        writer, reader, pusher = self.writer, self.reader, self.pusher

        def new() -> chacha20.ChaCha20:
            return chacha20.ChaCha20(KEY, NONCE12)

        return [
            ("update", lambda make: new().update(make(PLAIN)), "chacha20_encrypt", 1, N),
            ("update_into", lambda make: new().update_into(make(PLAIN), bytearray(N)),
             "chacha20_encrypt", 1, N),
            ("encrypt", lambda make: box.encrypt(NONCE12, make(PLAIN)), "chacha20poly1305_seal",
             4, N),
            ("encrypt_into", lambda make: box.encrypt_into(NONCE12, make(PLAIN), bytearray(N + 16)),
             "chacha20poly1305_seal", 4, N),
            ("encrypt_detached", lambda make: box.encrypt_detached(NONCE12, make(PLAIN)),
             "chacha20poly1305_seal", 4, N),
            ("seal", lambda make: extended.seal(make(PLAIN)), "xchacha20poly1305_seal", 4, N),
            ("push", lambda make: pusher.push(make(PLAIN)), STREAM + "push", 2, N),
            ("push_into", lambda make: pusher.push_into(make(PLAIN), bytearray(N + OVERHEAD)),
             STREAM + "push", 2, N),
            # What is opened is ciphertext; its copies are wiped all the same.
            ("decrypt", lambda make: box.decrypt(NONCE12, make(sealed)), "chacha20poly1305_open",
             4, N),
            ("decrypt_into", lambda make: box.decrypt_into(NONCE12, make(sealed), bytearray(N)),
             "chacha20poly1305_open", 4, N),
            ("decrypt_detached",
             lambda make: box.decrypt_detached(NONCE12, make(sealed[:N]), sealed[N:]),
             "chacha20poly1305_open", 4, N),
            ("open", lambda make: extended.open(make(extended.seal(PLAIN))),
             "xchacha20poly1305_open", 4, N),
            ("pull", lambda make: reader.pull(make(writer.push(PLAIN))), STREAM + "pull", 3,
             N + OVERHEAD),
            ("pull_into", lambda make: reader.pull_into(make(writer.push(PLAIN)), bytearray(N)),
             STREAM + "pull", 3, N + OVERHEAD),
        ]


class Data(unittest.TestCase):
    def test_copies_of_data_are_zero_after_every_call(self) -> None:
        # Read-only and non-contiguous data, and bytes where they cannot be
        # passed in place: the module reads a copy, zero after the call.
        for fill in RESULT_WAYS:
            with results_by(fill):
                makers: List[Callable[[bytes], Any]] = [read_only, strided]
                if not fill:
                    makers.append(bytes)
                for name, call, function, index, length in Streams().data_calls():
                    for make in makers:
                        with self.subTest(name, fill=fill, data=make.__name__), \
                                package_memory() as made, module_calls(function) as seen:
                            call(make)
                            args = seen[function][-1]
                            copy = made_by_package(made, args[index])
                            self.assertIsNotNone(copy, "the data was passed as it is")
                            self.assertEqual(bytes(copy)[:length], bytes(length),
                                             "a copy kept the data")

    def test_the_callers_buffers_are_passed_in_place_and_left_as_they_were(self) -> None:
        for fill in RESULT_WAYS:
            plain = bytearray(PLAIN)
            with self.subTest(fill=fill), results_by(fill), package_memory() as made, \
                    module_calls("chacha20_encrypt", "chacha20poly1305_seal") as seen:
                chacha20.ChaCha20(KEY, NONCE12).update(plain)
                chacha20.ChaCha20Poly1305(KEY).encrypt(NONCE12, plain)
                given = [seen["chacha20_encrypt"][0][1], seen["chacha20poly1305_seal"][0][4]]
                self.assertEqual([made_by_package(made, g) for g in given], [None, None])
                self.assertEqual(plain, PLAIN)
                if fill:  # and bytes too, where the C API is there to fill results
                    chacha20.ChaCha20(KEY, NONCE12).update(PLAIN)
                    self.assertIs(seen["chacha20_encrypt"][-1][1], PLAIN)

    def test_an_overlapping_input_is_copied_first_and_the_copy_zeroed(self) -> None:
        # Input and output that overlap other than exactly (and, for the
        # secretstream, at all).
        for fill in RESULT_WAYS:
            with results_by(fill):
                streams = Streams()
                message = streams.writer.push(PLAIN)
                buffer = bytearray(300)

                def holding(start: int, data: bytes) -> memoryview:
                    buffer[start:start + len(data)] = data
                    return memoryview(buffer)

                cases: List[Tuple[str, Callable[[], object], str, int]] = [
                    ("update_into", lambda: chacha20.ChaCha20(KEY, NONCE12).update_into(
                        holding(8, PLAIN)[8:208], memoryview(buffer)[:200]), "chacha20_encrypt", 1),
                    ("encrypt_into", lambda: streams.box.encrypt_into(
                        NONCE12, holding(8, PLAIN)[8:208], memoryview(buffer)[:216]),
                     "chacha20poly1305_seal", 4),
                    ("push_into in place", lambda: streams.pusher.push_into(
                        holding(0, PLAIN)[:200], memoryview(buffer)[:217]), STREAM + "push", 2),
                    ("pull_into", lambda: streams.reader.pull_into(
                        holding(1, message)[1:218], memoryview(buffer)[:200]), STREAM + "pull", 3),
                ]
                for name, call, function, index in cases:
                    with self.subTest(name, fill=fill), package_memory() as made, \
                            module_calls(function) as seen:
                        call()
                        copy = made_by_package(made, seen[function][0][index])
                        self.assertIsNotNone(copy, "not copied apart")
                        self.assertEqual(bytes(copy), bytes(len(copy)))

    def test_copies_of_every_length_are_zeroed(self) -> None:
        # Short copies take another way to zero than long ones.
        c = chacha20.ChaCha20(KEY, NONCE12)
        for length in range(1, 130):
            data = bytes(range(1, 256))[:length]
            with self.subTest(length=length), module_calls("chacha20_encrypt") as seen:
                c.update(read_only(data))
                self.assertEqual(memory(seen["chacha20_encrypt"][0][1], length), bytes(length))

    def test_the_public_wipe_zeroes_every_kind_and_length(self) -> None:
        kinds: List[Callable[[bytes], Any]] = [
            bytearray, lambda b: memoryview(bytearray(b)),
            lambda b: (ctypes.c_uint8 * len(b)).from_buffer_copy(b)]
        for length in list(range(0, 130)) + [4096, 1 << 20]:
            for kind in kinds:
                buffer = kind(b"\x5a" * length)
                with self.subTest(length=length, kind=type(buffer).__name__):
                    _buffers.wipe(buffer)
                    self.assertEqual(bytes(buffer), bytes(length))
        with self.assertRaises(TypeError):
            _buffers.wipe(bytes(8))  # type: ignore[arg-type]


class Results(unittest.TestCase):
    def test_a_result_not_returned_is_zeroed(self) -> None:
        # The module writes a result, then the call fails: update() meeting
        # the end of the counter (the bytes done go in the exception), and
        # each other call that makes a result, failing through a stand-in
        # that runs the real function and reports a status after it.
        def failing(real: Any, *args: Any) -> int:
            real(*args)
            return 1

        stand_ins = {name: failing for name in ("chacha20poly1305_seal", "chacha20poly1305_open",
                                                "xchacha20poly1305_seal", STREAM + "push",
                                                STREAM + "pull")}
        for fill in RESULT_WAYS:
            with results_by(fill):
                streams = Streams()
                box, sealed, writer = streams.box, streams.sealed, streams.writer
                message = writer.push(PLAIN)
                pusher = streams.pusher
                cases: List[Tuple[str, Callable[[], object]]] = [
                    ("update at the counter's end",
                     lambda: chacha20.ChaCha20(KEY, NONCE12, 2**32 - 3).update(PLAIN)),
                    ("encrypt", lambda: box.encrypt(NONCE12, PLAIN)),
                    ("seal", lambda: streams.extended.seal(PLAIN)),
                    ("encrypt_detached", lambda: box.encrypt_detached(NONCE12, PLAIN)),
                    ("decrypt", lambda: box.decrypt(NONCE12, sealed)),
                    ("decrypt_detached",
                     lambda: box.decrypt_detached(NONCE12, sealed[:N], sealed[N:])),
                    ("push", lambda: pusher.push(PLAIN)),
                    ("pull", lambda: streams.reader.pull(message)),
                ]
                for name, call in cases:
                    with self.subTest(name, fill=fill), package_memory() as made, \
                            module_calls(stand_ins=stand_ins):
                        with self.assertRaises(chacha20.ChaCha20Error):
                            call()
                        self.assertTrue(made, "no result was made")
                        for item in made:
                            self.assertEqual(bytes(item), bytes(len(item)),
                                             "a result not returned kept its bytes")

    def test_a_package_buffer_is_zero_after_it_is_copied_out(self) -> None:
        # The portable way: every result goes through a buffer of the
        # package's, zero once the bytes returned are made from it.
        streams = Streams()
        with results_by(False):
            calls: List[Tuple[str, Callable[[], object]]] = [
                ("update", lambda: chacha20.ChaCha20(KEY, NONCE12).update(PLAIN)),
                ("encrypt", lambda: streams.box.encrypt(NONCE12, PLAIN)),
                ("encrypt_detached", lambda: streams.box.encrypt_detached(NONCE12, PLAIN)),
                ("seal", lambda: streams.extended.seal(PLAIN)),
                ("decrypt", lambda: streams.box.decrypt(NONCE12, streams.sealed)),
                ("push", lambda: streams.pusher.push(PLAIN)),
            ]
            for name, call in calls:
                with self.subTest(name), package_memory() as made:
                    returned = call()
                    self.assertTrue(made)
                    for item in made:
                        self.assertNotEqual(bytes(item), returned)
                        self.assertEqual(bytes(item), bytes(len(item)))
            message = streams.writer.push(PLAIN)
            with package_memory() as made:
                self.assertEqual(streams.reader.pull(message), (PLAIN, 0))
                self.assertTrue(made)  # the result, and the message's copy
                for item in made:
                    self.assertEqual(bytes(item), bytes(len(item)))


if __name__ == "__main__":
    unittest.main()
