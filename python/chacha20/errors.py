"""Exceptions of the chacha20 package.

Every non-zero status of the module has a class that carries it in
``status``; the package raises the same classes for the refusals that it
can tell before calling the module. Every class survives pickling with its
attributes, so that it can come back from a worker process.
"""
from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple, Type

__all__ = ["ChaCha20Error", "CounterExhaustedError", "InvalidTag", "KeyLengthError",
           "ModuleMemoryError", "ModuleNotFound", "NonceLengthError", "NullArgumentError",
           "PositionError"]

NULL_ARG = 1
NOMEM = 2
KEY_LENGTH = 6
NONCE_LENGTH = 7
EXHAUSTED = 10
POSITION = 11
AUTHENTICATION = 12


class ChaCha20Error(Exception):
    """A refusal by the module, or one that the package made in its stead."""

    status: int

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (self.args[0], self.status)


class NullArgumentError(ChaCha20Error, ValueError):
    """Status 1: a required pointer was null."""


class ModuleMemoryError(ChaCha20Error, MemoryError):
    """Status 2: the module could not allocate its context record."""


class KeyLengthError(ChaCha20Error, ValueError):
    """Status 6: the key is not 32 bytes."""


class NonceLengthError(ChaCha20Error, ValueError):
    """Status 7: the nonce length does not fit the cipher."""


class PositionError(ChaCha20Error, ValueError):
    """Status 11: a keystream position or counter the cipher cannot reach."""


class CounterExhaustedError(ChaCha20Error, OverflowError):
    """Status 10: the block counter ran out.

    ``processed`` bytes were transformed before the end of the counter, and
    the position has moved past them. From ``update``, they are ``output``;
    from ``update_into`` (``output`` is None) they are in the first
    ``processed`` bytes of the caller's buffer, and nothing after them was
    written.
    """

    processed: int
    output: Optional[bytes]

    def __init__(self, message: str, processed: int, output: Optional[bytes] = None) -> None:
        super().__init__(message, EXHAUSTED)
        self.processed = processed
        self.output = output

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (self.args[0], self.processed, self.output)


class InvalidTag(ChaCha20Error):
    """Status 12: authentication failed. The tag does not match the key,
    nonce, associated data and ciphertext; no plaintext is returned, and an
    output buffer given for it has been zeroed.

    Not a ``ValueError`` (since 1.2): an ``except ValueError`` written for bad
    arguments must not swallow a forgery."""

    def __init__(
        self, message: str = "authentication failed", status: int = AUTHENTICATION
    ) -> None:
        super().__init__(message, status)


class ModuleNotFound(ImportError):
    """No module file was found; ``searched`` lists the places tried.

    An ``ImportError``: the package cannot work without its module. ``module``
    is the file's stem: ``_chacha20``, or ``_chacha20poly1305`` for the AEAD;
    ``variable`` the environment variable that can name it."""

    searched: List[str]

    def __init__(
        self, searched: List[str], module: str = "_chacha20", variable: str = "CHACHA20_MODULE"
    ) -> None:
        super().__init__(
            "no %s module file found; looked at: %s. Install the chacha20 wheel for "
            "this platform, which holds one, or build one (cmake --workflow --preset release "
            "gives build/release/%s.*) and name it with module= or the environment "
            "variable %s" % (module, "; ".join(searched), module, variable)
        )
        self.searched = searched
        self.module = module
        self.variable = variable

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (self.searched, self.module, self.variable)


_BY_STATUS: Dict[int, Type[ChaCha20Error]] = {
    NULL_ARG: NullArgumentError,
    NOMEM: ModuleMemoryError,
    KEY_LENGTH: KeyLengthError,
    NONCE_LENGTH: NonceLengthError,
    POSITION: PositionError,
    AUTHENTICATION: InvalidTag,
}


def status_error(function: str, status: int) -> ChaCha20Error:
    """The exception for a non-zero status of the module function
    ``function``; status 10 needs a count, which ``too_long`` gives where
    it means a message beyond the counter."""
    cls = _BY_STATUS.get(status, ChaCha20Error)
    return cls("%s returned status %d" % (function, status), status)


def too_long(length: int, longest: int) -> CounterExhaustedError:
    """A message of ``length`` bytes refused before anything was done:
    longer than the counter allows."""
    return CounterExhaustedError(
        "the message is %d bytes; the longest is %d" % (length, longest), 0)
