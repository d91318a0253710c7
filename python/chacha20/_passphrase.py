"""Keys from passphrases: scrypt (RFC 7914, ``hashlib.scrypt``) with a
random 16-byte salt, its parameters kept in the file's header.

The parameters chosen for new files, N = 2^17, r = 8, p = 4, take 128 MiB
(their time: docs/fileformat.md). A header may ask
for others, up to 1 GiB of memory (128 * N * r bytes) and four times that in
work (128 * N * r * p): beyond, a crafted file could exhaust the machine, so
it is refused before scrypt runs.
"""
from __future__ import annotations

import hashlib
from typing import NamedTuple, Union

from ._file_error import StreamFileError

SALT_SIZE = 16
MAX_MEMORY = 1 << 30
MAX_WORK = 4 * MAX_MEMORY

#: What a passphrase may be given as: text (encoded as UTF-8) or bytes.
Passphrase = Union[str, bytes, bytearray]


class Cost(NamedTuple):
    """scrypt's parameters: N = 2 ** log_n, r and p."""

    log_n: int
    r: int
    p: int

    def memory(self) -> int:
        return 128 * (1 << self.log_n) * self.r


DEFAULT = Cost(17, 8, 4)


def check(cost: Cost) -> None:
    """Refuses what a header may ask for but this release will not run."""
    # RFC 7914: N > 1 and N < 2^(16 r).
    if not 1 <= cost.log_n < 16 * cost.r or cost.p < 1:
        raise StreamFileError("the header's scrypt parameters (log2 N %d, r %d, p %d) are not "
                              "valid" % cost, "header")
    if cost.memory() > MAX_MEMORY or cost.memory() * cost.p > MAX_WORK:
        raise StreamFileError(
            "the header asks scrypt for %s of memory (log2 N %d, r %d, p %d); this release "
            "allows at most 1 GiB, and 4 GiB of work (N * r * p * 128 bytes)"
            % (_size(cost.memory()), cost.log_n, cost.r, cost.p), "header")


def _size(count: int) -> str:
    return "%d MiB" % (count >> 20) if count >= 1 << 20 else "%d bytes" % count


def encoded(passphrase: Passphrase) -> bytes:
    """The passphrase's bytes: text as UTF-8, bytes as they are."""
    if isinstance(passphrase, str):
        data = passphrase.encode("utf-8")
    elif isinstance(passphrase, (bytes, bytearray)):
        data = bytes(passphrase)
    else:
        raise TypeError("passphrase must be str or bytes, not %s" % type(passphrase).__name__)
    if not data:
        raise ValueError("the passphrase is empty")
    return data


def derive(passphrase: Passphrase, salt: bytes, cost: Cost) -> bytes:
    """The 32-byte key for ``passphrase`` under ``salt`` and ``cost``."""
    check(cost)
    scrypt = getattr(hashlib, "scrypt", None)
    if scrypt is None:
        raise NotImplementedError("this Python's hashlib has no scrypt (PyPy's has none), which "
                                  "passphrases need: use a key, or CPython")
    n, r, p = 1 << cost.log_n, cost.r, cost.p
    secret = encoded(passphrase)
    try:
        # OpenSSL counts the salted blocks besides the table: 128 r (N + p + 2).
        return bytes(scrypt(secret, salt=salt, n=n, r=r, p=p,
                            maxmem=128 * r * (n + p + 2) + (1 << 16), dklen=32))
    except ValueError as error:
        raise StreamFileError("scrypt refused the header's parameters (log2 N %d, r %d, p %d): "
                              "%s" % (cost.log_n, r, p, error), "header") from None
