"""Finding the module files and loading each once.

The files are named like CPython extension modules but are none: their
``PyInit_`` functions return NULL. They ship in ``native-libs/``, a folder
whose name is no Python identifier and which has no ``__init__.py``, so
that no import system or ``pkgutil`` walk takes one for a submodule; each
is loaded with ``ctypes.CDLL`` by full path and never imported.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Any, Callable, Dict, Generic, Optional, TypeVar

from . import _fork
from .errors import ModuleNotFound

__all__ = ["AEAD_ENVIRONMENT_VARIABLE", "ENVIRONMENT_VARIABLE", "NATIVE_FOLDER", "Modules",
           "bind", "find_module", "shipped_module"]

#: Names a module file to load when no path is given to the package.
ENVIRONMENT_VARIABLE = "CHACHA20_MODULE"
#: Names an AEAD module file to load when no path is given to the package.
AEAD_ENVIRONMENT_VARIABLE = "CHACHA20POLY1305_MODULE"
#: The folder of the package that holds the module files.
NATIVE_FOLDER = "native-libs"

_SUFFIX = ".pyd" if sys.platform == "win32" else ".so"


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


def bind(path: str, prototypes: Dict[str, Any], kind: Any = ctypes.CDLL) -> Any:
    """The module file at ``path``, loaded as ``kind`` (``ctypes.CDLL``,
    whose calls release the GIL, or ``ctypes.PyDLL``, whose calls keep it),
    with the exact prototypes of its functions (name: (argtypes, restype))
    set."""
    library = kind(path)
    for name, (argtypes, restype) in prototypes.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = restype
    return library


_Library = TypeVar("_Library")

_loading = threading.Lock()


def _renew_lock() -> None:
    global _loading
    _loading = threading.Lock()


_fork.in_child(_renew_lock)


class Modules(Generic[_Library]):
    """The files of one module, each made into a library by ``make`` once:
    the default one (found at its first use) and those named by path."""

    __slots__ = ("stem", "variable", "_make", "default", "_given", "_loaded")

    def __init__(self, stem: str, variable: str, make: Callable[[str], _Library]) -> None:
        self.stem = stem
        self.variable = variable
        self._make = make
        # The lookup (the environment, a listdir and stats) would cost more
        # than the rest of making an object: the default is resolved once
        # per process, and so is a file named by an absolute path (a
        # relative one depends on the current folder).
        self.default: Optional[_Library] = None
        self._given: Dict[str, _Library] = {}
        self._loaded: Dict[str, _Library] = {}  # by absolute path

    def find(self, path: Optional[str] = None) -> str:
        """The file to load for ``path`` (or the default)."""
        return find_module(path, stem=self.stem, variable=self.variable)

    def load(self, path: Optional[str] = None) -> _Library:
        """The library for ``path``, or the default one (a failed lookup of
        which is tried again at the next use)."""
        if path is None:
            library = self.default
            if library is None:
                library = self.default = self._file(self.find())
            return library
        library = self._given.get(path)
        if library is None:
            library = self._file(self.find(path))
            if os.path.isabs(path):
                self._given[path] = library
        return library

    def _file(self, found: str) -> _Library:
        with _loading:
            library = self._loaded.get(found)
            if library is None:
                library = self._loaded[found] = self._make(found)
            return library
