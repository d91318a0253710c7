"""ChaCha20-Poly1305 (RFC 8439, section 2.8) and XChaCha20-Poly1305
(draft-irtf-cfrg-xchacha) over the _chacha20poly1305 module.

    >>> from chacha20 import XChaCha20Poly1305
    >>> box = XChaCha20Poly1305(XChaCha20Poly1305.generate_key())
    >>> sealed = box.seal(b"attack at dawn")  # random nonce || ciphertext || tag
    >>> box.open(sealed)
    b'attack at dawn'

Each message is one call into the module, which verifies the tag before it
writes any plaintext. The objects hold no state but the key, so threads may
share one.
"""
from __future__ import annotations

import ctypes
import os
from typing import TYPE_CHECKING, Any, NoReturn, Optional, Tuple, TypeVar

from . import _aead_native
from ._buffers import Buffer, WritableBuffer, byref, first_byte, fixed, view, writable
from ._uncopyable import Uncopyable
from .errors import (
    AUTHENTICATION,
    EXHAUSTED,
    KEY_LENGTH,
    NONCE_LENGTH,
    CounterExhaustedError,
    InvalidTag,
    KeyLengthError,
    NonceLengthError,
    status_error,
)

KEY_SIZE = 32
TAG_SIZE = 16
#: The longest message of either form, in bytes: 2^38 - 64. The keystream
#: runs from block 1 to block 2^32 - 1, as block 0 makes the Poly1305 key.
MAX_MESSAGE = 64 * (2**32 - 1)

_XNONCE = 24

_memset = ctypes.memset
_urandom = os.urandom

if TYPE_CHECKING:
    _KeyBase = ctypes.Array[ctypes.c_uint8]
else:
    _KeyBase = ctypes.Array


class _Key(_KeyBase):
    """The object's copy of the key, zeroed when its last reference goes: at
    close(), when the object is dropped, or, when close() meets a call still
    running on another thread, as that call returns."""

    _type_ = ctypes.c_uint8
    _length_ = KEY_SIZE

    def __del__(self, _fallback: Any = ctypes.memset) -> None:
        # At interpreter exit this module's globals may already be None.
        wipe: Any = _memset
        (wipe or _fallback)(self, 0, len(self))


def _copy_key(key: Buffer) -> _Key:
    memory = view(key, "key", "a bytes-like object of %d bytes" % KEY_SIZE)
    if memory.nbytes != KEY_SIZE:
        raise KeyLengthError("key must be %d bytes, not %d" % (KEY_SIZE, memory.nbytes),
                             KEY_LENGTH)
    if not memory.c_contiguous:  # gathering it would leave a copy no one wipes
        raise TypeError("key must be a contiguous buffer")
    # The caller's buffer may change or be wiped after this; the copy is ours.
    return _Key.from_buffer_copy(memory)


def _too_long(length: int) -> CounterExhaustedError:
    return CounterExhaustedError(
        "the message is %d bytes; the longest is %d" % (length, MAX_MESSAGE), 0
    )


def _input(data: Buffer, tag: int) -> Tuple[Any, int, Any]:
    """What to pass as the module's input pointer, the byte count, and the
    first byte of the data when it is passed in place (else None). A message
    longer than the counter allows, with ``tag`` bytes more, is refused
    before anything is copied."""
    memory = view(data, "data")
    length = memory.nbytes
    if length > MAX_MESSAGE + tag:
        raise _too_long(length - tag)
    if memory.readonly or not memory.c_contiguous:
        # ctypes has no address of a read-only buffer other than bytes.
        return memory.tobytes(), length, None
    if not length:
        return None, 0, None
    first = first_byte(memory)
    return byref(first), length, first


def _output(out: WritableBuffer, needed: int) -> Any:
    """The first byte of ``out``, which must hold ``needed`` bytes; None when
    nothing is to be written."""
    room = writable(out, "out")
    if room < needed:
        raise ValueError("out holds %d bytes, %d are needed" % (room, needed))
    return first_byte(out) if needed else None


def _apart(source: Any, first: Any, length: int, target: Any, span: int) -> Any:
    """``source``, or a copy of it if its ``length`` bytes overlap the
    ``span`` bytes at ``target`` other than by starting there: the module
    allows only exact aliasing of input and output."""
    if first is None or target is None:
        return source
    start, dest = ctypes.addressof(first), ctypes.addressof(target)
    if start != dest and start < dest + span and dest < start + length:
        return ctypes.string_at(start, length)
    return source


def _tag(source: Any, first: Any, length: int) -> Any:
    """The tag that follows ``length`` bytes of ciphertext in ``source``."""
    return source[length:] if first is None else byref(first, length)


def _aad(associated_data: Optional[Buffer]) -> Tuple[Optional[bytes], int]:
    # Copied unless bytes: it is short as a rule, and a copy cannot overlap
    # the output.
    if associated_data is None:
        return None, 0
    if type(associated_data) is not bytes:
        associated_data = view(associated_data, "associated_data").tobytes()
    return associated_data, len(associated_data)


# From this size a result is made as a bytes object that the module writes
# into before anyone else sees it (as a C extension fills one it has made):
# a buffer of our own and a copy out of it cost more in page faults and
# copying than the message's cipher and MAC at 1 MiB.
_LARGE = 1 << 14
_python = getattr(ctypes, "pythonapi", None)
if _python is not None:
    _new_bytes: Any = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_ssize_t)(
        ("PyBytes_FromStringAndSize", _python))
    _bytes_data: Any = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(
        ("PyBytes_AsString", _python))
else:  # not CPython: always a buffer of our own, and a copy
    _LARGE = 2**63


def _result(size: int) -> Tuple[Any, Any]:
    """The result of ``size`` bytes to be, and its first byte for the module
    to write to; ``bytes(result)`` is what to return."""
    if size < _LARGE:
        out = bytearray(size)
        return out, first_byte(out)
    result = _new_bytes(None, size)
    return result, ctypes.c_uint8.from_address(_bytes_data(result))


def _short(total: int) -> InvalidTag:
    return InvalidTag("authentication failed: %d bytes of data, less than the tag" % total)


_Self = TypeVar("_Self", bound="_Aead")


class _Aead(Uncopyable):
    """One key; each encrypt or decrypt is one call into the module."""

    nonce_size: int
    _copy_refusal = "it holds a key, which a copy would take out of memory that is wiped"
    _seal: Any
    _open: Any

    def __init__(self, key: Buffer, *, module: Optional[str] = None) -> None:
        self._key: Optional[_Key] = _copy_key(key)
        library = _aead_native.default() if module is None else _aead_native.load(module)
        self._bind(library)

    def _bind(self, library: _aead_native.AeadLibrary) -> None:
        raise NotImplementedError

    @staticmethod
    def generate_key() -> bytes:
        """A new random 32-byte key, from ``os.urandom``."""
        return _urandom(KEY_SIZE)

    @property
    def closed(self) -> bool:
        return self._key is None

    def close(self) -> None:
        """Zeroes the copy of the key; later use raises ``ValueError``."""
        self._key = None

    def __enter__(self: _Self) -> _Self:
        self._live_key()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _live_key(self) -> _Key:
        # The caller's reference keeps the key whole until it returns.
        key = self._key
        if key is None:
            self._closed()
        return key

    def _closed(self) -> NoReturn:
        raise ValueError("the %s object is closed" % type(self).__name__)

    def _nonce(self, nonce: Buffer) -> bytes:
        return fixed(nonce, "nonce", (self.nonce_size,), NonceLengthError, NONCE_LENGTH)

    def encrypt(
        self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer] = None
    ) -> bytes:
        """The ciphertext of ``data`` followed by the 16-byte tag over it and
        ``associated_data``. Never use a nonce twice with one key."""
        return self._sealed(self._live_key(), self._nonce(nonce), data, associated_data, 0)

    def _sealed(
        self, key: _Key, nonce: bytes, data: Buffer, associated_data: Optional[Buffer], skip: int
    ) -> bytes:
        """A new string of ``skip`` bytes, the ciphertext and the tag; its
        first ``skip`` bytes are the nonce's last ones."""
        if type(data) is bytes:
            source: Any = data
            length = len(data)
            if length > MAX_MESSAGE:
                raise _too_long(length)
        else:
            source, length, _ = _input(data, 0)
        aad, aad_len = _aad(associated_data)
        result, start = _result(skip + length + TAG_SIZE)
        if skip:
            ctypes.memmove(byref(start), nonce[-skip:], skip)
        status = self._seal(key, nonce, aad, aad_len, source, byref(start, skip), length,
                            byref(start, skip + length))
        if status:
            self._failed(status, length, self._seal)
        return result if type(result) is bytes else bytes(result)

    def encrypt_into(
        self,
        nonce: Buffer,
        data: Buffer,
        out: WritableBuffer,
        associated_data: Optional[Buffer] = None,
    ) -> int:
        """Writes the ciphertext and the tag into the first ``len(data) + 16``
        bytes of the writable buffer ``out`` and returns that count. ``data``
        may be the start of ``out`` (in place)."""
        key = self._live_key()
        nonce = self._nonce(nonce)
        source, length, first = _input(data, 0)
        aad, aad_len = _aad(associated_data)
        target = _output(out, length + TAG_SIZE)
        source = _apart(source, first, length, target, length + TAG_SIZE)
        status = self._seal(key, nonce, aad, aad_len, source, target, length,
                            byref(target, length))
        if status:
            self._failed(status, length, self._seal)
        return length + TAG_SIZE

    def decrypt(
        self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer] = None
    ) -> bytes:
        """The plaintext of ``data`` (ciphertext and tag, as ``encrypt``
        returns them). Raises ``InvalidTag``, and returns nothing, unless
        the tag matches the key, nonce, ``associated_data`` and ciphertext."""
        key = self._live_key()
        nonce = self._nonce(nonce)
        if type(data) is bytes:
            total = len(data)
            if total > MAX_MESSAGE + TAG_SIZE:
                raise _too_long(total - TAG_SIZE)
            source: Any = data
            first = None
        else:
            source, total, first = _input(data, TAG_SIZE)
        length = total - TAG_SIZE
        if length < 0:
            raise _short(total)
        aad, aad_len = _aad(associated_data)
        if not length:
            out: Any = None
            result: Any = b""
        else:
            result, out = _result(length)
        status = self._open(key, nonce, aad, aad_len, source, out, length,
                            _tag(source, first, length))
        if status:
            self._failed(status, length, self._open)
        return result if type(result) is bytes else bytes(result)

    def decrypt_into(
        self,
        nonce: Buffer,
        data: Buffer,
        out: WritableBuffer,
        associated_data: Optional[Buffer] = None,
    ) -> int:
        """Writes the plaintext of ``data`` (ciphertext and tag) into the
        first ``len(data) - 16`` bytes of the writable buffer ``out`` and
        returns that count; ``out`` may be ``data`` itself (in place). On a
        bad tag raises ``InvalidTag``, and those bytes of ``out`` are zeroed."""
        key = self._live_key()
        nonce = self._nonce(nonce)
        source, total, first = _input(data, TAG_SIZE)
        length = total - TAG_SIZE
        if length < 0:
            raise _short(total)
        aad, aad_len = _aad(associated_data)
        target = _output(out, length)
        apart = _apart(source, first, total, target, length)
        if apart is not source:
            source, first = apart, None
        status = self._open(key, nonce, aad, aad_len, source, target, length,
                            _tag(source, first, length))
        if status:
            self._failed(status, length, self._open)
        return length

    @staticmethod
    def _failed(status: int, length: int, function: Any) -> NoReturn:
        if status == AUTHENTICATION:
            raise InvalidTag()
        if status == EXHAUSTED:  # refused before anything was written
            raise _too_long(length)
        raise status_error(function.__name__, status)


class ChaCha20Poly1305(_Aead):
    """ChaCha20-Poly1305 of RFC 8439 (section 2.8): a 32-byte key, 12-byte
    nonces, a 16-byte tag. Never use a nonce twice with one key; a counter
    is the safe way to make them, as random 12-byte nonces collide too soon
    for many messages.

    ``module`` is the path of an AEAD module file to use instead of the
    default."""

    nonce_size = 12

    def _bind(self, library: _aead_native.AeadLibrary) -> None:
        self._seal = library.chacha20poly1305_seal
        self._open = library.chacha20poly1305_open


class XChaCha20Poly1305(_Aead):
    """XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha): ChaCha20-Poly1305 under
    the HChaCha20 subkey of the key and the first 16 nonce bytes, with the
    nonce of four zero bytes and the last 8 nonce bytes. Its 24-byte nonces
    are safe to draw at random, which ``seal`` does.

    ``module`` is the path of an AEAD module file to use instead of the
    default."""

    nonce_size = _XNONCE

    def _bind(self, library: _aead_native.AeadLibrary) -> None:
        self._seal = library.xchacha20poly1305_seal
        self._open = library.xchacha20poly1305_open

    def seal(self, data: Buffer, associated_data: Optional[Buffer] = None) -> bytes:
        """``data`` encrypted under a fresh random nonce, as one string: the
        24-byte nonce, the ciphertext, then the 16-byte tag (40 bytes longer
        than ``data``). ``open`` takes it apart again."""
        key = self._live_key()
        return self._sealed(key, _urandom(_XNONCE), data, associated_data, _XNONCE)

    def open(self, sealed: Buffer, associated_data: Optional[Buffer] = None) -> bytes:
        """The plaintext of what ``seal`` returned: the 24-byte nonce, the
        ciphertext and the 16-byte tag. Raises ``InvalidTag`` unless the tag
        matches."""
        self._live_key()
        memory = view(sealed, "sealed")
        if memory.nbytes < _XNONCE + TAG_SIZE:
            raise _short(memory.nbytes)
        if not memory.c_contiguous:
            memory = memoryview(memory.tobytes())
        elif memory.format != "B":
            memory = memory.cast("B")
        return self.decrypt(memory[:_XNONCE], memory[_XNONCE:], associated_data)
