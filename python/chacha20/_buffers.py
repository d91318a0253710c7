"""Bytes-like arguments: the types the package accepts, the checks that name
the argument at fault, and how each kind is passed to the module.

Secrets (keys) are passed in the caller's own memory, so that a caller who
wipes a ``bytearray`` wipes the only copy; only a read-only buffer other
than ``bytes`` is copied, into memory that the caller of ``secret`` wipes.
"""
from __future__ import annotations

import array
import ctypes
import mmap
import platform
from typing import TYPE_CHECKING, Any, Optional, Tuple, Type, Union

from .errors import ChaCha20Error

if TYPE_CHECKING:
    # What a buffer argument may be: checked statically, so that a str key or
    # an int nonce is a type error before the program runs.
    WritableBuffer = Union[
        bytearray, memoryview, "array.array[Any]", mmap.mmap, "ctypes.Array[Any]"
    ]
    Buffer = Union[bytes, WritableBuffer]
else:
    WritableBuffer = Union[bytearray, memoryview, array.array, mmap.mmap, ctypes.Array]
    Buffer = Union[bytes, WritableBuffer]

# The first byte of a writable buffer, without a copy. Where the module wants
# a uint8_t * it is passed by reference, which is the buffer's address. (The
# cheapest such view that ctypes offers.)
first_byte = ctypes.c_uint8.from_buffer
byref = ctypes.byref


def _lengths(lengths: Tuple[int, ...]) -> str:
    return " or ".join(str(n) for n in lengths)


def view(value: object, name: str, what: str = "a bytes-like object") -> memoryview:
    """A memoryview of ``value``, or a ``TypeError`` that names the argument."""
    try:
        return memoryview(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("%s must be %s, not %s" % (name, what, type(value).__name__)) from None


def fixed(
    value: Buffer, name: str, lengths: Tuple[int, ...], error: Type[ChaCha20Error], status: int
) -> bytes:
    """A public argument of one of ``lengths`` bytes (a nonce), as ``bytes``."""
    if type(value) is bytes:
        data = value
    else:
        data = view(value, name, "a bytes-like object of %s bytes" % _lengths(lengths)).tobytes()
    if len(data) not in lengths:
        raise error("%s must be %s bytes, not %d" % (name, _lengths(lengths), len(data)), status)
    return data


def secret(
    value: Buffer, name: str, length: int, error: Type[ChaCha20Error], status: int
) -> Tuple[Any, Optional["ctypes.Array[ctypes.c_uint8]"]]:
    """What to pass to the module for a secret of ``length`` bytes, and the
    copy that was made, if any, which the caller must ``wipe``."""
    if type(value) is bytes:
        if len(value) != length:
            raise error("%s must be %d bytes, not %d" % (name, length, len(value)), status)
        return value, None
    memory = view(value, name, "a bytes-like object of %d bytes" % length)
    if memory.nbytes != length:
        raise error("%s must be %d bytes, not %d" % (name, length, memory.nbytes), status)
    if not memory.c_contiguous:
        raise TypeError("%s must be a contiguous buffer" % name)
    if not memory.readonly:
        return byref(first_byte(memory)), None
    # ctypes has no address for a read-only buffer: a copy the caller wipes.
    copy = (ctypes.c_uint8 * length).from_buffer_copy(memory)
    return copy, copy


_ZEROS = bytes(64)


def wipe(secret: Optional["ctypes.Array[ctypes.c_uint8]"]) -> None:
    """Zeroes a ctypes array of bytes (a copy of a secret, or a subkey)."""
    if secret is None:
        return
    length = len(secret)
    if length <= len(_ZEROS):
        # A third of the cost of a call of memset through ctypes.
        memoryview(secret).cast("B")[:] = _ZEROS[:length]
    else:
        ctypes.memset(secret, 0, length)


def _bytes_offset() -> Optional[int]:
    """Where CPython keeps a bytes object's bytes, from its address (``id``);
    None on another implementation, or if a probe finds them elsewhere."""
    if platform.python_implementation() != "CPython":
        return None
    offset = bytes.__basicsize__ - 1  # ob_sval, the last member, holds byte 0
    probe = bytes(range(1, 9))
    return offset if ctypes.string_at(id(probe) + offset, 8) == probe else None


_OFFSET = _bytes_offset()
_at = ctypes.c_uint8.from_address


def address(data: bytes) -> Optional[int]:
    """The address of the first byte of a ``bytes`` object, or None where it
    cannot be had without a copy."""
    return None if _OFFSET is None else id(data) + _OFFSET


def fresh(size: int) -> Tuple[Any, Any]:
    """A result of ``size`` (> 0) bytes to be, and its first byte for the
    module to write to; ``result_bytes(result)`` is what to return.

    On CPython the result is a new ``bytes`` object that the module fills
    before anyone else sees it, as a C extension fills one it has made: no
    buffer of our own, no copy, nothing left to wipe. (``bytes(n)`` is a new
    object for every n > 0; only b"" and the copies of one byte that other
    calls make are shared.)"""
    if _OFFSET is None:
        buffer = (ctypes.c_uint8 * size)()
        return buffer, buffer
    result = bytes(size)
    return result, _at(id(result) + _OFFSET)


def result_bytes(result: Any) -> bytes:
    """What ``fresh`` made, as bytes; a buffer of our own is wiped."""
    if type(result) is bytes:
        return result
    copy = bytes(result)
    wipe(result)
    return copy


def discard(result: Any) -> None:
    """Zeroes what ``fresh`` made, when it is not to be returned."""
    if type(result) is bytes:
        scrub(result)
    else:
        wipe(result)


def scrub(copy: Any) -> None:
    """Zeroes a ``bytes`` object that the package made (a copy of the
    caller's data, a result) and alone holds. One byte is left: copies of
    one byte are shared objects."""
    if type(copy) is bytes and len(copy) > 1 and _OFFSET is not None:
        ctypes.memset(id(copy) + _OFFSET, 0, len(copy))


def readable(data: Buffer, name: str) -> Tuple[Any, int, Optional[int]]:
    """What to pass as the module's input pointer, the byte count, and the
    address of the data when it is passed in place. A copy (a read-only or
    non-contiguous buffer) comes with None as the address, and the caller
    ``scrub``s it after use."""
    memory = view(data, name)
    if memory.readonly or not memory.c_contiguous:
        # No address of a read-only buffer is to be had from ctypes.
        copy = memory.tobytes()
        return copy, len(copy), None
    if not memory.nbytes:
        return b"", 0, None
    first = first_byte(memory)
    return byref(first), memory.nbytes, ctypes.addressof(first)


def writable(out: WritableBuffer, name: str) -> int:
    """The size in bytes of a writable contiguous buffer, or a ``TypeError``."""
    if type(out) is bytearray:
        return len(out)
    what = "a writable contiguous bytes-like object"
    memory = view(out, name, what)
    if memory.readonly or not memory.c_contiguous:
        raise TypeError("%s must be %s, not %s" % (name, what, _describe(out, memory)))
    return memory.nbytes


def _describe(value: object, memory: memoryview) -> str:
    kind = type(value).__name__
    if memory.readonly:
        return kind if type(value) is bytes else "a read-only " + kind
    return "a non-contiguous " + kind
