"""The command: ``python -m chacha20 keygen|encrypt|decrypt``.

Files are encrypted as ``chacha20.files`` writes them: libsodium's
secretstream in chunks, readable by libsodium too.
"""
from __future__ import annotations

import argparse
import binascii
import os
import stat
import sys
import time
from typing import Any, Callable, List, Optional

from .files import CHUNK_SIZE, StreamFileError, decrypt_file, encrypt_file
from .secretstream import KEY_SIZE

#: Exit statuses.
OK = 0
DOES_NOT_DECRYPT = 1  # wrong key, damaged, truncated: nothing was written
UNUSABLE = 2  # the command line, a key file, or a file that cannot be read or written

#: The largest --chunk-size: a reader holds a few chunks in memory.
MAX_CHUNK = 1 << 30

#: Inputs from this size have their progress shown, when stderr is a terminal.
PROGRESS_FROM = 64 << 20

_EPILOG = """\
exit statuses: 0 done; 1 the input does not decrypt (a wrong key, or a damaged or
truncated file), and nothing was written; 2 a wrong command line, an unusable key
file, or a file that cannot be read or written.

A key file holds the 32 key bytes, or 64 hexadecimal digits and a newline, and must
be readable by its owner only (chmod 600). IN or OUT may be - for standard input or
output. A file encrypted with --chunk-size N decrypts only with the same N."""


class _Refused(Exception):
    """A message for the user and the exit status to go with it."""

    def __init__(self, message: str, status: int = UNUSABLE) -> None:
        super().__init__(message)
        self.status = status


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m chacha20", epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Encrypts and decrypts files with XChaCha20-Poly1305 in chunks "
                    "(libsodium's secretstream), detecting any change, truncation or "
                    "wrong key.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    keygen = commands.add_parser("keygen", help="write a new random key to KEYFILE")
    keygen.add_argument("keyfile", metavar="KEYFILE")
    for name, verb in (("encrypt", "encrypt"), ("decrypt", "decrypt")):
        command = commands.add_parser(name, help="%s IN into OUT" % verb, epilog=_EPILOG,
                                      formatter_class=argparse.RawDescriptionHelpFormatter)
        command.add_argument("--key-file", required=True, metavar="KEYFILE")
        command.add_argument("--chunk-size", type=int, default=CHUNK_SIZE, metavar="BYTES",
                             help="bytes of input per chunk (default %d)" % CHUNK_SIZE)
        command.add_argument("input", metavar="IN")
        command.add_argument("output", metavar="OUT")
    return parser


def _keygen(path: str) -> None:
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL
                             | getattr(os, "O_BINARY", 0), 0o600)
    except FileExistsError:
        raise _Refused("%s exists; a new key does not overwrite one: remove it first, or "
                       "choose another name" % path) from None
    except OSError as error:
        raise _Refused("cannot create %s: %s" % (path, error.strerror)) from None
    with os.fdopen(descriptor, "wb") as f:
        f.write(os.urandom(KEY_SIZE))


def _read_key(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            info = os.fstat(f.fileno())
            content = f.read(256)
    except OSError as error:
        raise _Refused("cannot read the key file %s: %s" % (path, error.strerror)) from None
    if os.name == "posix" and info.st_mode & 0o077:
        raise _Refused("the key file %s may be read by others (mode %03o); make it the owner's "
                       "alone: chmod 600 %s" % (path, stat.S_IMODE(info.st_mode), path))
    if len(content) == KEY_SIZE:
        return content
    digits = content[:-1] if content.endswith(b"\n") else content
    if len(digits) == 2 * KEY_SIZE:
        try:
            return binascii.unhexlify(digits)
        except binascii.Error:
            pass
    raise _Refused("the key file %s holds %s bytes; a key file holds the %d key bytes, or %d "
                   "hexadecimal digits and a newline (python -m chacha20 keygen makes one)"
                   % (path, len(content) if len(content) < 256 else "more than 255",
                      KEY_SIZE, 2 * KEY_SIZE))


class _Progress:
    """``\\r``-updated percentages on stderr, a few times a second."""

    def __init__(self, verb: str, total: int) -> None:
        self.verb, self.total, self.shown = verb, total, 0.0

    def __call__(self, done: int) -> None:
        now = time.monotonic()
        if now - self.shown >= 0.25:
            self.shown = now
            sys.stderr.write("\r%s: %3d%% of %d MiB" % (self.verb, 100 * done // self.total,
                                                       self.total >> 20))
            sys.stderr.flush()

    def end(self) -> None:
        if self.shown:
            sys.stderr.write("\r%s: 100%% of %d MiB\n" % (self.verb, self.total >> 20))


def _input_size(source: Any) -> int:
    try:
        info = os.stat(source) if isinstance(source, str) else os.fstat(source.fileno())
    except (OSError, ValueError, AttributeError):
        return 0
    return info.st_size if stat.S_ISREG(info.st_mode) else 0


def _run(command: str, key: bytes, input_name: str, output_name: str, chunk_size: int) -> None:
    source: Any = sys.stdin.buffer if input_name == "-" else input_name
    target: Any = sys.stdout.buffer if output_name == "-" else output_name
    if command == "encrypt" and output_name == "-" and sys.stdout.isatty():
        raise _Refused("the output is a terminal; give a file name as OUT, or redirect it")
    if isinstance(source, str) and not os.path.exists(source):
        raise _Refused("cannot read %s: no such file" % source)
    size = _input_size(source)
    progress: Optional[_Progress] = None
    if size >= PROGRESS_FROM and sys.stderr.isatty():
        progress = _Progress(command + "ing " + input_name, size)
    run: Callable[..., int] = encrypt_file if command == "encrypt" else decrypt_file
    try:
        run(source, target, key, chunk_size=chunk_size, progress=progress)
    except StreamFileError as error:
        kept = ("standard output got nothing" if output_name == "-"
                else "%s was not written" % output_name)
        raise _Refused("%s does not decrypt: %s; %s" % (input_name, error, kept),
                       DOES_NOT_DECRYPT) from None
    except OSError as error:
        where = error.filename if error.filename else (input_name + " or " + output_name)
        kept = ("standard output may have part of it" if output_name == "-"
                else "%s was not written" % output_name)
        raise _Refused("cannot %s: %s: %s; %s"
                       % (command, where, error.strerror or error, kept)) from None
    if progress is not None:
        progress.end()


def main(argv: Optional[List[str]] = None) -> int:
    arguments = _parser().parse_args(argv)
    try:
        if arguments.command == "keygen":
            _keygen(arguments.keyfile)
            return OK
        if not 1 <= arguments.chunk_size <= MAX_CHUNK:
            raise _Refused("--chunk-size must be 1 to %d bytes, not %d"
                           % (MAX_CHUNK, arguments.chunk_size))
        key = _read_key(arguments.key_file)
        _run(arguments.command, key, arguments.input, arguments.output, arguments.chunk_size)
    except _Refused as refusal:
        sys.stderr.write("python -m chacha20: %s\n" % refusal)
        return refusal.status
    except KeyboardInterrupt:
        sys.stderr.write("python -m chacha20: interrupted; %s was not written\n"
                         % arguments.output)
        return 130
    return OK


if __name__ == "__main__":
    sys.exit(main())
