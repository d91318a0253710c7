"""The foreign layer of the AEAD: finding and loading the _chacha20poly1305
module file and the prototypes of its four functions.

Like the _chacha20 module, the file is named like a CPython extension module
but is loaded with ``ctypes.CDLL`` by full path and never imported.
"""
from __future__ import annotations

import ctypes
import os
import threading
from typing import Dict, Optional

from . import _native
from .errors import ModuleNotFound

#: Names an AEAD module file to load when no path is given to the package.
ENVIRONMENT_VARIABLE = "CHACHA20POLY1305_MODULE"

_STEM = "_chacha20poly1305."

_in = ctypes.c_void_p  # const uint8_t *: bytes, addresses and byref()
_out = ctypes.POINTER(ctypes.c_uint8)  # uint8_t *: never a Python bytes object
_size = ctypes.c_size_t

# key, nonce, aad, aad_len, in, out, len, tag; the tag is written by seal.
_SEAL = ([_in, _in, _in, _size, _in, _out, _size, _out], ctypes.c_int)
_OPEN = ([_in, _in, _in, _size, _in, _out, _size, _in], ctypes.c_int)
PROTOTYPES = {
    "chacha20poly1305_seal": _SEAL,
    "chacha20poly1305_open": _OPEN,
    "xchacha20poly1305_seal": _SEAL,
    "xchacha20poly1305_open": _OPEN,
}


class AeadLibrary:
    """One loaded AEAD module file with its four functions bound."""

    def __init__(self, path: str) -> None:
        self.path = path
        # CDLL, not PyDLL: the GIL is released for the length of each call.
        self._cdll = ctypes.CDLL(path)
        for name, (argtypes, restype) in PROTOTYPES.items():
            function = getattr(self._cdll, name)
            function.argtypes = argtypes
            function.restype = restype
        self.chacha20poly1305_seal = self._cdll.chacha20poly1305_seal
        self.chacha20poly1305_open = self._cdll.chacha20poly1305_open
        self.xchacha20poly1305_seal = self._cdll.xchacha20poly1305_seal
        self.xchacha20poly1305_open = self._cdll.xchacha20poly1305_open


def shipped_module() -> Optional[str]:
    """The AEAD module file inside this package, if there is one."""
    folder = _native._package_folder()
    for name in sorted(os.listdir(folder)):
        if name.startswith(_STEM) and name.endswith(_native._SUFFIX):
            return os.path.join(folder, name)
    return None


def find_module(path: Optional[str] = None) -> str:
    """The AEAD module file to load, as an absolute path: ``path``, else the
    file the environment variable names, else the one shipped in the package.
    A named file that does not exist is an error, not a reason to look on."""
    searched = []
    if path is not None:
        candidate: Optional[str] = path
        searched.append("path argument: %s" % os.path.abspath(path))
    elif os.environ.get(ENVIRONMENT_VARIABLE):
        candidate = os.environ[ENVIRONMENT_VARIABLE]
        searched += ["no path argument",
                     "%s=%s" % (ENVIRONMENT_VARIABLE, os.path.abspath(candidate))]
    else:
        candidate = shipped_module()
        searched += ["no path argument", "%s not set" % ENVIRONMENT_VARIABLE,
                     "no %s*%s in the package folder %s"
                     % (_STEM, _native._SUFFIX, _native._package_folder())]
    if candidate is not None and os.path.isfile(candidate):
        return os.path.abspath(candidate)
    raise ModuleNotFound(searched, "_chacha20poly1305")


_loaded: Dict[str, AeadLibrary] = {}
_loading = threading.Lock()


def load(path: Optional[str] = None) -> AeadLibrary:
    """The library for ``path`` (or the default AEAD module), loaded once per file."""
    found = find_module(path)
    with _loading:
        library = _loaded.get(found)
        if library is None:
            library = _loaded[found] = AeadLibrary(found)
        return library
