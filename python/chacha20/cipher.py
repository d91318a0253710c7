"""The stream ciphers ChaCha20 and XChaCha20, and HChaCha20.

Unauthenticated: use them as building blocks, and never twice with one key
and nonce pair. Each object holds one keystream; threads sharing one take
turns. A fork child cannot use an object made before the fork (it would
repeat the parent's keystream): it is closed there.
"""
from __future__ import annotations

from typing import List, Optional

from . import _fork
from ._binding import CipherContext, cipher_binding
from ._object import Guarded
from ._sizes import KEY_SIZE, XNONCE_SIZE
from ._types import Buffer, WritableBuffer

__all__ = ["ChaCha20", "XChaCha20", "hchacha20"]


class _Keystream(Guarded):
    """A keystream over one context of the binding."""

    __slots__ = ("nonce_size",)
    KEY_SIZE = KEY_SIZE
    nonce_size: int
    _context: Optional[CipherContext]
    _usable_in_child = False
    _copy_refusal = (
        "a copy would apply the same keystream again; make a new object with the key and "
        "nonce and seek() it instead"
    )

    def _details(self) -> List[str]:
        return ["%d-byte nonce" % self.nonce_size]

    @property
    def position(self) -> int:
        """The keystream byte that the next byte of data meets."""
        if self._generation != _fork.generation:
            self._renew()
        context = self._context
        if context is None:
            self._closed()
        return context.position

    def seek(self, position: int) -> None:
        """Moves the keystream to byte ``position``."""
        if self._generation != _fork.generation:
            self._renew()
        (self._context or self._closed()).seek(position)

    def update(self, data: Buffer) -> bytes:
        """The data with the next ``len(data)`` keystream bytes applied.

        Encrypts and decrypts alike. The result is the only place the
        output is: no buffer of the package's holds it after the call."""
        if self._generation != _fork.generation:
            self._renew()
        return (self._context or self._closed()).update(data)

    def update_into(self, data: Buffer, out: WritableBuffer) -> int:
        """Writes the transformed data into the first ``len(data)`` bytes of
        the writable buffer ``out`` and returns that count. ``out`` may be
        ``data`` itself (in place); no byte is copied on the way."""
        if self._generation != _fork.generation:
            self._renew()
        return (self._context or self._closed()).update_into(data, out)


class ChaCha20(_Keystream):
    """ChaCha20 with an 8-byte nonce (64-bit block counter) or a 12-byte
    nonce (RFC 8439, 32-bit counter). ``counter`` is the first block used;
    RFC 8439 encryption starts at 1.

    ``module`` is the path of a module file to use instead of the default.
    """

    __slots__ = ()
    #: The two nonce lengths; ``nonce_size`` is the one of this object.
    NONCE_SIZES = (8, 12)

    def __init__(
        self, key: Buffer, nonce: Buffer, counter: int = 0, *, module: Optional[str] = None
    ) -> None:
        context = cipher_binding(module).chacha20(key, nonce, counter)
        # 8 or 12, as the binding checked.
        self.nonce_size = len(nonce) if type(nonce) is bytes else memoryview(nonce).nbytes
        # What _take() does, written out: a one-shot message pays for each
        # call made in making its object.
        self._generation = _fork.generation
        self._context = context


class XChaCha20(_Keystream):
    """XChaCha20 (draft-irtf-cfrg-xchacha, section 2.3) with a 64-bit block
    counter: a 24-byte nonce, safe to choose at random.

    HChaCha20 of the key and the first 16 nonce bytes is the key of the
    8-byte-nonce form, whose nonce is the last 8 nonce bytes. Below block
    2^32 that is the draft's 12-byte form with four zero bytes before them;
    beyond it the counter goes on into the word those zeros fill, as
    libsodium's XChaCha20 does."""

    __slots__ = ()
    NONCE_SIZE = XNONCE_SIZE

    def __init__(
        self, key: Buffer, nonce: Buffer, counter: int = 0, *, module: Optional[str] = None
    ) -> None:
        self.nonce_size = XNONCE_SIZE
        self._take(cipher_binding(module).xchacha20(key, nonce, counter))


def hchacha20(key: Buffer, nonce: Buffer, *, module: Optional[str] = None) -> bytes:
    """The 32-byte HChaCha20 subkey of a 32-byte key and 16 input bytes."""
    return cipher_binding(module).hchacha20(key, nonce)
