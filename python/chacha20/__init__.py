"""ChaCha20-Poly1305 and XChaCha20-Poly1305 over the _chacha20poly1305
module, and ChaCha20, XChaCha20 and HChaCha20 over the _chacha20 module.

For messages, the AEAD: it detects any change to them. For data in pieces,
or too large for memory, ``SecretStreamEncryptor`` and
``SecretStreamDecryptor`` (libsodium's secretstream), and for files
``chacha20.files``.

    >>> from chacha20 import XChaCha20Poly1305
    >>> key = XChaCha20Poly1305.generate_key()
    >>> box = XChaCha20Poly1305(key)
    >>> sealed = box.seal(b"attack at dawn")  # random nonce || ciphertext || tag
    >>> box.open(sealed)
    b'attack at dawn'

The stream ciphers are its building blocks: unauthenticated, and never to be
used twice with one key and nonce pair.

    >>> import os
    >>> from chacha20 import ChaCha20
    >>> nonce = os.urandom(12)
    >>> with ChaCha20(key, nonce) as c:
    ...     ciphertext = c.update(b"attack at dawn")
    >>> ChaCha20(key, nonce).update(ciphertext)
    b'attack at dawn'
"""
from __future__ import annotations

from typing import Any

from ._binding import name as backend
from ._loader import AEAD_ENVIRONMENT_VARIABLE, ENVIRONMENT_VARIABLE
from ._types import Buffer, WritableBuffer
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
from .secretstream import SecretStreamDecryptor, SecretStreamEncryptor

from ._version import __version__

__all__ = [
    "AEAD_ENVIRONMENT_VARIABLE",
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
    "SecretStreamDecryptor",
    "SecretStreamEncryptor",
    "WritableBuffer",
    "XChaCha20",
    "XChaCha20Poly1305",
    "backend",
    "hchacha20",
]


def __getattr__(name: str) -> Any:
    # The loader's function, exported here until 1.2; kept for callers of it.
    if name == "find_module":
        import warnings

        from ._loader import find_module

        warnings.warn("chacha20.find_module is deprecated; the module files are the "
                      "package's to find", DeprecationWarning, stacklevel=2)
        return find_module
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
