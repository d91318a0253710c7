"""The environment variables that name the module files, spelled as the
documentation spells them: a test that took the names from the package would
follow the package into any misspelling."""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
from typing import Dict, Tuple

import chacha20
from chacha20 import _loader

INSTALLED = bool(os.environ.get("CHACHA20_EXPECT_INSTALLED"))

CIPHER_VARIABLE = "CHACHA20_MODULE"
AEAD_VARIABLE = "CHACHA20POLY1305_MODULE"

# Each module's first use in a fresh process, where the variables are read:
# "loaded", or the message of the ModuleNotFound, one line per module.
_FIRST_USE = """
import chacha20
for make in (lambda: chacha20.ChaCha20(bytes(32), bytes(12)),
             lambda: chacha20.ChaCha20Poly1305(bytes(32))):
    try:
        make().close()
        print("loaded")
    except chacha20.ModuleNotFound as error:
        print(str(error).replace("\\n", " "))
"""


def first_use(variables: Dict[str, str]) -> Tuple[str, str]:
    environment = dict(os.environ)
    # As a program that names no binding does: a module file named by
    # either variable is loaded, through ctypes.
    for name in (CIPHER_VARIABLE, AEAD_VARIABLE, "CHACHA20_BINDING"):
        environment.pop(name, None)
    environment.update(variables)
    lines = subprocess.run([sys.executable, "-c", _FIRST_USE], env=environment, check=True,
                           capture_output=True, text=True).stdout.splitlines()
    cipher, aead = lines
    return cipher, aead


@unittest.skipUnless(INSTALLED or (_loader.shipped_module()
                                   and _loader.shipped_module("_chacha20poly1305")),
                     "no module files in the package")
class VariableNames(unittest.TestCase):
    def test_the_documented_names(self) -> None:
        self.assertEqual(chacha20.ENVIRONMENT_VARIABLE, CIPHER_VARIABLE)
        self.assertEqual(chacha20.AEAD_ENVIRONMENT_VARIABLE, AEAD_VARIABLE)

    def test_each_module_reads_its_own_variable_and_not_the_other(self) -> None:
        missing = os.path.join(tempfile.gettempdir(), "no-such-folder", "module.so")
        cipher, aead = first_use({AEAD_VARIABLE: missing})
        self.assertEqual(cipher, "loaded")
        self.assertIn("%s=%s" % (AEAD_VARIABLE, missing), aead)
        cipher, aead = first_use({CIPHER_VARIABLE: missing})
        self.assertIn("%s=%s" % (CIPHER_VARIABLE, missing), cipher)
        self.assertEqual(aead, "loaded")


if __name__ == "__main__":
    unittest.main()
