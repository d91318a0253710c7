"""Key files and passphrase files for the command: opened without blocking
and checked before a byte is read, so that a FIFO cannot hang the command
and a file that others could have read or written is not trusted."""
from __future__ import annotations

import binascii
import os
import stat
from typing import Tuple

KEY_SIZE = 32
#: The most read of a passphrase file, of which the first line is taken.
PASSPHRASE_LIMIT = 1 << 16

_KINDS = {stat.S_IFDIR: "a folder", stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a device",
          stat.S_IFBLK: "a device", stat.S_IFSOCK: "a socket", stat.S_IFLNK: "a link"}


class Unusable(Exception):
    """A key or passphrase file that is refused, and why."""


def _read(path: str, what: str, limit: int) -> Tuple[bytes, os.stat_result]:
    """Up to ``limit`` bytes of the regular file at ``path``, owned by the
    user (or root) and readable by its owner alone, and its status."""
    flags = (os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
             | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        raise Unusable("cannot read the %s %s: %s" % (what, path, error.strerror)) from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            kind = _KINDS.get(stat.S_IFMT(info.st_mode), "not a regular file")
            raise Unusable("the %s %s is %s; it must be a regular file" % (what, path, kind))
        if os.name == "posix":
            if info.st_uid not in (os.geteuid(), 0):
                raise Unusable("the %s %s belongs to user %d, not to you (%d) or root; whoever "
                               "owns it may have changed it" % (what, path, info.st_uid,
                                                                os.geteuid()))
            if info.st_mode & 0o077:
                raise Unusable("the %s %s may be read or changed by others (mode %03o); make it "
                               "the owner's alone: chmod 600 %s"
                               % (what, path, stat.S_IMODE(info.st_mode), path))
        # Non-blocking reads of a regular file read as usual.
        content = b""
        while len(content) < limit:
            piece = os.read(descriptor, limit - len(content))
            if not piece:
                break
            content += piece
        return content, info
    except OSError as error:
        raise Unusable("cannot read the %s %s: %s" % (what, path, error.strerror)) from None
    finally:
        os.close(descriptor)


def read_key(path: str) -> Tuple[bytes, os.stat_result]:
    """The key of a key file: 32 bytes, or 64 hexadecimal digits and
    optionally a newline."""
    content, info = _read(path, "key file", 256)
    if len(content) == KEY_SIZE:
        return content, info
    digits = content[:-1] if content.endswith(b"\n") else content
    if len(digits) == 2 * KEY_SIZE:
        try:
            return binascii.unhexlify(digits), info
        except binascii.Error:
            pass
    raise Unusable("the key file %s holds %s bytes; a key file holds the %d key bytes, or %d "
                   "hexadecimal digits and a newline (keygen makes one)"
                   % (path, len(content) if len(content) < 256 else "more than 255",
                      KEY_SIZE, 2 * KEY_SIZE))


def read_passphrase(path: str) -> Tuple[bytes, os.stat_result]:
    """The first line of a passphrase file, without its line end (LF or
    CR LF)."""
    content, info = _read(path, "passphrase file", PASSPHRASE_LIMIT)
    line = content.split(b"\n", 1)[0]
    if line.endswith(b"\r"):
        line = line[:-1]
    if not line:
        raise Unusable("the passphrase file %s has an empty first line" % path)
    return line, info
