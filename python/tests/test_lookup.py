"""Where the package finds the module file, and how it loads it."""
from __future__ import annotations

import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

import chacha20
from chacha20 import _native

from support import KEY, NONCE12


INSTALLED = bool(os.environ.get("CHACHA20_EXPECT_INSTALLED"))


@unittest.skipUnless(INSTALLED or _native.shipped_module(), "no module file in the package")
class Lookup(unittest.TestCase):
    def setUp(self) -> None:
        shipped = _native.shipped_module()
        assert shipped is not None, "the installed package has no module file"
        self.shipped = shipped
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.copy = os.path.join(self.folder, os.path.basename(shipped))
        shutil.copyfile(shipped, self.copy)
        self.missing = os.path.join(self.folder, "missing.so")

    def test_argument_then_environment_then_package(self) -> None:
        with mock.patch.dict(os.environ, {chacha20.ENVIRONMENT_VARIABLE: self.copy}):
            self.assertEqual(chacha20.find_module(self.shipped), self.shipped)
            self.assertEqual(chacha20.find_module(), self.copy)
        with mock.patch.dict(os.environ):
            os.environ.pop(chacha20.ENVIRONMENT_VARIABLE, None)
            self.assertEqual(chacha20.find_module(), self.shipped)
            # A relative path is made absolute against the current folder.
            here = os.getcwd()
            os.chdir(self.folder)
            try:
                self.assertEqual(chacha20.find_module(os.path.basename(self.copy)), self.copy)
            finally:
                os.chdir(here)

    def test_a_named_file_that_is_missing_is_an_error_that_says_where(self) -> None:
        with self.assertRaises(chacha20.ModuleNotFound) as caught:
            chacha20.find_module(self.missing)
        self.assertIn(self.missing, str(caught.exception))
        with mock.patch.dict(os.environ, {chacha20.ENVIRONMENT_VARIABLE: self.missing}):
            with self.assertRaises(chacha20.ModuleNotFound) as caught:
                chacha20.ChaCha20(KEY, NONCE12)
        message = str(caught.exception)
        self.assertIn(chacha20.ENVIRONMENT_VARIABLE, message)
        self.assertIn(self.missing, message)
        with mock.patch.dict(os.environ), mock.patch.object(_native, "shipped_module",
                                                            return_value=None):
            os.environ.pop(chacha20.ENVIRONMENT_VARIABLE, None)
            with self.assertRaises(chacha20.ModuleNotFound) as caught:
                chacha20.find_module()
        self.assertIn("%s not set" % chacha20.ENVIRONMENT_VARIABLE, str(caught.exception))
        self.assertIn(os.path.dirname(self.shipped), str(caught.exception))

    def test_a_module_given_by_path_is_loaded_not_imported(self) -> None:
        with chacha20.ChaCha20(KEY, NONCE12, module=self.copy) as c:
            first = c.update(bytes(64))
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            self.assertEqual(c.update(bytes(64)), first)
        self.assertEqual(_native.load(self.copy).path, self.copy)
        loaded = {getattr(m, "__file__", None) for m in list(sys.modules.values())}
        self.assertNotIn(self.copy, loaded)
        self.assertNotIn(self.shipped, loaded)


if __name__ == "__main__":
    unittest.main()
