"""Files encrypted with a key or a passphrase, in chunks that are each
authenticated: a 32-byte header (format version 2: the chunk size and the
key source, docs/fileformat.md), then libsodium's secretstream of the input
in chunks of ``chunk_size`` bytes, the last tagged FINAL.

    >>> import os
    >>> from chacha20 import files
    >>> key = os.urandom(32)
    >>> with files.open("notes.enc", "wb", key=key) as f:   # doctest: +SKIP
    ...     f.write(b"meet at noon\\n")
    >>> with files.open("notes.enc", "rb", key=key) as f:   # doctest: +SKIP
    ...     f.read()
    b'meet at noon\\n'

``encrypt_file`` and ``decrypt_file`` do the same for whole files or file
objects. Every file of release 1.2 (a secretstream alone, without the
header) still decrypts: a file without the header is read as one, with the
chunk size given (64 KiB unless told).

A target path gets a file that has no name until all went well: when
decrypting, until the whole stream verified, so that a wrong key, a damaged
or truncated file, a full disk or a signal leaves the target as it was (on
Linux, not even SIGKILL leaves a temporary file). It is flushed to the disk
before it is named, and is readable by its owner alone (mode 0600). A
target that is a device or a FIFO is written to directly. Memory stays at a
few MiB whatever the size of the file, at the default chunk size.
"""
from __future__ import annotations

import builtins
import io
import os
import tempfile
from typing import IO, Any, Callable, Literal, Optional, Tuple, Union, overload

from . import _fileformat, _passphrase
from ._buffers import wipe
from ._file_error import StreamFileError
from ._filereader import DecryptingReader, read_into
from ._filewriter import BLOCK, EncryptingWriter
from ._passphrase import Passphrase
from ._target import Target as _Target
from ._target import open_target, write_all
from ._types import Buffer

__all__ = [
    "CHUNK_SIZE",
    "MAX_CHUNK_SIZE",
    "DecryptingReader",
    "EncryptingWriter",
    "StreamFileError",
    "decrypt_file",
    "encrypt_file",
    "open",
]

#: Bytes of input per chunk, unless the caller chooses another size.
CHUNK_SIZE = 65536
#: The largest chunk size: a reader holds a chunk or two in memory.
MAX_CHUNK_SIZE = _fileformat.MAX_CHUNK_SIZE

#: A path, or a binary file object open for reading or for writing.
Source = Union[str, "os.PathLike[str]", IO[bytes], io.RawIOBase, io.BufferedIOBase]
Target = Source
#: Called after each block (about 1 MiB) with the bytes of input done so far.
Progress = Callable[[int], None]


def _is_path(where: Any) -> bool:
    return isinstance(where, (str, bytes, os.PathLike))


def _name(where: Any) -> str:
    path = os.fspath(where)
    return path if isinstance(path, str) else os.fsdecode(path)


def _key_source(key: Optional[Buffer], passphrase: Optional[Passphrase]) -> None:
    if (key is None) == (passphrase is None):
        raise TypeError("give key= or passphrase=, one of the two")


def _writer(target: _Target, key: Optional[Buffer], passphrase: Optional[Passphrase],
            chunk_size: int) -> EncryptingWriter:
    """A writer to ``target`` under the key, or one derived from the
    passphrase with a new salt; the target is discarded if it fails."""
    try:
        _key_source(key, passphrase)
        _fileformat.check_chunk_size(chunk_size)
        if passphrase is not None:
            salt = os.urandom(_passphrase.SALT_SIZE)
            cost = _passphrase.DEFAULT
            key = _passphrase.derive(passphrase, salt, cost)
            header = _fileformat.Header(chunk_size, cost, salt)
        else:
            header = _fileformat.Header(chunk_size, None, b"")
        assert key is not None
        return EncryptingWriter(target, key, _fileformat.encode(header), chunk_size)
    except BaseException:
        target.discard()
        raise


def _reader(source: Any, key: Optional[Buffer], passphrase: Optional[Passphrase],
            chunk_size: int, name: Optional[str] = None) -> DecryptingReader:
    _key_source(key, passphrase)
    if not _is_path(source):
        return DecryptingReader(source, key, passphrase, chunk_size, name)
    name = _name(source)
    file = builtins.open(name, "rb", buffering=0)
    try:
        return DecryptingReader(file, key, passphrase, chunk_size, name, owned=True)
    except BaseException:
        file.close()
        raise


@overload
def open(file: Source, mode: Literal["rb", "r"] = "rb", *, key: Optional[Buffer] = None,
         passphrase: Optional[Passphrase] = None,
         chunk_size: int = CHUNK_SIZE) -> DecryptingReader: ...


@overload
def open(file: Source, mode: Literal["wb", "w", "xb", "x"], *, key: Optional[Buffer] = None,
         passphrase: Optional[Passphrase] = None,
         chunk_size: int = CHUNK_SIZE) -> EncryptingWriter: ...


def open(file: Source, mode: str = "rb", *, key: Optional[Buffer] = None,
         passphrase: Optional[Passphrase] = None,
         chunk_size: int = CHUNK_SIZE) -> Union[DecryptingReader, EncryptingWriter]:
    """An encrypted file, as ``gzip.open`` gives a compressed one: a path or
    a binary file object, with a 32-byte ``key`` or a ``passphrase`` (str,
    as UTF-8, or bytes), one of the two.

    Mode ``"rb"`` returns a ``DecryptingReader``, which reads the header
    at once (deriving a passphrase's key) and raises ``StreamFileError`` at
    the first chunk that fails to authenticate, never returning a byte of
    it; ``chunk_size`` is used for a file of release 1.2 alone (the header
    of later files holds theirs). Mode ``"wb"`` returns an
    ``EncryptingWriter`` in chunks of ``chunk_size`` bytes, whose ``close``
    writes the last chunk; for a path, it makes the file then (replacing
    one that was there; ``"xb"`` refuses one). Both are context managers
    and zero their buffers when closed; neither closes a file object it
    was given."""
    if mode in ("rb", "r"):
        return _reader(file, key, passphrase, chunk_size)
    if mode in ("wb", "w", "xb", "x"):
        _key_source(key, passphrase)
        target = (open_target(_name(file), replace=mode[0] == "w") if _is_path(file)
                  else _Target(file))
        return _writer(target, key, passphrase, chunk_size)
    raise ValueError("mode must be 'rb' or 'wb' (or 'xb'), not %r" % (mode,))


def _encrypt(source: Any, name: Optional[str], writer: EncryptingWriter,
             progress: Optional[Progress]) -> int:
    """All of ``source`` through ``writer``, then its FINAL chunk."""
    buffer = bytearray(BLOCK)
    view = memoryview(buffer)
    done = 0
    try:
        with writer:
            while True:
                try:
                    count = read_into(source, view)
                except OSError as error:
                    if error.filename is None and name is not None:
                        error.filename = name
                    raise
                if not count:
                    break
                writer.write(view[:count])
                done += count
                if progress is not None:
                    progress(done)
    finally:
        view.release()
        wipe(buffer)
    return done


def _decrypt(reader: DecryptingReader, target: _Target, progress: Optional[Progress],
             each_chunk: bool = False) -> int:
    """All of ``reader`` into ``target``, about 1 MiB a write, or each chunk
    as soon as it authenticated; on a failure, what authenticated before it
    is written first. Returns the bytes of plaintext."""
    buffer = bytearray(BLOCK)
    view = memoryview(buffer)
    done = 0
    try:
        while True:
            used = 0
            try:
                while used < len(buffer):
                    count = reader.readinto1(view[used:])
                    if not count:
                        break
                    used += count
                    if each_chunk:
                        break
            finally:
                if used:
                    target.write(view[:used])
                    done += used
            if progress is not None:
                progress(reader.consumed)
            if not used:
                return done
    finally:
        view.release()
        wipe(buffer)


def _opened_source(source: Source) -> Tuple[Any, Optional[str], bool]:
    """The file object to read, its name, and whether it is ours to close."""
    if _is_path(source):
        return builtins.open(_name(source), "rb", buffering=0), _name(source), True
    return source, None, False


def encrypt_file(source: Source, target: Target, key: Optional[Buffer] = None, *,
                 passphrase: Optional[Passphrase] = None, chunk_size: int = CHUNK_SIZE,
                 progress: Optional[Progress] = None) -> int:
    """Encrypts ``source`` into ``target`` (paths or binary file objects)
    under the 32-byte ``key`` or a ``passphrase``; returns the bytes of
    input. A target path is replaced only once the whole input is
    encrypted. ``progress`` gets the bytes of input done so far."""
    _key_source(key, passphrase)
    _fileformat.check_chunk_size(chunk_size)
    file, name, owned = _opened_source(source)
    try:
        sink = open_target(_name(target), replace=True) if _is_path(target) else _Target(target)
        return _encrypt(file, name, _writer(sink, key, passphrase, chunk_size), progress)
    finally:
        if owned:
            file.close()


def decrypt_file(source: Source, target: Target, key: Optional[Buffer] = None, *,
                 passphrase: Optional[Passphrase] = None, chunk_size: int = CHUNK_SIZE,
                 progress: Optional[Progress] = None) -> int:
    """Decrypts ``source`` (a path or a binary file object) with its 32-byte
    ``key`` or ``passphrase`` into ``target``; returns the bytes of
    plaintext. ``chunk_size`` is used for a file of release 1.2 alone.

    Raises ``StreamFileError`` for a wrong key or passphrase, a damaged,
    truncated or extended file, or one not encrypted, and then nothing is
    written: a target path is replaced only once the whole stream verified,
    and a target file object gets the plaintext only then, from an unnamed
    temporary file (``chacha20.files.open`` streams it instead).
    ``progress`` gets the bytes of the file read so far."""
    with _reader(source, key, passphrase, chunk_size) as reader:
        if _is_path(target):
            sink = open_target(_name(target), replace=True)
            try:
                done = _decrypt(reader, sink, progress)
                sink.commit()
            except BaseException:
                sink.discard()
                raise
            return done
        with tempfile.TemporaryFile() as spool:
            done = _decrypt(reader, _Target(spool), progress)
            spool.seek(0)
            _copy(spool, _Target(target))
            return done


def _copy(source: Any, target: _Target) -> None:
    buffer = bytearray(BLOCK)
    view = memoryview(buffer)
    try:
        while True:
            count = read_into(source, view)
            if not count:
                break
            write_all(target.file.write, view[:count], None)
        target.flush()
    finally:
        view.release()
        wipe(buffer)
