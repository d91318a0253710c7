"""The exceptions: the class for each status, and that each one survives
pickling (as it must, to come back from a worker process)."""
from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import pickle
import unittest
from typing import Any, Callable, Dict, List, Tuple

import chacha20
from chacha20 import errors, secretstream
from chacha20.secretstream import OVERHEAD, SecretStreamDecryptor, SecretStreamEncryptor

from support import KEY, NONCE12, module_calls, sparse

STREAM = "secretstream_xchacha20poly1305_"


class Statuses(unittest.TestCase):
    def test_each_status_has_its_class(self) -> None:
        # No call of the package can return status 1 or 2, so only this table
        # pins their classes.
        table = [
            (1, chacha20.NullArgumentError, ValueError),
            (2, chacha20.ModuleMemoryError, MemoryError),
            (6, chacha20.KeyLengthError, ValueError),
            (7, chacha20.NonceLengthError, ValueError),
            (11, chacha20.PositionError, ValueError),
            (12, chacha20.InvalidTag, chacha20.ChaCha20Error),
            (3, chacha20.ChaCha20Error, Exception),  # unknown: the generic class
            (-1, chacha20.ChaCha20Error, Exception),
        ]
        for status, cls, base in table:
            with self.subTest(status):
                error = errors.status_error("chacha20_seek", status)
                self.assertIs(type(error), cls)
                self.assertIsInstance(error, base)
                self.assertEqual(error.status, status)
                self.assertEqual(str(error), "chacha20_seek returned status %d" % status)

    def test_the_hierarchy(self) -> None:
        # What each class derives from, as documented: an `except ValueError`
        # for bad arguments must not swallow a forgery, and a missing module
        # is an ImportError, not a refusal of the module's.
        table = [
            (chacha20.ChaCha20Error, (Exception,)),
            (chacha20.NullArgumentError, (chacha20.ChaCha20Error, ValueError)),
            (chacha20.ModuleMemoryError, (chacha20.ChaCha20Error, MemoryError)),
            (chacha20.KeyLengthError, (chacha20.ChaCha20Error, ValueError)),
            (chacha20.NonceLengthError, (chacha20.ChaCha20Error, ValueError)),
            (chacha20.PositionError, (chacha20.ChaCha20Error, ValueError)),
            (chacha20.CounterExhaustedError, (chacha20.ChaCha20Error, OverflowError)),
            (chacha20.InvalidTag, (chacha20.ChaCha20Error,)),
            (chacha20.ModuleNotFound, (ImportError,)),
        ]
        for cls, bases in table:
            with self.subTest(cls.__name__):
                self.assertEqual(cls.__bases__, bases)
        self.assertEqual(chacha20.InvalidTag.__mro__[1:],
                         (chacha20.ChaCha20Error, Exception, BaseException, object))


class Exhaustion(unittest.TestCase):
    """Every call that meets the end of a counter says how much it did:
    nothing, when the message is longer than its counter allows, refused
    before the module reads it or by the module (status 10, through a
    stand-in). The cipher's counts before its counter's end: test_misuse."""

    def test_nothing_is_done_of_a_message_too_long(self) -> None:
        box = chacha20.ChaCha20Poly1305(KEY)
        writer = SecretStreamEncryptor(KEY)
        reader = SecretStreamDecryptor(KEY, writer.header)
        calls: List[Tuple[str, str, Callable[[Any], object]]] = [
            ("encrypt", "chacha20poly1305_seal", lambda d: box.encrypt(NONCE12, d)),
            ("encrypt_detached", "chacha20poly1305_seal",
             lambda d: box.encrypt_detached(NONCE12, d)),
            ("encrypt_into", "chacha20poly1305_seal",
             lambda d: box.encrypt_into(NONCE12, d, bytearray(len(d) + 16))),
            ("decrypt", "chacha20poly1305_open", lambda d: box.decrypt(NONCE12, d)),
            ("decrypt_into", "chacha20poly1305_open",
             lambda d: box.decrypt_into(NONCE12, d, bytearray(len(d)))),
            ("push", STREAM + "push", lambda d: writer.push(d)),
            ("push_into", STREAM + "push",
             lambda d: writer.push_into(d, bytearray(len(d) + OVERHEAD))),
            ("pull", STREAM + "pull", lambda d: reader.pull(d)),
            ("pull_into", STREAM + "pull", lambda d: reader.pull_into(d, bytearray(len(d)))),
        ]
        stand_ins: Dict[str, Callable[..., int]] = {
            name: lambda real, *args: 10 for name in ("chacha20poly1305_seal",
                                                      "chacha20poly1305_open",
                                                      STREAM + "push", STREAM + "pull")}
        for name, function, call in calls:
            with self.subTest(name, by="the module"), module_calls(stand_ins=stand_ins):
                with self.assertRaises(chacha20.CounterExhaustedError) as caught:
                    call(bytes(100))
                self.assertEqual((caught.exception.status, caught.exception.processed), (10, 0))
                self.assertIn("the message is", str(caught.exception))
        # The secretstream's limit is its own: 2^38 - 128 bytes.
        limit = 64 * (2**32 - 2)
        self.assertEqual(secretstream.MAX_MESSAGE, limit)
        longer: List[Tuple[int, Callable[[Any], object]]] = [
            (limit + 1, writer.push), (limit + OVERHEAD + 1, reader.pull)]
        for size, refused in longer:
            with sparse(size) as view:
                if view is None:
                    self.skipTest("no sparse mapping of %d bytes here" % size)
                with self.subTest(size=size, by="the package"):
                    with self.assertRaises(chacha20.CounterExhaustedError) as caught:
                        refused(view)
                    self.assertEqual((caught.exception.status, caught.exception.processed),
                                     (10, 0))
                    self.assertEqual(str(caught.exception),
                                     "the message is %d bytes; the longest is %d" % (limit + 1,
                                                                                   limit))


class Pickling(unittest.TestCase):
    def test_every_class_comes_back_with_its_attributes(self) -> None:
        cases = [
            chacha20.ChaCha20Error("a message", 3),
            chacha20.NullArgumentError("null", 1),
            chacha20.ModuleMemoryError("no memory", 2),
            chacha20.KeyLengthError("key must be 32 bytes, not 5", 6),
            chacha20.NonceLengthError("nonce", 7),
            chacha20.PositionError("position", 11),
            chacha20.CounterExhaustedError("ran out", 61, b"done bytes"),
            chacha20.CounterExhaustedError("ran out", 0),
            chacha20.InvalidTag(),
            chacha20.ModuleNotFound(["no path argument", "CHACHA20_MODULE not set"]),
            chacha20.ModuleNotFound(["no path argument"], "_chacha20poly1305",
                                    "CHACHA20POLY1305_MODULE"),
        ]
        attributes = ("args", "status", "processed", "output", "searched", "module", "variable")
        for error in cases:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                with self.subTest(type(error).__name__, protocol=protocol):
                    back = pickle.loads(pickle.dumps(error, protocol))
                    self.assertIs(type(back), type(error))
                    self.assertEqual(str(back), str(error))
                    for name in attributes:
                        self.assertEqual(getattr(back, name, None), getattr(error, name, None))

    @unittest.skipUnless(hasattr(os, "fork"), "no fork")
    def test_an_error_in_a_worker_process_comes_back(self) -> None:
        # Before, the worker could not send it: the pool broke.
        context = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
            with self.assertRaises(chacha20.KeyLengthError) as caught:
                pool.submit(short_key).result(timeout=60)
            self.assertEqual(caught.exception.status, 6)
            self.assertEqual(pool.submit(len, b"abc").result(timeout=60), 3)

    def test_module_not_found_is_an_import_error_that_says_what_to_do(self) -> None:
        error = chacha20.ModuleNotFound(["no path argument"])
        self.assertIsInstance(error, ImportError)
        for hint in ("no path argument", "wheel", "cmake --workflow --preset release",
                     chacha20.ENVIRONMENT_VARIABLE):
            self.assertIn(hint, str(error))


def short_key() -> None:
    chacha20.ChaCha20(bytes(31), bytes(12))


if __name__ == "__main__":
    unittest.main()
