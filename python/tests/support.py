"""What the package tests share: the vector file, the module call recorder
and small helpers."""
from __future__ import annotations

import contextlib
import ctypes
import gc
import json
import mmap
import os
import tempfile
import unittest
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Type, Union

import chacha20
from chacha20 import _buffers, _ctypes_binding

#: Either cipher class, for tables of cases.
CipherClass = Union[Type[chacha20.ChaCha20], Type[chacha20.XChaCha20]]

_VECTOR_FOLDER = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vectors"
)


def collect() -> None:
    """Runs the collector until what was dropped is finalised (PyPy runs
    ``__del__`` a collection later)."""
    for _ in range(3):
        gc.collect()


def vectors(variable: str = "CHACHA20_VECTORS",
            name: str = "chacha20.json") -> Dict[str, List[Dict[str, Any]]]:
    path = os.environ.get(variable, os.path.join(_VECTOR_FOLDER, name))
    with open(path, encoding="utf-8") as f:
        data: Dict[str, List[Dict[str, Any]]] = json.load(f)
    return data


def aead_vectors() -> Dict[str, List[Dict[str, Any]]]:
    return vectors("CHACHA20_AEAD_VECTORS", "aead.json")


KEY = bytes(range(32))
NONCE8 = bytes(range(100, 108))
NONCE12 = bytes(range(200, 212))
NONCE24 = bytes(range(50, 74))

Calls = Dict[str, List[Tuple[Any, ...]]]


def _holders(library: Any) -> Iterator[Any]:
    """The library object and the context classes it made over its file:
    every place that holds one of the module's functions."""
    yield library
    stack: List[Any] = list(vars(library).values())
    while stack:
        value = stack.pop()
        if isinstance(value, type):
            yield value
        elif isinstance(value, dict):
            stack.extend(value.values())
        elif isinstance(value, tuple):
            stack.extend(value)


def _is_function(value: Any) -> bool:
    return callable(value) and hasattr(value, "argtypes") and hasattr(value, "restype")


def ctypes_binding_only() -> None:
    """Skips the test unless the package's binding is ctypes: what it looks
    into (the package's own buffers, the module functions' results) is the
    ctypes binding's. The extension's wipes and registers are watched
    natively instead (tests/test_extension_secrets.cpp)."""
    if chacha20.backend != "ctypes":
        raise unittest.SkipTest("looks into the ctypes binding; the package's is %s"
                                % chacha20.backend)


class _Unrecorded(Dict[str, List[Tuple[Any, ...]]]):
    """What ``module_calls`` gives where the binding is not ctypes, whose
    calls Python cannot record: it stands for "no call seen" (equal to a
    record of no calls), so that a test that checks refusals and then that
    nothing reached the module runs its checks; a test that reads a call
    out of it is skipped there, at that point."""

    def __eq__(self, other: object) -> bool:
        return isinstance(other, dict) and all(v == [] for v in other.values())

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __getitem__(self, name: str) -> List[Tuple[Any, ...]]:
        ctypes_binding_only()
        raise AssertionError("unreachable")

    def get(self, *args: Any) -> Any:
        return self[args[0]]


@contextlib.contextmanager
def module_calls(*names: str,
                 stand_ins: Optional[Dict[str, Callable[..., int]]] = None) -> Iterator[Calls]:
    """Records the arguments of every call of the named module functions
    of the default modules (both ways each is bound: keeping the GIL and
    releasing it), in a dictionary by name; a function in ``stand_ins`` is
    called in the module function's stead, as ``stand_in(real, *args)``.
    The record keeps what was passed alive, so that it can be read after
    the call (``memory``). Under another binding: ``_Unrecorded``."""
    if chacha20.backend != "ctypes":
        if stand_ins:  # statuses the module would not give: ctypes alone can stand in
            ctypes_binding_only()
        yield _Unrecorded()
        return
    calls: Calls = {name: [] for name in names}
    stand_ins = stand_ins or {}
    patched: List[Tuple[Any, str, Any]] = []

    def recording(name: str, real: Any) -> Callable[..., int]:
        def call(*args: Any) -> int:
            calls.setdefault(name, []).append(args)
            stand_in = stand_ins.get(name)  # type: ignore[union-attr]
            return int(real(*args) if stand_in is None else stand_in(real, *args))

        call.__name__ = name
        return call

    wanted = set(names) | set(stand_ins)
    for library in (_ctypes_binding.cipher(None), _ctypes_binding.aead(None)):
        for holder in _holders(library):
            for attribute, value in list(vars(holder).items()):
                if _is_function(value) and value.__name__ in wanted:
                    patched.append((holder, attribute, value))
                    wrapper: Any = recording(value.__name__, value)
                    if isinstance(holder, type):  # a class attribute, not a method
                        wrapper = staticmethod(wrapper)
                    setattr(holder, attribute, wrapper)
    missing = wanted - {value.__name__ for _, _, value in patched}
    assert not missing, "no such module functions: %s" % sorted(missing)
    try:
        yield calls
    finally:
        for holder, attribute, value in reversed(patched):
            setattr(holder, attribute, value)


def memory(argument: Any, length: int) -> bytes:
    """The first ``length`` bytes of what the package passed to the module
    as a pointer: ``bytes``, an address, a ctypes array, or ``byref()`` of
    one byte of a buffer."""
    if isinstance(argument, bytes):
        return argument[:length]
    if isinstance(argument, int):
        return ctypes.string_at(argument, length)
    target = getattr(argument, "_obj", argument)  # byref() keeps what it points into
    return ctypes.string_at(ctypes.addressof(target), length)


def attributes(owner: Any) -> str:
    """Every attribute an object of the package's holds, as text."""
    names = [name for cls in type(owner).__mro__ for name in getattr(cls, "__slots__", ())]
    values = {name: getattr(owner, name, None) for name in names if name != "__weakref__"}
    values.update(getattr(owner, "__dict__", {}))
    return str(values)


@contextlib.contextmanager
def sparse(size: int) -> Iterator[Optional[memoryview]]:
    """A read-only mapping of ``size`` zero bytes of a sparse file, which
    costs no memory until read; None where the system gives none that
    large (a 32-bit one)."""
    with tempfile.TemporaryFile() as f:
        try:
            f.truncate(size)
            mapped = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ)
        except (OSError, OverflowError, ValueError):
            yield None
            return
        with mapped:
            view = memoryview(mapped)
            try:
                yield view
            finally:
                view.release()


def context_of(owner: Any) -> Any:
    """What the binding made for an object of the package's, to look into."""
    return owner._context


def _span(made: Any) -> Tuple[int, int]:
    """Where an object the package made lies: (address, length)."""
    if isinstance(made, bytes):
        pointer: Any = made  # ctypes takes a bytes object as the address of its bytes
        return int(ctypes.cast(pointer, ctypes.c_void_p).value or 0), len(made)
    return ctypes.addressof(made), len(made)


@contextlib.contextmanager
def package_memory() -> Iterator[List[Any]]:
    """Records, and so keeps alive, every buffer the package makes for the
    module while the block runs: results (``bytes`` filled in place, or
    ``Wiped`` arrays) and copies of keys and data (``Wiped`` arrays)."""
    ctypes_binding_only()
    made: List[Any] = []
    # Each maker, and where in what it returns the memory made is.
    makers = {"result": None, "result_at": 0, "_copied": None, "Wiped": None}
    real = {name: getattr(_buffers, name) for name in makers}

    def recording(function: Callable[..., Any], at: Optional[int]) -> Callable[..., Any]:
        def make(*args: Any) -> Any:
            value = function(*args)
            made.append(value if at is None else value[at])
            return value
        return make

    for name, function in real.items():
        setattr(_buffers, name, recording(function, makers[name]))
    try:
        yield made
    finally:
        for name, function in real.items():
            setattr(_buffers, name, function)


def made_by_package(made: List[Any], pointer: Any) -> Any:
    """What the package made (as ``package_memory`` recorded it) that a
    pointer it passed points into, or None: the caller's own memory."""
    if pointer is None:
        return None
    for item in made:
        if pointer is item:
            return item
    if isinstance(pointer, bytes):
        return None
    if not isinstance(pointer, int):
        pointer = ctypes.addressof(getattr(pointer, "_obj", pointer))
    for item in made:
        start, length = _span(item)
        if start <= pointer < start + max(length, 1):
            return item
    return None


def is_package_copy(argument: Any) -> bool:
    """Whether a pointer argument is memory of the package's own (a
    ``Wiped`` array), as copies of the caller's data and keys are."""
    return isinstance(argument, _buffers._Wipes)


@contextlib.contextmanager
def wipes() -> Iterator[Dict[int, bytes]]:
    """Records each wipe of the package's own memory as the address of the
    array and what it held just after: what ``Wiped`` arrays do when they
    are wiped or dropped."""
    ctypes_binding_only()
    seen: Dict[int, bytes] = {}
    real = _buffers._Wipes.wipe

    def recording(self: Any) -> None:
        real(self)
        seen[ctypes.addressof(self)] = bytes(self)

    setattr(_buffers._Wipes, "wipe", recording)
    try:
        yield seen
    finally:
        setattr(_buffers._Wipes, "wipe", real)


@contextlib.contextmanager
def results_by(fill: bool) -> Iterator[None]:
    """Results made the one way or the other for the block (the C API's
    create-then-fill, or a package buffer copied out and wiped)."""
    ctypes_binding_only()
    before = _buffers.FILL
    _buffers.use_fill(fill)
    try:
        yield
    finally:
        _buffers.use_fill(before)


#: The ways of making results this Python has: both on CPython.
RESULT_WAYS = [True, False] if _buffers._HAVE_C_API else [False]
