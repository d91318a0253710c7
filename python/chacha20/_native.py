"""The foreign layer: finding and loading the module file, the prototypes of
its six functions, and turning statuses into exceptions.

The file is named like a CPython extension module but is none: its
``PyInit__chacha20`` returns NULL. It ships in ``native-libs/``, a folder
whose name is no Python identifier and which has no ``__init__.py``, so that
no import system or ``pkgutil`` walk takes it for a submodule; it is loaded
with ``ctypes.CDLL`` by full path and never imported.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Any, Callable, Dict, Optional, TypeVar, cast

from . import _fork
from .errors import ModuleNotFound, status_error

#: Names a module file to load when no path is given to the package.
ENVIRONMENT_VARIABLE = "CHACHA20_MODULE"

_SUFFIX = ".pyd" if sys.platform == "win32" else ".so"

_handle = ctypes.c_void_p
_in = ctypes.c_void_p  # const uint8_t *: takes bytes, addresses and byref()
_out = ctypes.POINTER(ctypes.c_uint8)  # uint8_t *: never a Python bytes object
_size = ctypes.c_size_t
_u32 = ctypes.c_uint32

# The exact ABI: without these, ctypes would pass handles and lengths as C int.
PROTOTYPES = {
    "PyInit__chacha20": ([], ctypes.c_void_p),
    "chacha20_init": ([ctypes.POINTER(_handle), _in, _size, _in, _size], ctypes.c_int),
    "chacha20_destroy": ([_handle], ctypes.c_int),
    "chacha20_encrypt": ([_handle, _in, _out, _size], ctypes.c_int),
    "chacha20_seek": ([_handle, _u32, _u32, _u32], ctypes.c_int),
    "hchacha20": ([_in, _in, _out], ctypes.c_int),
}


def bind(path: str, prototypes: Dict[str, Any]) -> ctypes.CDLL:
    """The module file at ``path``, loaded, with the exact prototypes of its
    functions (name: (argtypes, restype)) set."""
    # CDLL, not PyDLL: the GIL is released for the length of each call.
    cdll = ctypes.CDLL(path)
    for name, (argtypes, restype) in prototypes.items():
        function = getattr(cdll, name)
        function.argtypes = argtypes
        function.restype = restype
    return cdll


class Library:
    """One loaded module file with its six functions bound."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._cdll = bind(path, PROTOTYPES)
        self.chacha20_init = self._cdll.chacha20_init
        self.chacha20_destroy = self._cdll.chacha20_destroy
        self.chacha20_encrypt = self._cdll.chacha20_encrypt
        self.chacha20_seek = self._cdll.chacha20_seek
        self.hchacha20 = self._cdll.hchacha20

    def init(self, key: Any, nonce: bytes) -> int:
        """A new context from a 32-byte key (``bytes`` or the address of a
        buffer) and an 8-, 12- or 16-byte nonce."""
        handle = _handle()
        status = self.chacha20_init(ctypes.byref(handle), key, 32, nonce, len(nonce))
        if status:
            raise status_error("chacha20_init", status)
        assert handle.value is not None
        return handle.value


#: The folder of the package that holds the module files.
NATIVE_FOLDER = "native-libs"


def _native_folder() -> str:
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), NATIVE_FOLDER)


def shipped_module(stem: str = "_chacha20") -> Optional[str]:
    """The module file ``stem``.* shipped in the package, if there is one."""
    folder = _native_folder()
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return None
    for name in names:
        if name.startswith(stem + ".") and name.endswith(_SUFFIX):
            return os.path.join(folder, name)
    return None


def find_module(
    path: Optional[str] = None, *, stem: str = "_chacha20", variable: str = ENVIRONMENT_VARIABLE
) -> str:
    """The module file to load, as an absolute path; ``stem`` and ``variable``
    say which module (``_chacha20poly1305`` and ``CHACHA20POLY1305_MODULE``
    for the AEAD).

    The first of these that is given decides: ``path``, then the file that
    the environment variable names, then the file shipped in the package. A
    named file that does not exist is an error, not a reason to load another.
    """
    if path is not None:
        where = "path argument: %s" % os.path.abspath(path)
        candidate: Optional[str] = path
    elif os.environ.get(variable):
        candidate = os.environ[variable]
        where = "%s=%s" % (variable, os.path.abspath(candidate))
    else:
        candidate = shipped_module(stem)
        where = "no %s.*%s in %s" % (stem, _SUFFIX, _native_folder())
    if candidate is not None and os.path.isfile(candidate):
        return os.path.abspath(candidate)
    searched = [where]
    if path is None:
        searched.insert(0, "no path argument")
        if not os.environ.get(variable):
            searched.insert(1, "%s not set" % variable)
    raise ModuleNotFound(searched, stem, variable)


# Loaded libraries by file, of either module.
_loaded: Dict[str, Any] = {}
_loading = threading.Lock()


def _renew_lock() -> None:
    global _loading
    _loading = threading.Lock()


_fork.in_child(_renew_lock)

# The default module, resolved and loaded at its first use: the lookup (the
# environment, a listdir and stats) would cost more than the rest of making
# an object.
_default: Optional[Library] = None

_Library = TypeVar("_Library")

# Libraries by the absolute path a caller gave as module=, so that naming a
# module costs a lookup once, as the default does. (A relative path depends
# on the current folder, so it is resolved each time.)
_given: Dict[str, Library] = {}


def load_file(found: str, bind: Callable[[str], _Library]) -> _Library:
    """``bind(found)``, the library of the file ``found``, made once per file."""
    with _loading:
        library = _loaded.get(found)
        if library is None:
            library = _loaded[found] = bind(found)
        return cast(_Library, library)


def load(path: Optional[str] = None) -> Library:
    """The library for ``path`` (or the default module), loaded once per file."""
    if path is not None:
        library = _given.get(path)
        if library is not None:
            return library
    library = load_file(find_module(path), Library)
    if path is not None and os.path.isabs(path):
        _given[path] = library
    return library


def default() -> Library:
    """The library for the default module: the one the environment variable
    names, else the one shipped in the package. Resolved and loaded once
    per process, at its first use (a failed lookup is tried again)."""
    global _default
    library = _default
    if library is None:
        library = _default = load()
    return library
