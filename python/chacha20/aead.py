"""ChaCha20-Poly1305 (RFC 8439, section 2.8) and XChaCha20-Poly1305
(draft-irtf-cfrg-xchacha) over the _chacha20poly1305 module.

    >>> from chacha20 import XChaCha20Poly1305
    >>> box = XChaCha20Poly1305(XChaCha20Poly1305.generate_key())
    >>> sealed = box.seal(b"attack at dawn")  # random nonce || ciphertext || tag
    >>> box.open(sealed)
    b'attack at dawn'

Each message is one call into the module, which reads each ciphertext byte
once: what it returns as authentic is what it authenticated, whatever
another thread does to the input meanwhile, and after a bad tag the output
buffer is zeroed. The objects hold no state but the key, so threads may
share one.
"""
from __future__ import annotations

import ctypes
import os
from typing import TYPE_CHECKING, Any, NoReturn, Optional, Tuple, TypeVar

from . import _aead_native
from ._buffers import Buffer, WritableBuffer, address, byref, first_byte, fixed, fresh
from ._buffers import result_bytes, scrub, view, writable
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


def _input(
    data: Buffer, tag: int, name: str = "data"
) -> Tuple[Any, int, Any, Optional[bytes]]:
    """What to pass as the module's input pointer, the byte count, the first
    byte of the data when it is a writable buffer passed in place (else
    None), and the copy made of a read-only or non-contiguous one, which the
    caller scrubs (else None). ``bytes`` are passed in place. A buffer of
    any shape counts as its bytes. A message longer than the counter allows,
    with ``tag`` bytes more, is refused before anything is copied."""
    if type(data) is bytes:
        if len(data) > MAX_MESSAGE + tag:
            raise _too_long(len(data) - tag)
        return data, len(data), None, None
    memory = view(data, name)
    length = memory.nbytes
    if length > MAX_MESSAGE + tag:
        raise _too_long(length - tag)
    if memory.readonly or not memory.c_contiguous:
        # ctypes has no address of a read-only buffer other than bytes.
        copy = memory.tobytes()
        return copy, length, None, copy
    if not length:
        return None, 0, None, None
    first = first_byte(memory)
    return byref(first), length, first, None


def _output(out: WritableBuffer, needed: int) -> Any:
    """The first byte of ``out``, which must hold ``needed`` bytes; None when
    nothing is to be written."""
    room = writable(out, "out")
    if room < needed:
        raise ValueError("out holds %d bytes, %d are needed" % (room, needed))
    return first_byte(out) if needed else None


def _apart(source: Any, first: Any, length: int, target: Any, span: int) -> Optional[bytes]:
    """A copy of the input's ``length`` bytes if they overlap the ``span``
    bytes at ``target`` other than by starting there (the module allows only
    exact aliasing of input and output), else None."""
    if first is None or target is None:
        return None
    start, dest = ctypes.addressof(first), ctypes.addressof(target)
    if start != dest and start < dest + span and dest < start + length:
        return ctypes.string_at(start, length)
    return None


def _at(source: Any, first: Any, offset: int) -> Any:
    """The input's byte ``offset``, as the module's pointer: in place where
    the input is (a writable buffer, or bytes on CPython), else a copy of the
    bytes from there on."""
    if not offset:
        return source
    if first is not None:
        return byref(first, offset)
    start = address(source)
    return source[offset:] if start is None else start + offset


def _head(source: Any, first: Any, count: int) -> bytes:
    """The input's first ``count`` bytes, as bytes (a nonce)."""
    if first is not None:
        return ctypes.string_at(ctypes.addressof(first), count)
    return bytes(source[:count])


def _aad(associated_data: Optional[Buffer]) -> Tuple[Optional[bytes], int]:
    # Copied unless bytes: it is short as a rule, and a copy cannot overlap
    # the output.
    if associated_data is None:
        return None, 0
    if type(associated_data) is not bytes:
        associated_data = view(associated_data, "associated_data").tobytes()
    return associated_data, len(associated_data)


def _short(total: int, least: int = TAG_SIZE, what: str = "the 16-byte tag") -> InvalidTag:
    return InvalidTag("authentication failed: %d bytes of data; the shortest message is %d (%s)"
                      % (total, least, what))


_Self = TypeVar("_Self", bound="_Aead")


class _Aead(Uncopyable):
    """One key; each encrypt or decrypt is one call into the module."""

    KEY_SIZE = KEY_SIZE
    TAG_SIZE = TAG_SIZE
    NONCE_SIZE: int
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

    def __repr__(self) -> str:
        return "<chacha20.%s, %d-byte nonce, %s>" % (
            type(self).__name__, self.NONCE_SIZE, "closed" if self.closed else "open")

    @staticmethod
    def generate_key() -> bytes:
        """A new random 32-byte key, from ``os.urandom``."""
        return _urandom(KEY_SIZE)

    @property
    def closed(self) -> bool:
        """True once ``close()`` has run (or the ``with`` block has ended):
        the key is zeroed, and every call raises ``ValueError``."""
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
        return fixed(nonce, "nonce", (self.NONCE_SIZE,), NonceLengthError, NONCE_LENGTH)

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
        source, length, _, copy = _input(data, 0)
        aad, aad_len = _aad(associated_data)
        result, start = fresh(skip + length + TAG_SIZE)
        if skip:
            ctypes.memmove(byref(start), nonce[-skip:], skip)
        status = self._seal(key, nonce, aad, aad_len, source, byref(start, skip), length,
                            byref(start, skip + length))
        scrub(copy)
        if status:
            self._failed(status, length, self._seal)
        return result_bytes(result)

    def encrypt_detached(
        self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer] = None
    ) -> Tuple[bytes, bytes]:
        """The ciphertext of ``data`` and the 16-byte tag over it and
        ``associated_data``, apart: ``encrypt`` returns them joined."""
        key = self._live_key()
        nonce = self._nonce(nonce)
        source, length, _, copy = _input(data, 0)
        aad, aad_len = _aad(associated_data)
        ciphertext, out = fresh(length) if length else (b"", None)
        tag, tag_out = fresh(TAG_SIZE)
        status = self._seal(key, nonce, aad, aad_len, source, out, length, tag_out)
        scrub(copy)
        if status:
            self._failed(status, length, self._seal)
        return result_bytes(ciphertext), result_bytes(tag)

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
        source, length, first, copy = _input(data, 0)
        aad, aad_len = _aad(associated_data)
        target = _output(out, length + TAG_SIZE)
        apart = _apart(source, first, length, target, length + TAG_SIZE)
        if apart is not None:
            source = copy = apart
        status = self._seal(key, nonce, aad, aad_len, source, target, length,
                            byref(target, length))
        scrub(copy)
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
        return self._opened(key, nonce, _input(data, TAG_SIZE), 0, associated_data)

    def _opened(
        self,
        key: _Key,
        nonce: bytes,
        data: Tuple[Any, int, Any, Optional[bytes]],
        skip: int,
        associated_data: Optional[Buffer],
    ) -> bytes:
        """The plaintext of the input ``data`` (as ``_input`` gives it) from
        its byte ``skip`` on: ciphertext, then tag."""
        source, total, first, copy = data
        length = total - skip - TAG_SIZE
        if length < 0:
            raise _short(total)
        return self._plaintext(key, nonce, associated_data, _at(source, first, skip), length,
                               _at(source, first, skip + length), copy)

    def _plaintext(
        self,
        key: _Key,
        nonce: bytes,
        associated_data: Optional[Buffer],
        ciphertext: Any,
        length: int,
        tag: Any,
        copy: Optional[bytes],
    ) -> bytes:
        """A new string of the plaintext of ``length`` bytes at ``ciphertext``
        under ``tag``; the input's ``copy``, if any, is scrubbed."""
        aad, aad_len = _aad(associated_data)
        result, out = fresh(length) if length else (b"", None)
        status = self._open(key, nonce, aad, aad_len, ciphertext, out, length, tag)
        scrub(copy)
        if status:
            self._failed(status, length, self._open)
        return result_bytes(result)

    def decrypt_detached(
        self,
        nonce: Buffer,
        ciphertext: Buffer,
        tag: Buffer,
        associated_data: Optional[Buffer] = None,
    ) -> bytes:
        """The plaintext of ``ciphertext`` under the 16-byte ``tag``, given
        apart (as ``encrypt_detached`` returns them). Raises ``InvalidTag``,
        and returns nothing, unless the tag matches; a tag of another length
        never does."""
        key = self._live_key()
        nonce = self._nonce(nonce)
        tag_bytes = fixed(tag, "tag", (TAG_SIZE,), InvalidTag, AUTHENTICATION)
        source, length, _, copy = _input(ciphertext, 0)
        return self._plaintext(key, nonce, associated_data, source, length, tag_bytes, copy)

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
        source, total, first, copy = _input(data, TAG_SIZE)
        length = total - TAG_SIZE
        if length < 0:
            raise _short(total)
        aad, aad_len = _aad(associated_data)
        target = _output(out, length)
        apart = _apart(source, first, total, target, length)
        if apart is not None:
            source, first, copy = apart, None, apart
        status = self._open(key, nonce, aad, aad_len, source, target, length,
                            _at(source, first, length))
        scrub(copy)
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

    NONCE_SIZE = nonce_size = 12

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

    NONCE_SIZE = nonce_size = _XNONCE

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
        matches. A buffer of any shape or item size counts as its bytes."""
        key = self._live_key()
        data = _input(sealed, _XNONCE + TAG_SIZE, "sealed")
        source, total, first, _ = data
        if total < _XNONCE + TAG_SIZE:
            raise _short(total, _XNONCE + TAG_SIZE, "the 24-byte nonce and the 16-byte tag")
        return self._opened(key, _head(source, first, _XNONCE), data, _XNONCE, associated_data)
