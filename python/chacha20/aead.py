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
share one without taking turns, and a fork child may go on using one.
"""
from __future__ import annotations

import os
from typing import Any, List, Optional, Tuple

from ._binding import AeadContext, aead_binding
from ._object import Guarded, generate_key
from ._sizes import AEAD_MAX_MESSAGE, KEY_SIZE, TAG_SIZE, XNONCE_SIZE
from ._types import Buffer, WritableBuffer

__all__ = ["ChaCha20Poly1305", "KEY_SIZE", "MAX_MESSAGE", "TAG_SIZE", "XChaCha20Poly1305"]

#: The longest message of either form, in bytes: 2^38 - 64. The keystream
#: runs from block 1 to block 2^32 - 1, as block 0 makes the Poly1305 key.
MAX_MESSAGE = AEAD_MAX_MESSAGE

_urandom = os.urandom


class _Aead(Guarded):
    """One key; each encrypt or decrypt is one call into the module."""

    __slots__ = ()
    KEY_SIZE = KEY_SIZE
    TAG_SIZE = TAG_SIZE
    NONCE_SIZE: int
    nonce_size: int
    _context: Optional[AeadContext]
    _copy_refusal = "it holds a key, which a copy would take out of memory that is wiped"
    _takes_turns = False
    generate_key = staticmethod(generate_key)

    def __init__(self, key: Buffer, *, module: Optional[str] = None) -> None:
        self._take(self._make(aead_binding(module), key))

    def _make(self, binding: Any, key: Buffer) -> AeadContext:
        raise NotImplementedError

    def _details(self) -> List[str]:
        return ["%d-byte nonce" % self.NONCE_SIZE]

    # The calls take no lock: the context's key stays whole until each call
    # that holds it returns, whatever close() does meanwhile.
    def encrypt(
        self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer] = None
    ) -> bytes:
        """The ciphertext of ``data`` followed by the 16-byte tag over it and
        ``associated_data``. Never use a nonce twice with one key."""
        context = self._context
        if context is None:
            self._closed()
        return context.encrypt(nonce, data, associated_data)

    def encrypt_detached(
        self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer] = None
    ) -> Tuple[bytes, bytes]:
        """The ciphertext of ``data`` and the 16-byte tag over it and
        ``associated_data``, apart: ``encrypt`` returns them joined."""
        context = self._context
        if context is None:
            self._closed()
        return context.encrypt_detached(nonce, data, associated_data)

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
        context = self._context
        if context is None:
            self._closed()
        return context.encrypt_into(nonce, data, out, associated_data)

    def decrypt(
        self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer] = None
    ) -> bytes:
        """The plaintext of ``data`` (ciphertext and tag, as ``encrypt``
        returns them). Raises ``InvalidTag``, and returns nothing, unless
        the tag matches the key, nonce, ``associated_data`` and ciphertext."""
        context = self._context
        if context is None:
            self._closed()
        return context.decrypt(nonce, data, associated_data)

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
        context = self._context
        if context is None:
            self._closed()
        return context.decrypt_detached(nonce, ciphertext, tag, associated_data)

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
        context = self._context
        if context is None:
            self._closed()
        return context.decrypt_into(nonce, data, out, associated_data)


class ChaCha20Poly1305(_Aead):
    """ChaCha20-Poly1305 of RFC 8439 (section 2.8): a 32-byte key, 12-byte
    nonces, a 16-byte tag. Never use a nonce twice with one key; a counter
    is the safe way to make them, as random 12-byte nonces collide too soon
    for many messages.

    ``module`` is the path of an AEAD module file to use instead of the
    default."""

    __slots__ = ()
    NONCE_SIZE = nonce_size = 12

    def _make(self, binding: Any, key: Buffer) -> AeadContext:
        context: AeadContext = binding.chacha20poly1305(key, type(self).__name__)
        return context


class XChaCha20Poly1305(_Aead):
    """XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha): ChaCha20-Poly1305 under
    the HChaCha20 subkey of the key and the first 16 nonce bytes, with the
    nonce of four zero bytes and the last 8 nonce bytes. Its 24-byte nonces
    are safe to draw at random, which ``seal`` does.

    ``module`` is the path of an AEAD module file to use instead of the
    default."""

    __slots__ = ()
    NONCE_SIZE = nonce_size = XNONCE_SIZE

    def _make(self, binding: Any, key: Buffer) -> AeadContext:
        context: AeadContext = binding.xchacha20poly1305(key, type(self).__name__)
        return context

    def seal(self, data: Buffer, associated_data: Optional[Buffer] = None) -> bytes:
        """``data`` encrypted under a fresh random nonce, as one string: the
        24-byte nonce, the ciphertext, then the 16-byte tag (40 bytes longer
        than ``data``). ``open`` takes it apart again."""
        context = self._context
        if context is None:
            self._closed()
        return context.seal(_urandom(XNONCE_SIZE), data, associated_data)

    def open(self, sealed: Buffer, associated_data: Optional[Buffer] = None) -> bytes:
        """The plaintext of what ``seal`` returned: the 24-byte nonce, the
        ciphertext and the 16-byte tag. Raises ``InvalidTag`` unless the tag
        matches. A buffer of any shape or item size counts as its bytes."""
        context = self._context
        if context is None:
            self._closed()
        return context.open(sealed, associated_data)
