"""Cipher objects over the module's contexts, and HChaCha20."""
from __future__ import annotations

import ctypes
import operator
import threading
import weakref
from typing import Any, Optional, Union

from . import _native
from .errors import (
    CounterExhaustedError,
    KeyLengthError,
    NonceLengthError,
    PositionError,
    KEY_LENGTH,
    NONCE_LENGTH,
    POSITION,
    status_error,
)

# The first byte of a writable buffer, without a copy. Where the module wants
# a uint8_t * it is passed by reference, which is the buffer's address; the
# lengths are checked here. (The cheapest such view that ctypes offers.)
_first_byte = ctypes.c_uint8.from_buffer
_byref = ctypes.byref

# update() above this size goes through a buffer that the object keeps: two
# fresh allocations this large per call cost more in page faults than the
# cipher itself. Up to _SCRATCH_MAX, wiped when the object is closed.
_SCRATCH_MIN = 1 << 16
_SCRATCH_MAX = 1 << 24

_BLOCK = 64

# Output arrays for update(), by length; ctypes keeps these types anyway, the
# dictionary saves building the key on every call.
_arrays: "dict[int, Any]" = {}


def _array(length: int) -> Any:
    array = _arrays.get(length)
    if array is None:
        array = _arrays[length] = ctypes.c_uint8 * length
    return array

_LAST_BLOCK = {12: 2**32 - 1, 8: 2**64 - 1}  # never applied to data

Buffer = Union[bytes, bytearray, memoryview, Any]


def _key_bytes(key: Buffer) -> bytes:
    key = memoryview(key).tobytes()
    if len(key) != 32:
        raise KeyLengthError("the key must be 32 bytes, not %d" % len(key), KEY_LENGTH)
    return key


def _nonce_bytes(nonce: Buffer, allowed: "tuple[int, ...]") -> bytes:
    nonce = memoryview(nonce).tobytes()
    if len(nonce) not in allowed:
        wanted = " or ".join(str(n) for n in allowed)
        raise NonceLengthError(
            "the nonce must be %s bytes, not %d" % (wanted, len(nonce)), NONCE_LENGTH
        )
    return nonce


def _release(library: _native.Library, handle: int, scratch: "list[Any]") -> None:
    library.chacha20_destroy(handle)
    _wipe(scratch)


def _wipe(scratch: "list[Any]") -> None:
    if scratch:
        buffer = scratch.pop()
        ctypes.memset(buffer, 0, len(buffer))


class _Stream:
    """A keystream over one module context, with a lock of its own."""

    nonce_size: int

    def _start(self, library: _native.Library, key: Any, nonce: bytes, counter: int) -> None:
        counter = operator.index(counter)
        blocks = _LAST_BLOCK[len(nonce)]
        if not 0 <= counter < blocks:
            raise PositionError(
                "the counter must be in 0 .. %d, not %d" % (blocks - 1, counter), POSITION
            )
        self._end = blocks * _BLOCK  # the first position that is never reached
        self._lock = threading.Lock()
        self._encrypt = library.chacha20_encrypt
        self._seek = library.chacha20_seek
        self._position = 0
        self._scratch: "list[Any]" = []  # at most one buffer, see update()
        self._handle: Optional[int] = library.init(key, nonce)
        self._finalizer = weakref.finalize(self, _release, library, self._handle, self._scratch)
        if counter:
            self.seek(counter * _BLOCK)

    @property
    def position(self) -> int:
        """The keystream byte that the next byte of data meets."""
        if self._handle is None:
            raise ValueError("the cipher is closed")
        return self._position

    @property
    def closed(self) -> bool:
        return self._handle is None

    def seek(self, position: int) -> None:
        """Moves the keystream to byte ``position``."""
        position = operator.index(position)
        if not 0 <= position < self._end:
            raise PositionError(
                "the position must be in 0 .. %d, not %d" % (self._end - 1, position), POSITION
            )
        block, offset = divmod(position, _BLOCK)
        with self._lock:
            if self._handle is None:
                raise ValueError("the cipher is closed")
            status = self._seek(self._handle, block >> 32, block & 0xFFFFFFFF, offset)
            if status:
                raise status_error("chacha20_seek", status)
            self._position = position

    def update(self, data: Buffer) -> bytes:
        """The data with the next ``len(data)`` keystream bytes applied.

        Encrypts and decrypts alike."""
        length = len(data) if type(data) is bytes else -1
        if not 0 < length < _SCRATCH_MIN:
            return self._update(data)
        # The common case, kept short: every step here is paid per call.
        out = _array(length)()
        lock = self._lock
        lock.acquire()
        try:
            if self._handle is None:
                raise ValueError("the cipher is closed")
            status = self._encrypt(self._handle, data, out, length)
            if status:
                self._failed(status, length)
            self._position += length
        finally:
            lock.release()
        return bytes(out)

    def _update(self, data: Buffer) -> bytes:
        if type(data) is bytes:
            source: Any = data
            length = len(data)
        else:
            source, length, _ = _source(data)
        small = length < _SCRATCH_MIN or length > _SCRATCH_MAX
        if small:
            out = (ctypes.c_uint8 * length)()
        with self._lock:
            if self._handle is None:
                raise ValueError("the cipher is closed")
            if not length:
                return b""
            if not small:
                out = self._scratch_for(length)
            status = self._encrypt(self._handle, source, out, length)
            if status:
                self._failed(status, length)
            self._position += length
            return bytes(out) if small else ctypes.string_at(out, length)

    def _scratch_for(self, length: int) -> Any:
        if not self._scratch or len(self._scratch[0]) < length:
            _wipe(self._scratch)
            self._scratch.append((ctypes.c_uint8 * length)())
        return self._scratch[0]

    def update_into(self, data: Buffer, out: Buffer) -> int:
        """Writes the transformed data into the first ``len(data)`` bytes of
        the writable buffer ``out`` and returns that count. ``out`` may be
        ``data`` itself (in place); no byte is copied on the way."""
        if type(out) is bytearray:
            room = len(out)
        else:
            view = memoryview(out)
            if view.readonly:
                raise TypeError("the output must be a writable buffer, not %s" % type(out).__name__)
            if not view.c_contiguous:
                raise TypeError("the output must be a contiguous buffer")
            room = view.nbytes
        if out is data:
            length = room
            if not length:
                return self._check_open()
            target = _first_byte(out)
            source: Any = _byref(target)
        else:
            if type(data) is bytes:
                source = data
                length = len(data)
                start = None
            else:
                source, length, start = _source(data)
            if room < length:
                raise ValueError("the output holds %d bytes, the data %d" % (room, length))
            if not length:
                return self._check_open()
            target = _first_byte(out)
            if start is not None:
                dest = ctypes.addressof(target)
                # The module allows only exact aliasing; with any other
                # overlap it would read bytes that it has already written.
                if start != dest and start < dest + length and dest < start + length:
                    source = ctypes.string_at(start, length)
        lock = self._lock
        lock.acquire()
        try:
            if self._handle is None:
                raise ValueError("the cipher is closed")
            status = self._encrypt(self._handle, source, target, length)
            if status:
                self._failed(status, length)
            self._position += length
        finally:
            lock.release()
        return length

    def _check_open(self) -> int:
        if self._handle is None:
            raise ValueError("the cipher is closed")
        return 0

    def _failed(self, status: int, length: int) -> None:
        if status != 10:
            raise status_error("chacha20_encrypt", status)
        # The module writes every byte before its counter's last block and
        # none after it.
        processed = max(0, min(length, self._end - self._position))
        self._position += processed
        raise CounterExhaustedError(
            "the block counter ran out after %d of %d bytes" % (processed, length), processed
        )

    def close(self) -> None:
        """Destroys the context; later use raises ``ValueError``."""
        with self._lock:
            if self._handle is not None:
                self._handle = None
                self._finalizer()

    def __enter__(self) -> "_Stream":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _source(data: Buffer) -> "tuple[Any, int, Optional[int]]":
    """What to pass as the module's input pointer, the byte count, and the
    address of the data when it is passed in place."""
    view = memoryview(data)
    if view.readonly or not view.c_contiguous:
        # No address of a read-only buffer is to be had from ctypes.
        copy = view.tobytes()
        return copy, len(copy), None
    if not view.nbytes:
        return b"", 0, None
    first = _first_byte(data)
    return _byref(first), view.nbytes, ctypes.addressof(first)


class ChaCha20(_Stream):
    """ChaCha20 with an 8-byte nonce (64-bit block counter) or a 12-byte
    nonce (RFC 8439, 32-bit counter). ``counter`` is the first block used;
    RFC 8439 encryption starts at 1.

    ``module`` is the path of a module file to use instead of the default.
    """

    def __init__(
        self, key: Buffer, nonce: Buffer, counter: int = 0, *, module: Optional[str] = None
    ) -> None:
        key_bytes = _key_bytes(key)
        nonce_bytes = _nonce_bytes(nonce, (8, 12))
        self.nonce_size = len(nonce_bytes)
        self._start(_native.load(module), key_bytes, nonce_bytes, counter)


class XChaCha20(_Stream):
    """XChaCha20 (draft-irtf-cfrg-xchacha, section 2.3): a 24-byte nonce,
    safe to choose at random. HChaCha20 of the key and the first 16 nonce
    bytes is the key of the 12-byte form, whose nonce is four zero bytes and
    the last 8 nonce bytes."""

    def __init__(
        self, key: Buffer, nonce: Buffer, counter: int = 0, *, module: Optional[str] = None
    ) -> None:
        key_bytes = _key_bytes(key)
        nonce_bytes = _nonce_bytes(nonce, (24,))
        self.nonce_size = 24
        library = _native.load(module)
        subkey = (ctypes.c_uint8 * 32)()
        try:
            _derive(library, key_bytes, nonce_bytes[:16], subkey)
            self._start(library, subkey, bytes(4) + nonce_bytes[16:], counter)
        finally:
            ctypes.memset(subkey, 0, 32)


def _derive(library: _native.Library, key: bytes, nonce: bytes, subkey: Any) -> None:
    status = library.hchacha20(key, nonce, subkey)
    if status:
        raise status_error("hchacha20", status)


def hchacha20(key: Buffer, nonce: Buffer, *, module: Optional[str] = None) -> bytes:
    """The 32-byte HChaCha20 subkey of a 32-byte key and 16 input bytes."""
    key_bytes = _key_bytes(key)
    nonce_bytes = _nonce_bytes(nonce, (16,))
    subkey = (ctypes.c_uint8 * 32)()
    try:
        _derive(_native.load(module), key_bytes, nonce_bytes, subkey)
        return bytes(subkey)
    finally:
        ctypes.memset(subkey, 0, 32)
