"""What a user porting from another package looks for: size constants on
the classes, a repr of every object that never shows its key, docstrings
on the public attributes, and each public module's names: what it exports,
and nothing else that pydoc would show as its own."""
from __future__ import annotations

import importlib
import inspect
import os
import pydoc
import unittest
import warnings
from typing import Any, Dict, List, Tuple

import chacha20

from support import KEY, NONCE24

ERRORS = ["ChaCha20Error", "CounterExhaustedError", "InvalidTag", "KeyLengthError",
          "ModuleMemoryError", "ModuleNotFound", "NonceLengthError", "NullArgumentError",
          "PositionError"]
SECRETSTREAM = ["HEADER_SIZE", "KEY_SIZE", "MAX_MESSAGE", "OVERHEAD", "SecretStreamDecryptor",
                "SecretStreamEncryptor", "TAG_FINAL", "TAG_MESSAGE", "TAG_PUSH", "TAG_REKEY"]
#: Each public module's names, as the documentation gives them.
PUBLIC: Dict[str, List[str]] = {
    "chacha20": ["AEAD_ENVIRONMENT_VARIABLE", "Buffer", "ENVIRONMENT_VARIABLE", "ChaCha20",
                 "ChaCha20Poly1305", "SecretStreamDecryptor", "SecretStreamEncryptor",
                 "WritableBuffer", "XChaCha20", "XChaCha20Poly1305", "backend",
                 "hchacha20"] + ERRORS,
    "chacha20.cipher": ["ChaCha20", "XChaCha20", "hchacha20"],
    "chacha20.aead": ["ChaCha20Poly1305", "KEY_SIZE", "MAX_MESSAGE", "TAG_SIZE",
                      "XChaCha20Poly1305"],
    "chacha20.secretstream": SECRETSTREAM,
    "chacha20.errors": ERRORS,
}


class SizeConstants(unittest.TestCase):
    def test_each_class_says_its_sizes(self) -> None:
        table: List[Tuple[Any, str, Any]] = [
            (chacha20.ChaCha20Poly1305, "KEY_SIZE", 32),
            (chacha20.ChaCha20Poly1305, "NONCE_SIZE", 12),
            (chacha20.ChaCha20Poly1305, "TAG_SIZE", 16),
            (chacha20.XChaCha20Poly1305, "KEY_SIZE", 32),
            (chacha20.XChaCha20Poly1305, "NONCE_SIZE", 24),
            (chacha20.XChaCha20Poly1305, "TAG_SIZE", 16),
            (chacha20.ChaCha20, "KEY_SIZE", 32),
            (chacha20.ChaCha20, "NONCE_SIZES", (8, 12)),
            (chacha20.XChaCha20, "KEY_SIZE", 32),
            (chacha20.XChaCha20, "NONCE_SIZE", 24),
        ]
        for cls, name, value in table:
            with self.subTest(cls.__name__, name=name):
                self.assertEqual(getattr(cls, name), value)
        # And they are the sizes the objects take.
        for aead in (chacha20.ChaCha20Poly1305, chacha20.XChaCha20Poly1305):
            box = aead(bytes(aead.KEY_SIZE))
            nonce = bytes(aead.NONCE_SIZE)
            self.assertEqual(len(box.encrypt(nonce, b"abc")), 3 + aead.TAG_SIZE)


class Reprs(unittest.TestCase):
    def test_aead_repr_names_the_form_and_never_the_key(self) -> None:
        key = bytes(range(0xA0, 0xC0))
        for cls, size in ((chacha20.ChaCha20Poly1305, 12), (chacha20.XChaCha20Poly1305, 24)):
            box = cls(key)
            text = "<chacha20.%s, %d-byte nonce, %%s>" % (cls.__name__, size)
            self.assertEqual(repr(box), text % "open")
            box.close()
            self.assertEqual(repr(box), text % "closed")
            shown = repr(cls(key)) + str(cls(key))
            for form in (key.hex(), repr(key)[2:-1], str(list(key))[1:-1]):
                self.assertNotIn(form[:8], shown)


class Docstrings(unittest.TestCase):
    def test_every_public_name_has_one(self) -> None:
        missing = []
        for name in chacha20.__all__:
            value = getattr(chacha20, name)
            if not inspect.isclass(value):
                continue
            for attribute, member in vars(value).items():
                if attribute.startswith("_") or not callable(member) and not isinstance(
                        member, property):
                    continue
                if not inspect.getdoc(member):
                    missing.append("%s.%s" % (name, attribute))
        for cls in (chacha20.ChaCha20, chacha20.XChaCha20Poly1305):  # inherited ones
            for attribute in ("closed", "close"):
                if not inspect.getdoc(getattr(cls, attribute)):
                    missing.append("%s.%s" % (cls.__name__, attribute))
        self.assertEqual(missing, [])


class OpenMessages(unittest.TestCase):
    def test_too_short_to_open_names_the_least(self) -> None:
        box = chacha20.XChaCha20Poly1305(KEY)
        sealed = box.seal(b"")
        self.assertEqual(box.open(sealed), b"")
        with self.assertRaises(chacha20.InvalidTag) as caught:
            box.open(sealed[:39])
        self.assertIn("39 bytes", str(caught.exception))
        self.assertIn("shortest message is 40 (the 24-byte nonce and the 16-byte tag)",
                      str(caught.exception))
        with self.assertRaises(chacha20.InvalidTag) as caught:
            box.decrypt(NONCE24, bytes(15))
        self.assertIn("shortest message is 16", str(caught.exception))


if __name__ == "__main__":
    unittest.main()


class ModuleNames(unittest.TestCase):
    def test_each_public_module_exports_its_names_and_pydoc_shows_no_other(self) -> None:
        for name, names in PUBLIC.items():
            module = importlib.import_module(name)
            with self.subTest(name):
                self.assertEqual(sorted(module.__all__), sorted(names))
                for exported in names:
                    self.assertTrue(hasattr(module, exported), exported)
                text = pydoc.render_doc(module, renderer=getattr(pydoc, "plaintext"))
                # What the module imported for its own use (functions,
                # classes, typing's names) is not shown as its own.
                for other in dir(module):
                    value = getattr(module, other)
                    if other.startswith("_") or other in names or inspect.ismodule(value):
                        continue
                    for shown in ("\n    %s(" % other, "\n    %s = " % other,
                                  "\n    class %s(" % other):
                        self.assertNotIn(shown, text, "pydoc shows %s.%s" % (name, other))

    def test_the_loader_function_is_kept_but_no_longer_exported(self) -> None:
        self.assertNotIn("find_module", dir(chacha20))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            find = chacha20.find_module  # the module's __getattr__
        self.assertEqual([w.category for w in caught], [DeprecationWarning])
        self.assertTrue(os.path.isfile(find()))
        with self.assertRaises(AttributeError):
            chacha20.no_such_name
