"""Where the package finds the module file, and how it loads it."""
from __future__ import annotations

import importlib
import os
import pkgutil
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import chacha20
from chacha20 import _native

from support import KEY, NONCE12, NONCE24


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
        with mock.patch.dict(os.environ, {chacha20.ENVIRONMENT_VARIABLE: self.missing}), \
                mock.patch.object(_native, "_default", None):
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

    def test_the_environment_variable_chooses_the_default_module(self) -> None:
        environment = dict(os.environ, **{chacha20.ENVIRONMENT_VARIABLE: self.copy})
        where = subprocess.run(
            [sys.executable, "-c", "from chacha20 import _native; print(_native.default().path)"],
            env=environment, check=True, capture_output=True, text=True).stdout.strip()
        self.assertEqual(where, self.copy)

    def test_no_import_system_takes_the_module_file_for_a_submodule(self) -> None:
        # Tools that import every submodule (pydoc, autosummary, doctest
        # collection) walk the package like this.
        names = [m.name for m in pkgutil.walk_packages(chacha20.__path__, "chacha20.")]
        self.assertIn("chacha20.cipher", names)
        for name in names:
            with self.subTest(name):
                self.assertNotIn("_chacha20", name)
                importlib.import_module(name)
        # CPython 3.8 takes a file named for it as a submodule, later ones
        # do not: so whatever runs this, no module file is in a folder that
        # is a package.
        for folder, _, files in os.walk(os.path.dirname(chacha20.__file__)):
            if "__init__.py" in files:
                self.assertEqual([f for f in files if f.startswith("_chacha20.")], [], folder)
        self.assertEqual(os.path.basename(os.path.dirname(self.shipped)), "native-libs")

    def test_a_module_given_by_path_is_loaded_not_imported(self) -> None:
        with chacha20.ChaCha20(KEY, NONCE12, module=self.copy) as c:
            first = c.update(bytes(64))
        with chacha20.ChaCha20(KEY, NONCE12) as c:
            self.assertEqual(c.update(bytes(64)), first)
        self.assertEqual(_native.load(self.copy).path, self.copy)
        loaded = {getattr(m, "__file__", None) for m in list(sys.modules.values())}
        self.assertNotIn(self.copy, loaded)
        self.assertNotIn(self.shipped, loaded)


class Default(unittest.TestCase):
    def test_resolved_once_per_process(self) -> None:
        # The lookup (the environment, a listdir and stats) cost more than
        # the rest of making an object; it is done once, not per object.
        # So is that of a module named by its absolute path (here a name of
        # the default's file that no other test uses).
        folder, name = os.path.split(_native.default().path)
        named = os.path.join(folder, ".", name)
        with mock.patch.object(_native, "find_module", wraps=_native.find_module) as find, \
                mock.patch.object(os, "listdir", wraps=os.listdir) as listdir:
            for _ in range(3):
                chacha20.ChaCha20(KEY, NONCE12).close()
                chacha20.XChaCha20(KEY, NONCE24).close()
                chacha20.hchacha20(KEY, bytes(16))
                chacha20.ChaCha20(KEY, NONCE12, module=named).close()
            self.assertEqual((find.call_count, listdir.call_count), (1, 0))
        # A process's first use (the saved library forgotten, as in a new
        # process) reads the variable; a failed lookup is tried again.
        missing = os.path.join(tempfile.gettempdir(), "no-such-folder", "_chacha20.so")
        with mock.patch.object(_native, "_default", None), \
                mock.patch.dict(os.environ, {chacha20.ENVIRONMENT_VARIABLE: missing}):
            for _ in range(2):
                with self.assertRaises(chacha20.ModuleNotFound) as caught:
                    chacha20.ChaCha20(KEY, NONCE12)
                self.assertIn(missing, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
