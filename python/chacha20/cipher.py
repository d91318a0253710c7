"""Cipher objects over the module's contexts, and HChaCha20."""
from __future__ import annotations

import ctypes
import operator
from typing import Any, Optional, Tuple

from . import _native
from ._buffers import Buffer, WritableBuffer, byref, discard, first_byte, fixed, fresh
from ._buffers import readable, result_bytes, scrub, secret, wipe, writable
from ._context import NativeContext
from .errors import (
    KEY_LENGTH,
    NONCE_LENGTH,
    POSITION,
    CounterExhaustedError,
    KeyLengthError,
    NonceLengthError,
    PositionError,
    status_error,
)

_BLOCK = 64

# The block counter's last value, by nonce length: never applied to data, as
# the module stops before it.
_LAST_BLOCK = {12: 2**32 - 1, 8: 2**64 - 1}


# In _key and _nonce, bytes of the right lengths (the common case) skip the
# checks' calls: a one-shot message pays for every step of making its object.
def _key(key: Buffer) -> Tuple[Any, Optional["ctypes.Array[ctypes.c_uint8]"]]:
    if type(key) is bytes and len(key) == 32:
        return key, None
    return secret(key, "key", 32, KeyLengthError, KEY_LENGTH)


def _nonce(nonce: Buffer, lengths: Tuple[int, ...]) -> bytes:
    if type(nonce) is bytes and len(nonce) in lengths:
        return nonce
    return fixed(nonce, "nonce", lengths, NonceLengthError, NONCE_LENGTH)


def _library(module: Optional[str]) -> _native.Library:
    if module is None:
        return _native._default or _native.default()
    return _native.load(module)


class _Stream(NativeContext):
    """A keystream over one module context, with a lock of its own."""

    KEY_SIZE = 32
    nonce_size: int
    _copy_refusal = (
        "a copy would apply the same keystream again; make a new object with the key and "
        "nonce and seek() it instead"
    )

    def _start(
        self, library: _native.Library, key: Any, nonce: bytes, counter: int, last_block: int
    ) -> None:
        counter = operator.index(counter)
        if not 0 <= counter < last_block:
            raise PositionError(
                "counter must be in 0 .. %d, not %d" % (last_block - 1, counter), POSITION
            )
        self._end = last_block * _BLOCK  # the first position that is never reached
        self._encrypt = library.chacha20_encrypt
        self._seek = library.chacha20_seek
        self._position = 0
        handle = library.init(key, nonce)
        self._own(handle, library.chacha20_destroy, handle)
        if counter:
            self.seek(counter * _BLOCK)

    def __repr__(self) -> str:
        return "<chacha20.%s, %d-byte nonce, %s>" % (
            type(self).__name__, self.nonce_size, "closed" if self.closed else "open")

    @property
    def position(self) -> int:
        """The keystream byte that the next byte of data meets."""
        if self._handle is None:
            self._closed()
        return self._position

    def seek(self, position: int) -> None:
        """Moves the keystream to byte ``position``."""
        position = operator.index(position)
        if not 0 <= position < self._end:
            raise PositionError(
                "position must be in 0 .. %d, not %d" % (self._end - 1, position), POSITION
            )
        block, offset = divmod(position, _BLOCK)
        with self._lock:
            if self._handle is None:
                self._closed()
            status = self._seek(self._handle, block >> 32, block & 0xFFFFFFFF, offset)
            if status:
                raise status_error("chacha20_seek", status)
            self._position = position

    def update(self, data: Buffer) -> bytes:
        """The data with the next ``len(data)`` keystream bytes applied.

        Encrypts and decrypts alike. The module writes straight into the
        ``bytes`` object returned (on CPython), at any size: nothing is
        copied, and no buffer of the package's holds the output after it."""
        if type(data) is bytes:
            source: Any = data
            length = len(data)
            copy = None
        else:
            source, length, start = readable(data, "data")
            copy = source if start is None else None
        if not length:
            self._check_open()
            return b""
        result, out = fresh(length)
        lock = self._lock
        lock.acquire()
        try:
            if self._handle is None:
                self._closed()
            status = self._encrypt(self._handle, source, out, length)
            if status:
                self._failed(status, length, result)
            self._position += length
        finally:
            lock.release()
            scrub(copy)
        return result_bytes(result)

    def update_into(self, data: Buffer, out: WritableBuffer) -> int:
        """Writes the transformed data into the first ``len(data)`` bytes of
        the writable buffer ``out`` and returns that count. ``out`` may be
        ``data`` itself (in place); no byte is copied on the way."""
        room = len(out) if type(out) is bytearray else writable(out, "out")
        copy = None  # a copy of the caller's data, ours to scrub
        if out is data:
            length = room
            if not length:
                return self._check_open()
            target = first_byte(out)
            source: Any = byref(target)
        else:
            if type(data) is bytes:
                source = data
                length = len(data)
                start = None
            else:
                source, length, start = readable(data, "data")
                copy = source if start is None else None
            if room < length:
                raise ValueError("out holds %d bytes, the data %d" % (room, length))
            if not length:
                return self._check_open()
            target = first_byte(out)
            if start is not None:
                dest = ctypes.addressof(target)
                # The module allows only exact aliasing; with any other
                # overlap it would read bytes that it has already written.
                if start != dest and start < dest + length and dest < start + length:
                    source = copy = ctypes.string_at(start, length)
        lock = self._lock
        lock.acquire()
        try:
            if self._handle is None:
                self._closed()
            status = self._encrypt(self._handle, source, target, length)
            if status:
                self._failed(status, length)
            self._position += length
        finally:
            lock.release()
            scrub(copy)
        return length

    def _check_open(self) -> int:
        if self._handle is None:
            self._closed()
        return 0

    def _failed(self, status: int, length: int, out: Any = None) -> None:
        if status != 10:
            raise status_error("chacha20_encrypt", status)
        # The module writes every byte before its counter's last block and
        # none after it.
        processed = max(0, min(length, self._end - self._position))
        self._position += processed
        output = None
        if out is not None:  # update()'s result, which is not returned
            output = bytes(memoryview(out)[:processed])
            discard(out)
        raise CounterExhaustedError(
            "the block counter ran out after %d of %d bytes" % (processed, length),
            processed,
            output,
        )


class ChaCha20(_Stream):
    """ChaCha20 with an 8-byte nonce (64-bit block counter) or a 12-byte
    nonce (RFC 8439, 32-bit counter). ``counter`` is the first block used;
    RFC 8439 encryption starts at 1.

    ``module`` is the path of a module file to use instead of the default.
    """

    #: The two nonce lengths; ``nonce_size`` is the one of this object.
    NONCE_SIZES = (8, 12)

    def __init__(
        self, key: Buffer, nonce: Buffer, counter: int = 0, *, module: Optional[str] = None
    ) -> None:
        source, copy = _key(key)
        try:
            nonce_bytes = _nonce(nonce, (8, 12))
            self.nonce_size = size = len(nonce_bytes)
            self._start(_library(module), source, nonce_bytes, counter, _LAST_BLOCK[size])
        finally:
            if copy is not None:
                wipe(copy)


class XChaCha20(_Stream):
    """XChaCha20 (draft-irtf-cfrg-xchacha, section 2.3) with a 64-bit block
    counter: a 24-byte nonce, safe to choose at random.

    HChaCha20 of the key and the first 16 nonce bytes is the key of the
    8-byte-nonce form, whose nonce is the last 8 nonce bytes. Below block
    2^32 that is the draft's 12-byte form with four zero bytes before them;
    beyond it the counter goes on into the word those zeros fill, as
    libsodium's XChaCha20 does."""

    NONCE_SIZE = nonce_size = 24

    def __init__(
        self, key: Buffer, nonce: Buffer, counter: int = 0, *, module: Optional[str] = None
    ) -> None:
        source, copy = _key(key)
        subkey = _Subkey()
        try:
            nonce_bytes = _nonce(nonce, (24,))
            library = _library(module)
            _derive(library, source, nonce_bytes[:16], subkey)
            self._start(library, subkey, nonce_bytes[16:], counter, _LAST_BLOCK[8])
        finally:
            wipe(subkey)
            if copy is not None:
                wipe(copy)


_Subkey = ctypes.c_uint8 * 32


def _derive(library: _native.Library, key: Any, nonce: bytes, subkey: Any) -> None:
    status = library.hchacha20(key, nonce, subkey)
    if status:
        raise status_error("hchacha20", status)


def hchacha20(key: Buffer, nonce: Buffer, *, module: Optional[str] = None) -> bytes:
    """The 32-byte HChaCha20 subkey of a 32-byte key and 16 input bytes."""
    source, copy = _key(key)
    subkey = _Subkey()
    try:
        _derive(_library(module), source, _nonce(nonce, (16,)), subkey)
        return bytes(subkey)
    finally:
        wipe(subkey)
        wipe(copy)
