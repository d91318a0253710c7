"""The buffer layer: where each argument becomes what a module function is
given, where each result is made, and where what the package copied is
wiped. The ctypes binding passes nothing to the modules but through here.

Arguments in:

- ``bytes`` are passed in place: ctypes passes a bytes object as the
  address of its own bytes, its documented conversion to a pointer
  parameter. Where a call needs a byte further in (the ciphertext after
  ``seal``'s nonce), the address is the one the C API's
  ``PyBytes_AsString`` gives, plus the offset; a tag after the ciphertext
  is passed as a 16-byte copy of its own (it is public), which spares that
  call.
- A writable C-contiguous buffer (``bytearray``, ``memoryview``, ``array``,
  ``mmap``, a ctypes array) is passed in place, through the address of its
  first byte, held by ``ctypes.c_uint8.from_buffer`` for the call.
- Anything else is copied into a ``Wiped`` array of the package's, wiped
  as the call returns. Public fixed-length arguments (nonces, headers,
  tags) and associated data are taken as ``bytes``.

Results out are made before the module fills them, in one of two ways
(``FILL``): as a C extension makes them, ``PyBytes_FromStringAndSize(NULL,
n)`` through ``ctypes.pythonapi``, written once in place and returned,
with no copy and nothing left to wipe; or, where the C API cannot be
reached (PyPy), in a ``Wiped`` array, copied out into the result and
wiped. On CPython the first serves every size: its one extra call costs
about what copying and wiping a 64-byte result does, and the copy grows
with the size (docs/performance.md, "The buffer layer").

On PyPy a ``bytes`` argument has no address of its own: ctypes copies it
into memory of its own for each call, which no one wipes. So there, keys
and data in ``bytes`` are copied into a ``Wiped`` array first, and only
that one copy is made.

The overlap rule: an input may be the output exactly (same first byte)
where the module allows it; an input that overlaps the output otherwise
is copied first, into a ``Wiped`` array.

The wipe policy: every copy of a key or of data (plaintext, or ciphertext
on its way to be opened) that the package makes, and every result that is
not returned, is zeroed before its memory is released: the copies made
here as each call returns, the AEAD's key and the secretstream's state
when the object is closed or dropped, the buffers of ``chacha20.files``
through ``wipe``. What the caller passes is the caller's to wipe.
"""
from __future__ import annotations

import ctypes
import os
from typing import Any, Dict, Optional, Tuple, Type

from ._types import Buffer, WritableBuffer
from .errors import (KEY_LENGTH, NONCE_LENGTH, ChaCha20Error, KeyLengthError,
                     NonceLengthError, too_long)

# Buffer and WritableBuffer are _types' (named here too for the modules that
# took them from here).
__all__ = ["FILL", "Buffer", "Wiped", "WritableBuffer", "wipe"]

_memset = ctypes.memset
_memmove = ctypes.memmove
_string_at = ctypes.string_at
_addressof = ctypes.addressof
_byref = ctypes.byref
# The first byte of a writable buffer, holding the buffer for as long as it
# lives; where the module wants a pointer, byref() of it, or its address.
_first = ctypes.c_uint8.from_buffer
_ZEROS = bytes(64)


def _c_api() -> Tuple[Any, Any]:
    api = ctypes.pythonapi  # CPython only
    new = api.PyBytes_FromStringAndSize
    new.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    new.restype = ctypes.py_object
    address = api.PyBytes_AsString
    address.argtypes = [ctypes.py_object]
    address.restype = ctypes.c_void_p
    return new, address


try:
    _new_bytes, _bytes_address = _c_api()
    _HAVE_C_API = True
except (AttributeError, OSError):
    _HAVE_C_API = False

#: Whether results are filled in place (the C API's create-then-fill) and
#: ``bytes`` arguments passed in place; else the portable way, which every
#: Python has. ``CHACHA20_BUFFERS=copy`` chooses the portable way on CPython
#: too, so that the tests run it there; the tests may also set this.
FILL = _HAVE_C_API and os.environ.get("CHACHA20_BUFFERS") != "copy"


def use_fill(fill: bool) -> None:
    """Chooses how results are made (for the tests, which run both)."""
    global FILL
    if fill and not _HAVE_C_API:
        raise RuntimeError("this Python has no C API to fill results with")
    FILL = fill


class _Wipes:
    """What every ``Wiped`` array type adds to ``ctypes.Array``."""

    __slots__ = ()

    def wipe(self) -> None:
        """Zeroes the array."""
        array: Any = self  # a ctypes array of bytes, as each Wiped type is
        size = len(array)
        if size <= len(_ZEROS):
            memoryview(array).cast("B")[:] = _ZEROS[:size]
        else:
            _memset(array, 0, size)

    def __del__(self) -> None:
        self.wipe()


_wiped_types: Dict[int, Type[Any]] = {}


def Wiped(size: int) -> Any:
    """A new zeroed array of ``size`` bytes of the package's own memory,
    which is zeroed again by ``wipe()`` and when the array is dropped. A
    ctypes array: passed as it is where the module wants a pointer."""
    return _wiped_type(size)()


def _wiped_type(size: int) -> Type[Any]:
    kind = _wiped_types.get(size)
    if kind is None:
        kind = _wiped_types[size] = type(
            "Wiped", (_Wipes, ctypes.Array), {"_type_": ctypes.c_uint8, "_length_": size})
    return kind


def _copied(memory: memoryview, name: str) -> Any:
    """A ``Wiped`` copy of the bytes of ``memory``, in C order."""
    size = memory.nbytes
    if memory.c_contiguous:
        return _wiped_type(size).from_buffer_copy(memory)
    copy = Wiped(size)
    if memory.ndim == 1:
        try:
            memoryview(copy).cast("B").cast(memory.format)[:] = memory
            return copy
        except (TypeError, ValueError, NotImplementedError):
            pass
    # A gathering copy of other shapes would go through bytes no one wipes.
    raise TypeError("%s must be a contiguous or one-dimensional buffer" % name)


def view(value: object, name: str, what: str = "a bytes-like object") -> memoryview:
    """A memoryview of ``value``, or a ``TypeError`` that names the argument."""
    try:
        return memoryview(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("%s must be %s, not %s" % (name, what, type(value).__name__)) from None


def _lengths(lengths: Tuple[int, ...]) -> str:
    return " or ".join(str(n) for n in lengths)


def public(value: Buffer, name: str, lengths: Tuple[int, ...], error: Type[Exception],
           *status: int) -> bytes:
    """A public argument of one of ``lengths`` bytes (a nonce, a header, a
    tag), as ``bytes``; ``error(message, *status)`` for another length."""
    if type(value) is bytes:
        if len(value) in lengths:
            return value
        data = value
    else:
        data = view(value, name, "a bytes-like object of %s bytes" % _lengths(lengths)).tobytes()
    if len(data) not in lengths:
        raise error("%s must be %s bytes, not %d" % (name, _lengths(lengths), len(data)), *status)
    return data


def secret(value: Buffer, name: str, length: int, error: Type[ChaCha20Error],
           status: int) -> Tuple[Any, Any]:
    """What to pass to the module for a secret of ``length`` bytes (a key),
    and the copy made of it, if any, which the caller wipes after the call."""
    if type(value) is bytes:
        if len(value) != length:
            raise error("%s must be %d bytes, not %d" % (name, length, len(value)), status)
        if FILL:
            return value, None
        copy = _copied(memoryview(value), name)
        return copy, copy
    memory = view(value, name, "a bytes-like object of %d bytes" % length)
    if memory.nbytes != length:
        raise error("%s must be %d bytes, not %d" % (name, length, memory.nbytes), status)
    if not memory.c_contiguous:
        raise TypeError("%s must be a contiguous buffer" % name)
    if not memory.readonly:
        return _byref(_first(memory)), None
    # ctypes has no address of a read-only buffer: a copy, wiped.
    copy = _copied(memory, name)
    return copy, copy


def keyed(key: Buffer, nonce: Buffer, lengths: Tuple[int, ...]) -> Tuple[Any, Any, bytes]:
    """``secret`` of a 32-byte ``key`` and ``public`` of a ``nonce`` of one
    of ``lengths`` bytes (``KeyLengthError`` and ``NonceLengthError`` for
    others), in that order, in one call: a one-shot message pays for each
    step of making its object."""
    if (type(key) is bytes and len(key) == 32 and FILL and type(nonce) is bytes
            and len(nonce) in lengths):
        return key, None, nonce
    if isinstance(key, _Wipes):  # the package's own (XChaCha20's subkey), as it is
        return key, None, public(nonce, "nonce", lengths, NonceLengthError, NONCE_LENGTH)
    source, copy = secret(key, "key", 32, KeyLengthError, KEY_LENGTH)
    try:
        return source, copy, public(nonce, "nonce", lengths, NonceLengthError, NONCE_LENGTH)
    except BaseException:
        done(copy)
        raise


def kept_secret(value: Buffer, name: str, length: int, error: Type[ChaCha20Error],
                status: int) -> Any:
    """A ``Wiped`` copy of a secret of ``length`` bytes, for an object to
    keep (the AEAD's key)."""
    if type(value) is bytes and len(value) == length:
        return _wiped_type(length).from_buffer_copy(value)
    memory = view(value, name, "a bytes-like object of %d bytes" % length)
    if memory.nbytes != length:
        raise error("%s must be %d bytes, not %d" % (name, length, memory.nbytes), status)
    if not memory.c_contiguous:
        raise TypeError("%s must be a contiguous buffer" % name)
    return _copied(memory, name)


_NO_LIMIT = 1 << 64


def readable(data: Buffer, name: str,
             longest: int = _NO_LIMIT) -> Tuple[Any, int, Optional[int], Any]:
    """What to pass as the module's input pointer, the byte count, the
    address of the first byte when it is known (a writable buffer or a
    copy, else None), and the copy made, if any, which the caller wipes
    after the call. The first two are all a call at offset 0 needs. Data
    longer than ``longest`` comes back as (None, its length, None, None),
    uncopied, for the caller to refuse."""
    if type(data) is bytes:
        length = len(data)
        if FILL or not length or length > longest:
            return data, length, None, None
        copy = _copied(memoryview(data), name)
        return copy, length, _addressof(copy), copy
    memory = view(data, name)
    length = memory.nbytes
    if not length or length > longest:
        return None, length, None, None
    if memory.readonly or not memory.c_contiguous:
        copy = _copied(memory, name)
        return copy, length, _addressof(copy), copy
    first = _first(memory)
    return _byref(first), length, _addressof(first), None


def nonce_and_data(nonce: Optional[Buffer], lengths: Tuple[int, ...], data: Buffer, name: str,
                   longest: int, extra: int) -> Tuple[Any, Any, int, Optional[int], Any]:
    """``public`` of a nonce of one of ``lengths`` bytes (None: none given)
    and ``readable`` of the data, in one call: data of more than ``longest``
    bytes beyond ``extra`` (a tag, a nonce) is refused before it is copied
    (``CounterExhaustedError``, nothing done)."""
    if type(data) is bytes and FILL and type(nonce) is bytes and len(nonce) in lengths:
        total = len(data)
        if total > longest + extra:
            raise too_long(total - extra, longest)
        return nonce, data, total, None, None
    if nonce is not None:
        nonce = public(nonce, "nonce", lengths, NonceLengthError, NONCE_LENGTH)
    source, total, start, copy = readable(data, name, longest + extra)
    if total > longest + extra:
        raise too_long(total - extra, longest)
    return nonce, source, total, start, copy


def tagged(source: Any, start: Optional[int], skip: int, length: int) -> Tuple[Any, Any]:
    """The module's pointers to the ``length`` bytes of ciphertext from byte
    ``skip`` of an input (as ``readable`` gave it) and to the 16-byte tag
    after them. In ``bytes`` from byte 0 the tag is passed as a copy of its
    own (it is public), which spares a call of the C API for the address."""
    if start is None:
        if not skip:
            return source, source[length:length + 16]
        start = _bytes_address(source)
    return start + skip, start + skip + length


def associated(value: Optional[Buffer]) -> Tuple[Optional[bytes], int]:
    """Associated data, as ``bytes`` (public, and then it cannot overlap
    the output), and its length."""
    if value is None:
        return None, 0
    if type(value) is not bytes:
        value = view(value, "associated_data").tobytes()
    return value, len(value)


def _describe(value: object, memory: memoryview) -> str:
    kind = type(value).__name__
    if memory.readonly:
        return kind if type(value) is bytes else "a read-only " + kind
    return "a non-contiguous " + kind


def room(out: Any, name: str = "out") -> int:
    """The size in bytes of a writable contiguous buffer, or a ``TypeError``."""
    if type(out) is bytearray:
        return len(out)
    what = "a writable contiguous bytes-like object"
    memory = view(out, name, what)
    if memory.readonly or not memory.c_contiguous:
        raise TypeError("%s must be %s, not %s" % (name, what, _describe(out, memory)))
    return memory.nbytes


def output(out: WritableBuffer, needed: int, start: Optional[int] = None, length: int = 0,
           exact: bool = True) -> Tuple[Any, int, Any]:
    """The first byte of ``out``, which must hold ``needed`` bytes, and its
    address (0, NULL, when nothing is to be written); and, when the input of
    ``length`` bytes at ``start`` (as ``readable`` gave them) overlaps those
    bytes otherwise than the module allows (exactly, where ``exact``), a
    ``Wiped`` copy of the input taken first, to pass in its stead."""
    size = len(out) if type(out) is bytearray else room(out)
    if size < needed:
        raise ValueError("out holds %d bytes, %d are needed" % (size, needed))
    if not needed:
        return None, 0, None
    first = _first(out)
    dest = _addressof(first)
    if start is None or not length or (start == dest and exact):
        return first, dest, None
    if start < dest + needed and dest < start + length:
        copy = Wiped(length)
        _memmove(copy, start, length)
        return first, dest, copy
    return first, dest, None


def transform(data: Buffer, out: WritableBuffer) -> Tuple[Any, int, Any, int, Any]:
    """``readable`` of the data and ``output`` of ``out`` for as many bytes,
    in one call (``out`` may be the data itself): what to pass as the input,
    the length, the first byte of ``out`` (None when the length is 0) and
    its address, and the copy made (of a read-only input, or of one that
    overlaps ``out``), which the caller wipes after the call."""
    if out is data:  # in place: one view of the buffer
        length = room(out)
        first, dest, _ = output(out, length)
        return dest, length, first, dest, None
    if type(data) is bytes and FILL:
        source: Any = data
        length = len(data)
        start, copy = None, None
    else:
        source, length, start, copy = readable(data, "data")
    try:
        first, dest, moved = output(out, length, start, length)
    except BaseException:
        done(copy)
        raise
    if moved is not None:
        done(copy)
        source = copy = moved
    return source, length, first, dest, copy


def result(size: int) -> Any:
    """A result of ``size`` (> 0) bytes for the module to fill: a new
    ``bytes`` object, or a ``Wiped`` array that ``returned`` copies out."""
    return _new_bytes(None, size) if FILL else Wiped(size)


def result_at(size: int, head: bytes, skip: int) -> Tuple[Any, int]:
    """``result(size)`` with its first ``skip`` bytes those of ``head``, and
    the address of its first byte, which memmove gives back, for a module
    that writes further in (``seal`` after its nonce, the tag after the
    ciphertext)."""
    made = _new_bytes(None, size) if FILL else Wiped(size)
    return made, _memmove(made, head, skip)


def returned(made: Any) -> bytes:
    """What ``result`` made, as the bytes to return; a ``Wiped`` array is
    copied out and wiped."""
    if type(made) is bytes:
        return made
    # string_at, not bytes(): PyPy's ctypes copies an array into bytes item by
    # item, some thirty times slower at 1 MiB.
    data = _string_at(_addressof(made), len(made))
    made.wipe()
    return data


def discard(made: Any, size: int) -> None:
    """Zeroes what ``result`` made, which is not to be returned."""
    _memset(made, 0, size)


def done(copy: Any) -> None:
    """Wipes a copy that ``secret``, ``readable`` or ``apart`` made, if any."""
    if copy is not None:
        copy.wipe()


def wipe(buffer: WritableBuffer) -> None:
    """Zeroes a writable contiguous buffer in place (``bytearray``,
    ``memoryview``, ``array``, ``mmap``, a ctypes array), whatever its size."""
    size = room(buffer, "buffer")
    if not size:
        return
    if size <= len(_ZEROS):
        memoryview(buffer).cast("B")[:] = _ZEROS[:size]
    else:
        first = _first(buffer)
        _memset(_addressof(first), 0, size)
