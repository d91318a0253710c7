"""The foreign layer of the AEAD: the _chacha20poly1305 module file, found
and loaded like the _chacha20 one, and the prototypes of its functions.
"""
from __future__ import annotations

import ctypes
from typing import Optional

from . import _native

#: Names an AEAD module file to load when no path is given to the package.
ENVIRONMENT_VARIABLE = "CHACHA20POLY1305_MODULE"

STEM = "_chacha20poly1305"

_in = ctypes.c_void_p  # const uint8_t *: bytes, addresses and byref()
_out = ctypes.POINTER(ctypes.c_uint8)  # uint8_t *: never a Python bytes object
_size = ctypes.c_size_t

# key, nonce, aad, aad_len, in, out, len, tag; seal writes the tag.
_SEAL = ([_in, _in, _in, _size, _in, _out, _size, _out], ctypes.c_int)
_OPEN = ([_in, _in, _in, _size, _in, _out, _size, _in], ctypes.c_int)
PROTOTYPES = {
    "chacha20poly1305_seal": _SEAL,
    "chacha20poly1305_open": _OPEN,
    "xchacha20poly1305_seal": _SEAL,
    "xchacha20poly1305_open": _OPEN,
}
# The secretstream's: the state record is the caller's bytes.
_STREAM = "secretstream_xchacha20poly1305_"
PROTOTYPES.update({
    _STREAM + "init_push": ([_out, _in, _in], ctypes.c_int),  # state, key, header
    _STREAM + "init_pull": ([_out, _in, _in], ctypes.c_int),
    # state, out, in, len, ad, ad_len, tag
    _STREAM + "push": ([_out, _out, _in, _size, _in, _size, ctypes.c_uint8], ctypes.c_int),
    # state, out, tag, in, in_len, ad, ad_len
    _STREAM + "pull": ([_out, _out, _out, _in, _size, _in, _size], ctypes.c_int),
    _STREAM + "rekey": ([_out], ctypes.c_int),
    _STREAM + "wipe": ([_out], ctypes.c_int),
})


class AeadLibrary:
    """One loaded AEAD module file with its functions bound."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._cdll = _native.bind(path, PROTOTYPES)
        self.chacha20poly1305_seal = self._cdll.chacha20poly1305_seal
        self.chacha20poly1305_open = self._cdll.chacha20poly1305_open
        self.xchacha20poly1305_seal = self._cdll.xchacha20poly1305_seal
        self.xchacha20poly1305_open = self._cdll.xchacha20poly1305_open
        self.stream_init_push = getattr(self._cdll, _STREAM + "init_push")
        self.stream_init_pull = getattr(self._cdll, _STREAM + "init_pull")
        self.stream_push = getattr(self._cdll, _STREAM + "push")
        self.stream_pull = getattr(self._cdll, _STREAM + "pull")
        self.stream_rekey = getattr(self._cdll, _STREAM + "rekey")


def shipped() -> Optional[str]:
    """The AEAD module file shipped in the package, if there is one."""
    return _native.shipped_module(STEM)


def find_module(path: Optional[str] = None) -> str:
    """The AEAD module file to load: ``path``, else the file the environment
    variable names, else the one shipped in the package."""
    return _native.find_module(path, stem=STEM, variable=ENVIRONMENT_VARIABLE)


def load(path: Optional[str] = None) -> AeadLibrary:
    """The library for ``path`` (or the default AEAD module), loaded once per file."""
    return _native.load_file(find_module(path), AeadLibrary)


# The default AEAD module, resolved and loaded at its first use.
_default: Optional[AeadLibrary] = None


def default() -> AeadLibrary:
    """The library of the default AEAD module: the one the environment
    variable names, else the one shipped in the package. Resolved and loaded
    once per process, at its first use (a failed lookup is tried again)."""
    global _default
    library = _default
    if library is None:
        library = _default = load()
    return library
