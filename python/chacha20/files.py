"""Files encrypted as one secretstream: the 24-byte header, then the input
in chunks of ``CHUNK_SIZE`` bytes, each pushed as a message, the last tagged
FINAL with what remains (0 to ``CHUNK_SIZE`` bytes). Nothing else is in the
file, so libsodium's ``crypto_secretstream_xchacha20poly1305_pull`` reads it
in pieces of ``CHUNK_SIZE + 17`` bytes, and ``decrypt_file`` reads what
libsodium pushed that way.

    >>> from chacha20.files import encrypt_file, decrypt_file
    >>> encrypt_file("notes.txt", "notes.txt.enc", key)   # doctest: +SKIP
    >>> decrypt_file("notes.txt.enc", "notes.txt", key)   # doctest: +SKIP

Memory stays at about 3 MiB (three chunks, if larger) whatever the file's size:
files are read and written about 1 MiB at a time. A path given as the
target is written through a temporary file beside it, renamed over it only
once all went well; when decrypting, only once the whole stream verified, so
a wrong key, a damaged or a truncated file leaves the target as it was. A
file so made is readable by its owner only (mode 0600), as the temporary
file was. A target file object gets the plaintext only once the stream
verified, from an unnamed temporary file in the system's temporary folder.
"""
from __future__ import annotations

import io
import os
import shutil
import tempfile
from typing import IO, Any, Callable, Iterator, Optional, Tuple, Union

from ._buffers import Buffer
from .errors import InvalidTag
from .secretstream import (
    HEADER_SIZE,
    OVERHEAD,
    TAG_FINAL,
    TAG_MESSAGE,
    SecretStreamDecryptor,
    SecretStreamEncryptor,
)

#: Bytes of input per chunk, unless the caller chooses another size (and
#: gives the reader the same).
CHUNK_SIZE = 65536

#: A path, or a binary file object open for reading or for writing.
Source = Union[str, "os.PathLike[str]", IO[bytes], io.RawIOBase, io.BufferedIOBase]
Target = Source
#: Called after each chunk with the bytes of input done so far.
Progress = Callable[[int], None]


class StreamFileError(ValueError):
    """A file that does not decrypt: ``reason`` is ``"header"`` (too short
    to hold one), ``"authentication"`` (chunk ``chunk``, counted from 0,
    failed: a wrong key if it is chunk 0, else damage or a chunk out of
    place), ``"truncated"`` (the stream ends without its FINAL chunk) or
    ``"trailing"`` (data after the FINAL chunk). Nothing was written to the
    target."""

    def __init__(self, message: str, reason: str, chunk: Optional[int] = None) -> None:
        super().__init__(message)
        self.reason = reason
        self.chunk = chunk

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (self.args[0], self.reason, self.chunk)


def _fill(source: Any, buffer: bytearray) -> int:
    """Reads into ``buffer`` until it is full or the input ends (a pipe or
    terminal gives short reads); returns the count."""
    view = memoryview(buffer)
    done = 0
    while done < len(buffer):
        n = source.readinto(view[done:])
        if not n:
            break
        done += n
    return done


def _check_chunk_size(chunk_size: int) -> None:
    if type(chunk_size) is not int or chunk_size < 1:
        raise ValueError("chunk_size must be a positive int, not %r" % (chunk_size,))


class _Opened:
    """A source or target as a file object: opened here (and closed) for a
    path, used as it is for a file object."""

    def __init__(self, where: Any, mode: str) -> None:
        self.owned = isinstance(where, (str, bytes, os.PathLike))
        self.file: Any = open(where, mode) if self.owned else where

    def __enter__(self) -> Any:
        return self.file

    def __exit__(self, *exc_info: object) -> None:
        if self.owned:
            self.file.close()


class _Replacing:
    """A temporary file beside the target path, renamed over it by
    ``commit``, removed if the block ends without that."""

    def __init__(self, target: Any) -> None:
        path = os.fspath(target)
        folder, name = os.path.split(os.path.abspath(path))
        handle, self.temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".part",
                                                  dir=folder)
        self.path = path
        self.file: IO[bytes] = os.fdopen(handle, "wb")

    def commit(self) -> None:
        self.file.close()
        os.replace(self.temporary, self.path)
        self.temporary = ""

    def __enter__(self) -> "_Replacing":
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self.temporary:
            self.file.close()
            os.unlink(self.temporary)


def _per_block(piece: int) -> int:
    """How many pieces (chunks or messages) one read or write moves: about
    1 MiB, where file systems write several times faster than in 64 KiB."""
    return max(1, _BLOCK // piece)


_BLOCK = 1 << 20


def _chunks(source: Any, size: int) -> Iterator[Tuple[memoryview, bool]]:
    """The input in chunks of ``size`` bytes, each with whether it is the
    last: a full chunk is the last when the input ends right after it, so
    one block is read ahead. The views are reused: use each before the next."""
    block = size * _per_block(size)
    buffers = [bytearray(block), bytearray(block)]
    current = 0
    count = _fill(source, buffers[current])
    while True:
        view = memoryview(buffers[current])
        following = 0
        ended = count < block or not (following := _fill(source, buffers[1 - current]))
        for start in range(0, max(count, 1), size):
            yield view[start:min(start + size, count)], ended and start + size >= count
        if ended:
            return
        current, count = 1 - current, following


class _Batch:
    """Output gathered into blocks of ``per`` pieces of ``piece`` bytes at
    most, written a block at a time."""

    def __init__(self, target: Any, piece: int) -> None:
        self.target = target
        self.buffer = bytearray(piece * _per_block(piece))
        self.view = memoryview(self.buffer)
        self.piece = piece
        self.used = 0

    def room(self) -> memoryview:
        """Where the next piece goes, written out first if full."""
        if self.used + self.piece > len(self.buffer):
            self.flush()
        return self.view[self.used:]

    def flush(self) -> None:
        if self.used:
            self.target.write(self.view[:self.used])
            self.used = 0


def _encrypt(source: Any, target: Any, key: Buffer, chunk_size: int,
             progress: Optional[Progress]) -> int:
    with SecretStreamEncryptor(key) as stream:
        target.write(stream.header)
        batch = _Batch(target, chunk_size + OVERHEAD)
        done = 0
        for chunk, last in _chunks(source, chunk_size):
            room = batch.room()  # before the count: it may write the block out
            batch.used += stream.push_into(chunk, room, TAG_FINAL if last else TAG_MESSAGE)
            done += len(chunk)
            if progress is not None:
                progress(done)
        batch.flush()
        return done


def _through(source: Source, target: Target, run: Callable[[Any, Any], int],
             spool: bool) -> int:
    """``run(reader, writer)`` from ``source`` to ``target``: a target path
    through a temporary file beside it, renamed over it once ``run``
    returned; a target file object directly, or, with ``spool``, from a
    temporary file once ``run`` returned."""
    with _Opened(source, "rb") as reader:
        if isinstance(target, (str, bytes, os.PathLike)):
            with _Replacing(target) as replacing:
                done = run(reader, replacing.file)
                replacing.commit()
                return done
        if not spool:
            return run(reader, target)
        with tempfile.TemporaryFile() as spooled:
            done = run(reader, spooled)
            spooled.seek(0)
            shutil.copyfileobj(spooled, target, CHUNK_SIZE)
            return done


def encrypt_file(source: Source, target: Target, key: Buffer, *, chunk_size: int = CHUNK_SIZE,
                 progress: Optional[Progress] = None) -> int:
    """Encrypts ``source`` into ``target`` (paths or binary file objects)
    under the 32-byte ``key``; returns the bytes of input. A target path is
    replaced only once the whole input is encrypted."""
    _check_chunk_size(chunk_size)
    return _through(source, target,
                    lambda reader, writer: _encrypt(reader, writer, key, chunk_size, progress),
                    spool=False)


def _decrypt(source: Any, target: Any, key: Buffer, chunk_size: int,
             progress: Optional[Progress]) -> int:
    header = bytearray(HEADER_SIZE)
    if _fill(source, header) < HEADER_SIZE:
        raise StreamFileError("the file is too short to be encrypted: it has no header",
                              "header")
    piece = chunk_size + OVERHEAD
    block = bytearray(piece * _per_block(piece))
    with SecretStreamDecryptor(key, header) as stream:
        batch = _Batch(target, chunk_size)
        done = 0
        index = 0
        while True:
            count = _fill(source, block)
            if count == 0:
                where = "after chunk %d" % (index - 1) if index else "after its header"
                raise StreamFileError(
                    "the file is truncated: it ends %s, without the stream's last chunk"
                    % where, "truncated", index)
            view = memoryview(block)[:count]
            for start in range(0, count, piece):
                message = view[start:start + piece]
                try:
                    room = batch.room()
                    length, tag = stream.pull_into(message, room)
                except InvalidTag:
                    raise StreamFileError(_refusal(index, len(message), chunk_size),
                                          "authentication", index) from None
                batch.used += length
                done += length
                if tag == TAG_FINAL:
                    if start + len(message) < count or source.read(1):
                        raise StreamFileError(
                            "the file has data after its last chunk (chunk %d)" % index,
                            "trailing", index + 1)
                    batch.flush()
                    return done
                index += 1
            if progress is not None:
                progress(done + HEADER_SIZE + OVERHEAD * index)


def _refusal(index: int, length: int, chunk_size: int) -> str:
    if index == 0 and length >= OVERHEAD:
        return ("chunk 0 failed authentication: the key is wrong, or the file was not "
                "encrypted with it, or with another chunk size, or it is damaged")
    if length < chunk_size + OVERHEAD:
        return ("chunk %d failed authentication: the file is truncated or damaged there"
                % index)
    return "chunk %d failed authentication: the file is damaged there" % index


def decrypt_file(source: Source, target: Target, key: Buffer, *, chunk_size: int = CHUNK_SIZE,
                 progress: Optional[Progress] = None) -> int:
    """Decrypts ``source`` (a path or a binary file object), as
    ``encrypt_file`` or libsodium wrote it with this chunk size, into
    ``target``; returns the bytes of plaintext. Raises ``StreamFileError``
    for a wrong key, a damaged, truncated or extended file, and then nothing
    is written: a target path is replaced only once the whole stream has
    verified, and a target file object gets the plaintext only then, from a
    temporary file. ``progress`` gets the bytes of input read so far."""
    _check_chunk_size(chunk_size)
    return _through(source, target,
                    lambda reader, writer: _decrypt(reader, writer, key, chunk_size, progress),
                    spool=True)
