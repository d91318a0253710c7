"""The exceptions: the class for each status, and that each one survives
pickling (as it must, to come back from a worker process)."""
from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import pickle
import unittest

import chacha20
from chacha20 import errors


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

    def test_a_forgery_is_no_bad_argument(self) -> None:
        # An `except ValueError` for bad arguments must not swallow it.
        self.assertEqual(chacha20.InvalidTag.__mro__[1:],
                         (chacha20.ChaCha20Error, Exception, BaseException, object))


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
