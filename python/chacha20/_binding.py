"""The interface beneath the classes: what a binding of the two modules
gives them, and which binding they get.

A binding turns the caller's raw arguments into a native call and its
status into a result or an exception: it checks every argument (types,
lengths, ranges, the room in an output), passes buffers (``bytes`` and
writable buffers in place where it can; anything else copied into memory
it wipes after the call), applies the overlap rule (an input that overlaps
the output other than by starting at the same byte is copied first), wipes
every copy of a key or of data it makes, and raises the exceptions of
``errors.py`` with the messages listed in docs/python.md. Two bindings
implement it with identical results, exceptions and messages: ctypes over
the module files (``_ctypes_binding``), and the CPython extension
``_extension`` (python/extension/), whose module and contexts are the
protocols' objects themselves.

The classes keep the object model (``_object.Guarded``): ``close``,
``with``, the fork rule, the refusal of copies. They take no lock: a
``CipherContext`` or ``StreamContext`` serialises its own calls (a lock of
its own, held for each call, and in a fork child says whether a thread was
in one), and an ``AeadContext``, which holds no state but its key, lets
calls run at once. After ``release()`` the classes call nothing else on a
context; a call that was already waiting for its lock raises
``ValueError("the <class> object is closed")``. A context dropped without
``release()`` releases what it holds itself (the object that held it was
dropped).
"""
from __future__ import annotations

import os
import sys
from typing import Any, Callable, Optional, Protocol, Tuple

from ._types import Buffer, WritableBuffer

__all__ = ["BINDING_VARIABLE", "AeadBinding", "AeadContext", "CipherBinding", "CipherContext",
           "Serialised", "StreamContext", "aead_binding", "cipher_binding", "name"]


class Serialised(Protocol):
    """A context that serialises its own calls: each holds its lock, which a
    call keeping the GIL takes at once unless another thread is in a call
    that released it; a call that finds it held waits with the GIL
    released."""

    @property
    def in_call(self) -> bool:
        """Whether a thread holds the lock. In a fork child, one that the
        child lacks: the context is half way through that call, for ever."""

    def release(self) -> None:
        """Wipes the context, after the call running on another thread if
        there is one. (A context dropped without it releases itself.)"""

    def release_in_child(self) -> None:
        """In a fork child: wipes the context now, without the lock, which
        a thread the child lacks may hold."""


class CipherContext(Serialised, Protocol):
    """One ChaCha20 or XChaCha20 keystream and where it stands."""

    @property
    def position(self) -> int:
        """The keystream byte that the next byte of data meets."""

    def update(self, data: Buffer) -> bytes:
        """``data`` with the next ``len(data)`` keystream bytes applied. At
        the end of the counter raises ``CounterExhaustedError`` with the
        bytes done before it as ``processed`` and ``output``; the position
        moves past them."""

    def update_into(self, data: Buffer, out: WritableBuffer) -> int:
        """The same into the first ``len(data)`` bytes of ``out`` (which may
        be ``data`` itself); returns that count. ``CounterExhaustedError``
        with ``output`` None: the bytes done are in ``out``, nothing after
        them is written."""

    def seek(self, position: int) -> None:
        """Moves the keystream to byte ``position`` (``PositionError`` if
        the counter cannot reach it)."""


class AeadContext(Protocol):
    """One key of ChaCha20-Poly1305 or XChaCha20-Poly1305, copied into
    memory of the context's own. Calls may run on several threads at once."""

    def encrypt(self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer]) -> bytes:
        """Ciphertext followed by the 16-byte tag."""

    def decrypt(self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer]) -> bytes:
        """The plaintext of ciphertext and tag, or ``InvalidTag``."""

    def encrypt_into(self, nonce: Buffer, data: Buffer, out: WritableBuffer,
                     associated_data: Optional[Buffer]) -> int:
        """``len(data) + 16`` bytes into ``out``; ``data`` may start it."""

    def decrypt_into(self, nonce: Buffer, data: Buffer, out: WritableBuffer,
                     associated_data: Optional[Buffer]) -> int:
        """``len(data) - 16`` bytes into ``out``, zeroed on ``InvalidTag``;
        ``out`` may be ``data``."""

    def encrypt_detached(self, nonce: Buffer, data: Buffer,
                         associated_data: Optional[Buffer]) -> Tuple[bytes, bytes]:
        """Ciphertext and tag apart."""

    def decrypt_detached(self, nonce: Buffer, ciphertext: Buffer, tag: Buffer,
                         associated_data: Optional[Buffer]) -> bytes:
        """The plaintext of a ciphertext under a tag given apart."""

    def seal(self, nonce: bytes, data: Buffer, associated_data: Optional[Buffer]) -> bytes:
        """``nonce`` (24 bytes, drawn by the class), ciphertext and tag as
        one string. XChaCha20-Poly1305 only."""

    def open(self, sealed: Buffer, associated_data: Optional[Buffer]) -> bytes:
        """The plaintext of what ``seal`` returned. XChaCha20-Poly1305 only."""

    def release(self) -> None:
        """Wipes the key: at once, or, when calls are running on other
        threads, as the last of them returns. A call that starts after it
        raises ``ValueError`` ("the <name> object is closed")."""


class StreamContext(Serialised, Protocol):
    """One secretstream state, pushing or pulling."""

    @property
    def ended(self) -> bool:
        """Whether a message tagged TAG_FINAL has been pushed or pulled."""

    def push(self, data: Buffer, tag: int, associated_data: Optional[Buffer]) -> bytes:
        """The next message, ``len(data) + 17`` bytes."""

    def push_into(self, data: Buffer, out: WritableBuffer, tag: int,
                  associated_data: Optional[Buffer]) -> int:
        """The next message into ``out``; returns its length."""

    def pull(self, message: Buffer, associated_data: Optional[Buffer]) -> Tuple[bytes, int]:
        """The data and tag of the next message, or ``InvalidTag`` (the
        state unchanged)."""

    def pull_into(self, message: Buffer, out: WritableBuffer,
                  associated_data: Optional[Buffer]) -> Tuple[int, int]:
        """The data into ``out`` (zeroed on ``InvalidTag``): count and tag."""

    def rekey(self) -> None:
        """Changes the stream's key now."""


class CipherBinding(Protocol):
    """The calls of the ``_chacha20`` module."""

    #: "ctypes", or the name of another binding.
    name: str

    def chacha20(self, key: Buffer, nonce: Buffer, counter: int) -> CipherContext:
        """ChaCha20 with an 8- or 12-byte nonce from block ``counter``."""

    def xchacha20(self, key: Buffer, nonce: Buffer, counter: int) -> CipherContext:
        """XChaCha20, a 24-byte nonce, from block ``counter``."""

    def hchacha20(self, key: Buffer, nonce: Buffer) -> bytes:
        """The 32-byte HChaCha20 subkey of a key and 16 bytes."""


class AeadBinding(Protocol):
    """The calls of the ``_chacha20poly1305`` module."""

    name: str

    def chacha20poly1305(self, key: Buffer, owner: str) -> AeadContext:
        """A context of the key; ``owner`` is the class name its refusals say."""

    def xchacha20poly1305(self, key: Buffer, owner: str) -> AeadContext:
        """The same for XChaCha20-Poly1305."""

    def secretstream_push(self, key: Buffer, header: Buffer) -> StreamContext:
        """A stream to push under ``key`` that ``header`` (24 bytes, drawn
        by the class) begins."""

    def secretstream_pull(self, key: Buffer, header: Buffer) -> StreamContext:
        """A stream to pull that ``header`` began."""


# Which binding the classes get, chosen here and only here, once, as the
# package is imported. ``module=`` names a module file, which only the ctypes
# binding loads. Without it: the binding that CHACHA20_BINDING names
# ("extension" or "ctypes"; an ImportError if it cannot be had); else ctypes
# where an environment variable names a module file, which is then loaded;
# else the CPython extension where it loads (CPython 3.11 or later, with
# the extension file in the package: the cp311-abi3 wheels); else ctypes.
from . import _ctypes_binding  # noqa: E402  (after the protocols it implements)
from ._loader import AEAD_ENVIRONMENT_VARIABLE, ENVIRONMENT_VARIABLE  # noqa: E402

#: Names the binding beneath the classes: "extension" or "ctypes".
BINDING_VARIABLE = "CHACHA20_BINDING"
_NAMES = ("extension", "ctypes")


def _extension() -> Tuple[Any, str]:
    """The extension module, or None and why not."""
    if sys.implementation.name != "cpython" or sys.version_info < (3, 11):
        return None, "the extension is for CPython 3.11 and later"
    try:
        from . import _extension as extension
    except ImportError as refusal:
        return None, "it does not load (%s)" % refusal
    return extension, ""


def _choose() -> Tuple[Any, str]:
    """The default binding's module (None for ctypes) and its name."""
    asked = os.environ.get(BINDING_VARIABLE, "")
    if asked and asked not in _NAMES:
        raise ImportError("%s=%s: the bindings are %s" % (BINDING_VARIABLE, asked,
                                                          " and ".join(_NAMES)))
    named = os.environ.get(ENVIRONMENT_VARIABLE) or os.environ.get(AEAD_ENVIRONMENT_VARIABLE)
    if asked == "ctypes" or (not asked and named):
        return None, "ctypes"
    extension, why = _extension()
    if extension is None:
        if asked:
            raise ImportError("%s=extension, but %s" % (BINDING_VARIABLE, why))
        return None, "ctypes"
    return extension, "extension"


_default, name = _choose()


def _extension_cipher(module: Optional[str] = None) -> CipherBinding:
    if module is None:
        return _default  # type: ignore[no-any-return]
    return _ctypes_binding.cipher(module)


def _extension_aead(module: Optional[str] = None) -> AeadBinding:
    if module is None:
        return _default  # type: ignore[no-any-return]
    return _ctypes_binding.aead(module)


#: cipher_binding(module=None): the binding of the ``_chacha20`` module: the
#: default one, or the ctypes binding of the file ``module`` names. (On the
#: ctypes path, the ctypes binding's own function: no call in between.)
cipher_binding: Callable[[Optional[str]], CipherBinding]
#: aead_binding(module=None): the same for the ``_chacha20poly1305`` module.
aead_binding: Callable[[Optional[str]], AeadBinding]
if _default is None:
    cipher_binding, aead_binding = _ctypes_binding.cipher, _ctypes_binding.aead
else:
    cipher_binding, aead_binding = _extension_cipher, _extension_aead
