"""ChaCha20, XChaCha20 and HChaCha20 over the _chacha20 module.

    >>> from chacha20 import ChaCha20
    >>> with ChaCha20(key, nonce) as c:
    ...     ciphertext = c.update(plaintext)

The cipher is unauthenticated: for messages use the AEAD, which detects
any change to them, and never use one key and nonce pair twice:

    >>> from chacha20 import XChaCha20Poly1305
    >>> box = XChaCha20Poly1305(key)
    >>> sealed = box.seal(b"attack at dawn")  # random nonce || ciphertext || tag
    >>> box.open(sealed)
    b'attack at dawn'
"""
from __future__ import annotations

from ._buffers import Buffer, WritableBuffer
from ._native import ENVIRONMENT_VARIABLE, find_module
from .aead import ChaCha20Poly1305, XChaCha20Poly1305
from .cipher import ChaCha20, XChaCha20, hchacha20
from .errors import (
    ChaCha20Error,
    CounterExhaustedError,
    InvalidTag,
    KeyLengthError,
    ModuleMemoryError,
    ModuleNotFound,
    NonceLengthError,
    NullArgumentError,
    PositionError,
)

from ._version import __version__

__all__ = [
    "Buffer",
    "ENVIRONMENT_VARIABLE",
    "ChaCha20",
    "ChaCha20Error",
    "ChaCha20Poly1305",
    "CounterExhaustedError",
    "InvalidTag",
    "KeyLengthError",
    "ModuleMemoryError",
    "ModuleNotFound",
    "NonceLengthError",
    "NullArgumentError",
    "PositionError",
    "WritableBuffer",
    "XChaCha20",
    "XChaCha20Poly1305",
    "find_module",
    "hchacha20",
]
