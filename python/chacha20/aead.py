"""ChaCha20-Poly1305 (RFC 8439, section 2.8) and XChaCha20-Poly1305
(draft-irtf-cfrg-xchacha) over the _chacha20poly1305 module.

    >>> from chacha20 import XChaCha20Poly1305
    >>> box = XChaCha20Poly1305(XChaCha20Poly1305.generate_key())
    >>> sealed = box.seal(b"attack at dawn")
    >>> box.open(sealed)
    b'attack at dawn'

Each message is one call into the module, which verifies the tag before it
writes any plaintext.
"""
from __future__ import annotations

import ctypes
import os
from typing import TYPE_CHECKING, Any, Optional, Tuple, cast

from . import _aead_native
from .cipher import Buffer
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
#: The longest message of either form, in bytes: the keystream runs from
#: block 1 to block 2^32 - 1, as block 0 makes the Poly1305 key.
MAX_MESSAGE = 64 * (2**32 - 1)

_NONCE_XCHACHA = 24

_memset = ctypes.memset
_first_byte = ctypes.c_uint8.from_buffer
_byref = ctypes.byref
_urandom = os.urandom

if TYPE_CHECKING:
    _KeyBase = ctypes.Array[ctypes.c_uint8]
else:
    _KeyBase = ctypes.Array


class _Key(_KeyBase):
    """A copy of the key in memory of its own, zeroed when its last reference
    goes: at close(), when the object is dropped, or, when close() meets a
    call still running on another thread, as that call returns."""

    _type_ = ctypes.c_uint8
    _length_ = KEY_SIZE

    def __del__(self) -> None:
        _memset(self, 0, KEY_SIZE)


def _copy_key(key: Buffer) -> _Key:
    view = memoryview(key)
    if view.nbytes != KEY_SIZE:
        raise KeyLengthError(
            "the key must be %d bytes, not %d" % (KEY_SIZE, view.nbytes), KEY_LENGTH
        )
    return _Key.from_buffer_copy(view.cast("B") if view.c_contiguous else view.tobytes())


def _too_long(length: int) -> CounterExhaustedError:
    return CounterExhaustedError(
        "the message is %d bytes; the longest is %d" % (length, MAX_MESSAGE), 0
    )


def _input(data: Buffer, limit: int) -> Tuple[Any, int, Any]:
    """What to pass as the module's input pointer, the byte count, and the
    first byte of the data when it is passed in place (else None). The
    length is checked against ``limit`` before anything is copied."""
    view = memoryview(data)
    length = view.nbytes
    if length > limit:
        raise _too_long(length - (limit - MAX_MESSAGE))
    if view.readonly or not view.c_contiguous:
        # ctypes has no address of a read-only buffer other than bytes.
        return view.tobytes(), length, None
    if not length:
        return None, 0, None
    first = _first_byte(view)
    return _byref(first), length, first


def _output(out: Buffer, needed: int) -> Any:
    """The first byte of the writable buffer ``out``, which must hold
    ``needed`` bytes; None when nothing is to be written."""
    if type(out) is bytearray:
        room = len(out)
    else:
        view = memoryview(out)
        if view.readonly:
            raise TypeError("the output must be a writable buffer, not %s" % type(out).__name__)
        if not view.c_contiguous:
            raise TypeError("the output must be a contiguous buffer")
        room = view.nbytes
    if room < needed:
        raise ValueError("the output holds %d bytes, %d are needed" % (room, needed))
    return _first_byte(cast(Any, out)) if needed else None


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


def _aad(associated_data: Optional[Buffer]) -> Tuple[Optional[bytes], int]:
    # Copied unless bytes: it is short as a rule, and a copy cannot overlap
    # the output.
    if associated_data is None:
        return None, 0
    if type(associated_data) is not bytes:
        associated_data = memoryview(associated_data).tobytes()
    return associated_data, len(associated_data)


def _tag(source: Any, first: Any, length: int) -> Any:
    """The tag that follows ``length`` bytes of ciphertext in ``source``."""
    return source[length:] if first is None else _byref(first, length)


class _Aead:
    """One key; each encrypt or decrypt is one call into the module."""

    nonce_size: int
    _seal: Any
    _open: Any

    def __init__(self, key: Buffer, *, module: Optional[str] = None) -> None:
        self._key: Optional[_Key] = _copy_key(key)
        library = _aead_native.load(module)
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

    def __enter__(self) -> "_Aead":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __reduce_ex__(self, protocol: Any) -> Any:
        # A copy or a pickle would carry the key out of memory that is wiped.
        raise TypeError("%s objects cannot be copied or pickled" % type(self).__name__)

    def _live_key(self) -> _Key:
        key = self._key
        if key is None:
            raise ValueError("the %s object is closed" % type(self).__name__)
        return key

    def _nonce(self, nonce: Buffer) -> bytes:
        if type(nonce) is not bytes:
            nonce = memoryview(nonce).tobytes()
        if len(nonce) != self.nonce_size:
            raise NonceLengthError(
                "the nonce must be %d bytes, not %d" % (self.nonce_size, len(nonce)),
                NONCE_LENGTH,
            )
        return nonce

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
            source, length, _ = _input(data, MAX_MESSAGE)
        aad, aad_len = _aad(associated_data)
        out = (ctypes.c_uint8 * (skip + length + TAG_SIZE))()
        if skip:
            ctypes.memmove(out, nonce[-skip:], skip)
        first = _first_byte(out, skip)
        status = self._seal(key, nonce, aad, aad_len, source, first, length,
                            _byref(first, length))
        if status:
            raise self._error(status, length)
        return bytes(out)

    def encrypt_into(
        self, nonce: Buffer, data: Buffer, out: Buffer, associated_data: Optional[Buffer] = None
    ) -> int:
        """Writes the ciphertext and the tag into the first ``len(data) + 16``
        bytes of the writable buffer ``out`` and returns that count. ``data``
        may be the start of ``out`` (in place)."""
        key = self._live_key()
        nonce = self._nonce(nonce)
        source, length, first = _input(data, MAX_MESSAGE)
        aad, aad_len = _aad(associated_data)
        target = _output(out, length + TAG_SIZE)
        source = _apart(source, first, length, target, length + TAG_SIZE)
        status = self._seal(key, nonce, aad, aad_len, source, target, length,
                            _byref(target, length))
        if status:
            raise self._error(status, length)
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
            length = total - TAG_SIZE
            tag: Any = data[length:]
        else:
            source, total, first = _input(data, MAX_MESSAGE + TAG_SIZE)
            length = total - TAG_SIZE
        if length < 0:
            raise InvalidTag("the data is %d bytes, shorter than the tag" % total)
        if type(data) is not bytes:
            tag = _tag(source, first, length)
        aad, aad_len = _aad(associated_data)
        out = (ctypes.c_uint8 * length)()
        status = self._open(key, nonce, aad, aad_len, source, out, length, tag)
        if status:
            raise self._error(status, length)
        return bytes(out)

    def decrypt_into(
        self, nonce: Buffer, data: Buffer, out: Buffer, associated_data: Optional[Buffer] = None
    ) -> int:
        """Writes the plaintext of ``data`` (ciphertext and tag) into the
        first ``len(data) - 16`` bytes of the writable buffer ``out`` and
        returns that count; ``out`` may be ``data`` itself (in place). On a
        bad tag raises ``InvalidTag`` and those bytes of ``out`` are zeroed."""
        key = self._live_key()
        nonce = self._nonce(nonce)
        source, total, first = _input(data, MAX_MESSAGE + TAG_SIZE)
        length = total - TAG_SIZE
        if length < 0:
            raise InvalidTag("the data is %d bytes, shorter than the tag" % total)
        aad, aad_len = _aad(associated_data)
        target = _output(out, length)
        apart = _apart(source, first, total, target, length)
        if apart is not source:
            source, first = apart, None
        tag = _tag(source, first, length)
        status = self._open(key, nonce, aad, aad_len, source, target, length, tag)
        if status:
            raise self._error(status, length)
        return length

    def _error(self, status: int, length: int) -> Exception:
        if status == AUTHENTICATION:
            return InvalidTag()
        if status == EXHAUSTED:  # refused before anything was written
            return _too_long(length)
        return status_error(self._seal.__name__, status)


class ChaCha20Poly1305(_Aead):
    """ChaCha20-Poly1305 of RFC 8439 (section 2.8): a 32-byte key, 12-byte
    nonces, a 16-byte tag. Never use a nonce twice with one key; a counter
    is the safe way to make them (random 12-byte nonces collide too soon).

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

    nonce_size = _NONCE_XCHACHA

    def _bind(self, library: _aead_native.AeadLibrary) -> None:
        self._seal = library.xchacha20poly1305_seal
        self._open = library.xchacha20poly1305_open

    def seal(self, data: Buffer, associated_data: Optional[Buffer] = None) -> bytes:
        """``data`` encrypted under a fresh random nonce, as one string:
        the 24-byte nonce, the ciphertext, then the 16-byte tag (40 bytes
        longer than ``data``). ``open`` takes it apart again."""
        key = self._live_key()
        return self._sealed(key, _urandom(_NONCE_XCHACHA), data, associated_data, _NONCE_XCHACHA)

    def open(self, sealed: Buffer, associated_data: Optional[Buffer] = None) -> bytes:
        """The plaintext of what ``seal`` returned: the 24-byte nonce, the
        ciphertext and the 16-byte tag. Raises ``InvalidTag`` unless the tag
        matches."""
        view = memoryview(sealed)
        if view.nbytes < _NONCE_XCHACHA + TAG_SIZE:
            raise InvalidTag(
                "the data is %d bytes, shorter than the nonce and the tag" % view.nbytes
            )
        if not view.c_contiguous or view.format != "B":
            view = memoryview(view.tobytes())
        return self.decrypt(view[:_NONCE_XCHACHA], view[_NONCE_XCHACHA:], associated_data)
