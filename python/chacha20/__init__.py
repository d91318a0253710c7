"""ChaCha20, XChaCha20 and HChaCha20 over the _chacha20 module.

    >>> from chacha20 import ChaCha20
    >>> with ChaCha20(key, nonce) as c:
    ...     ciphertext = c.update(plaintext)

The cipher is unauthenticated: use an AEAD for messages, and never use one
key and nonce pair twice.
"""
from __future__ import annotations

from ._buffers import Buffer, WritableBuffer
from ._native import ENVIRONMENT_VARIABLE, find_module
from .cipher import ChaCha20, XChaCha20, hchacha20
from .errors import (
    ChaCha20Error,
    CounterExhaustedError,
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
    "CounterExhaustedError",
    "KeyLengthError",
    "ModuleMemoryError",
    "ModuleNotFound",
    "NonceLengthError",
    "NullArgumentError",
    "PositionError",
    "WritableBuffer",
    "XChaCha20",
    "find_module",
    "hchacha20",
]
