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
from chacha20 import _ctypes_binding, _loader

from support import KEY, NONCE12, NONCE24


INSTALLED = bool(os.environ.get("CHACHA20_EXPECT_INSTALLED"))


@unittest.skipUnless(INSTALLED or _loader.shipped_module(), "no module file in the package")
class Lookup(unittest.TestCase):
    def setUp(self) -> None:
        shipped = _loader.shipped_module()
        assert shipped is not None, "the installed package has no module file"
        self.shipped = shipped
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.copy = os.path.join(self.folder, os.path.basename(shipped))
        shutil.copyfile(shipped, self.copy)
        self.missing = os.path.join(self.folder, "missing.so")

    def test_argument_then_environment_then_package(self) -> None:
        with mock.patch.dict(os.environ, {chacha20.ENVIRONMENT_VARIABLE: self.copy}):
            self.assertEqual(_loader.find_module(self.shipped), self.shipped)
            self.assertEqual(_loader.find_module(), self.copy)
        with mock.patch.dict(os.environ):
            os.environ.pop(chacha20.ENVIRONMENT_VARIABLE, None)
            self.assertEqual(_loader.find_module(), self.shipped)
            # A relative path is made absolute against the current folder.
            here = os.getcwd()
            os.chdir(self.folder)
            try:
                self.assertEqual(_loader.find_module(os.path.basename(self.copy)), self.copy)
            finally:
                os.chdir(here)

    def test_a_named_file_that_is_missing_is_an_error_that_says_where(self) -> None:
        with self.assertRaises(chacha20.ModuleNotFound) as caught:
            _loader.find_module(self.missing)
        self.assertIn(self.missing, str(caught.exception))
        with mock.patch.dict(os.environ, {chacha20.ENVIRONMENT_VARIABLE: self.missing}), \
                mock.patch.object(_ctypes_binding._CIPHER, "default", None):
            with self.assertRaises(chacha20.ModuleNotFound) as caught:
                _ctypes_binding.cipher(None).chacha20(KEY, NONCE12, 0)
        message = str(caught.exception)
        self.assertIn(chacha20.ENVIRONMENT_VARIABLE, message)
        self.assertIn(self.missing, message)
        with mock.patch.dict(os.environ), mock.patch.object(_loader, "shipped_module",
                                                            return_value=None):
            os.environ.pop(chacha20.ENVIRONMENT_VARIABLE, None)
            with self.assertRaises(chacha20.ModuleNotFound) as caught:
                _loader.find_module()
        self.assertIn("%s not set" % chacha20.ENVIRONMENT_VARIABLE, str(caught.exception))
        self.assertIn(os.path.dirname(self.shipped), str(caught.exception))

    def test_the_environment_variable_chooses_the_default_module(self) -> None:
        environment = dict(os.environ, **{chacha20.ENVIRONMENT_VARIABLE: self.copy})
        where = subprocess.run(
            [sys.executable, "-c", "from chacha20 import _ctypes_binding; print(_ctypes_binding.cipher(None).path)"],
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
        self.assertEqual(_ctypes_binding.cipher(self.copy).path, self.copy)
        loaded = {getattr(m, "__file__", None) for m in list(sys.modules.values())}
        self.assertNotIn(self.copy, loaded)
        self.assertNotIn(self.shipped, loaded)


@unittest.skipUnless(INSTALLED or _loader.shipped_module("_chacha20poly1305"),
                     "no AEAD module file in the package")
class AeadLookup(unittest.TestCase):
    def test_found_like_the_cipher_module_by_a_variable_of_its_own(self) -> None:
        shipped = _loader.shipped_module("_chacha20poly1305")
        assert shipped is not None, "the installed package has no AEAD module file"
        self.assertEqual(os.path.basename(os.path.dirname(shipped)), "native-libs")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        copy = os.path.join(folder, os.path.basename(shipped))
        shutil.copyfile(shipped, copy)
        variable = chacha20.AEAD_ENVIRONMENT_VARIABLE
        # As in a new process, where the default is looked up at first use.
        with mock.patch.dict(os.environ, {variable: copy}), \
                mock.patch.object(_ctypes_binding._AEAD, "default", None):
            self.assertEqual(_ctypes_binding._AEAD.find(), copy)
            self.assertEqual(_ctypes_binding._AEAD.find(shipped), shipped)
            self.assertEqual(_ctypes_binding.aead(None).path, copy)
        with mock.patch.dict(os.environ, {chacha20.ENVIRONMENT_VARIABLE: copy}), \
                mock.patch.object(_ctypes_binding._AEAD, "default", None):
            os.environ.pop(variable, None)
            self.assertEqual(_ctypes_binding._AEAD.find(), shipped)
            self.assertEqual(_ctypes_binding.aead(None).path, shipped)
        missing = os.path.join(folder, "missing.so")
        with mock.patch.dict(os.environ, {variable: missing}), \
                mock.patch.object(_ctypes_binding._AEAD, "default", None):
            with self.assertRaises(chacha20.ModuleNotFound) as caught:
                _ctypes_binding.aead(None).xchacha20poly1305(KEY, "XChaCha20Poly1305")
        for said in (variable, missing, "_chacha20poly1305"):
            self.assertIn(said, str(caught.exception))
        with self.assertRaises(chacha20.ModuleNotFound):
            chacha20.ChaCha20Poly1305(KEY, module=missing)
        box = chacha20.ChaCha20Poly1305(KEY, module=copy)
        self.assertEqual(box.encrypt(NONCE12, b"x"), chacha20.ChaCha20Poly1305(KEY).encrypt(
            NONCE12, b"x"))


class Default(unittest.TestCase):
    @unittest.skipUnless(chacha20.backend == "ctypes", "the default binding loads no module file")
    def test_resolved_once_per_process(self) -> None:
        # The lookup (the environment, a listdir and stats) cost more than
        # the rest of making an object; it is done once, not per object.
        # So is that of a module named by its absolute path (here a name of
        # the default's file that no other test uses).
        folder, name = os.path.split(_ctypes_binding.cipher(None).path)
        named = os.path.join(folder, ".", name)
        with mock.patch.object(_loader, "find_module", wraps=_loader.find_module) as find, \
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
        with mock.patch.object(_ctypes_binding._CIPHER, "default", None), \
                mock.patch.dict(os.environ, {chacha20.ENVIRONMENT_VARIABLE: missing}):
            for _ in range(2):
                with self.assertRaises(chacha20.ModuleNotFound) as caught:
                    chacha20.ChaCha20(KEY, NONCE12)
                self.assertIn(missing, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
