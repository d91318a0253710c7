"""The header of an encrypted file (format version 2), before its
secretstream; docs/fileformat.md gives the layout byte by byte.

    offset  size
         0     7  magic: 89 58 43 32 30 0d 0a ("\\x89XC20\\r\\n")
         7     1  format version: 2
         8     1  key source: 0 a 32-byte key, 1 a passphrase through scrypt
         9     4  chunk size in bytes, big-endian, 1 to 2^30
        13     1  scrypt's log2 N (0 for a key)
        14     1  scrypt's r (0 for a key)
        15     1  scrypt's p (0 for a key)
        16    16  scrypt's salt (zeros for a key)

The 32 bytes are the associated data of the stream's first chunk, so that a
header changed in any byte fails to decrypt. The high byte and the CR LF of
the magic show a transfer that changed bytes; a file that lacks the magic is
one of release 1.2, a secretstream alone.
"""
from __future__ import annotations

import struct
from typing import NamedTuple, Optional

from ._file_error import StreamFileError
from ._passphrase import SALT_SIZE, Cost, check

MAGIC = b"\x89XC20\r\n"
VERSION = 2
SIZE = 32
KEY = 0
PASSPHRASE = 1
MAX_CHUNK_SIZE = 1 << 30

_LAYOUT = struct.Struct(">7sBBIBBB16s")
assert _LAYOUT.size == SIZE


class Header(NamedTuple):
    chunk_size: int
    #: scrypt's parameters and salt for a passphrase; None for a key.
    cost: Optional[Cost]
    salt: bytes


def check_chunk_size(chunk_size: int) -> None:
    if type(chunk_size) is not int or not 1 <= chunk_size <= MAX_CHUNK_SIZE:
        raise ValueError("chunk_size must be an int from 1 to %d, not %r"
                         % (MAX_CHUNK_SIZE, chunk_size))


def encode(header: Header) -> bytes:
    check_chunk_size(header.chunk_size)
    if header.cost is None:
        return _LAYOUT.pack(MAGIC, VERSION, KEY, header.chunk_size, 0, 0, 0, bytes(SALT_SIZE))
    return _LAYOUT.pack(MAGIC, VERSION, PASSPHRASE, header.chunk_size, *header.cost,
                        header.salt)


def decode(data: bytes) -> Header:
    """The header of ``data`` (SIZE bytes that start with MAGIC), or
    ``StreamFileError`` for one this release cannot or will not read."""
    _, version, source, chunk_size, log_n, r, p, salt = _LAYOUT.unpack(data)
    if version != VERSION:
        if version > VERSION:
            raise StreamFileError("the file is of format version %d, from a later release; this "
                                  "one reads versions 1 (release 1.2) and 2" % version, "version")
        raise StreamFileError("the header names format version %d, which no release wrote"
                              % version, "header")
    if not 1 <= chunk_size <= MAX_CHUNK_SIZE:
        raise StreamFileError("the header's chunk size, %d bytes, is not 1 to %d"
                              % (chunk_size, MAX_CHUNK_SIZE), "header")
    if source == KEY:
        if (log_n, r, p, salt) != (0, 0, 0, bytes(SALT_SIZE)):
            raise StreamFileError("the header of a file encrypted with a key has scrypt "
                                  "parameters", "header")
        return Header(chunk_size, None, salt)
    if source != PASSPHRASE:
        raise StreamFileError("the header names key source %d, which this release does not "
                              "know" % source, "header")
    cost = Cost(log_n, r, p)
    check(cost)
    return Header(chunk_size, cost, salt)
