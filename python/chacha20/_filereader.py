"""The reader of an encrypted file: what ``chacha20.files.open(..., "rb")``
returns, and what ``decrypt_file`` reads through."""
from __future__ import annotations

import io
import threading
from typing import Any, List, Optional

from . import _fileformat, _passphrase
from ._buffers import wipe
from ._file_error import StreamFileError
from ._filewriter import BLOCK, batch_size
from ._passphrase import Passphrase
from ._types import Buffer, WritableBuffer
from .errors import InvalidTag
from .secretstream import HEADER_SIZE, OVERHEAD, TAG_FINAL, SecretStreamDecryptor

#: The bytes before the first chunk of a file of format version 2.
PREFIX = _fileformat.SIZE + HEADER_SIZE


def read_into(source: Any, view: memoryview) -> int:
    """One read from ``source`` into ``view``: ``readinto`` where the
    source has it, else ``read``."""
    readinto = getattr(source, "readinto", None)
    if readinto is not None:
        return int(readinto(view) or 0)
    data = source.read(len(view))
    view[:len(data)] = data
    return len(data)


def fill(source: Any, view: memoryview) -> int:
    """Reads into ``view`` until it is full or the input ends (a pipe or a
    terminal gives short reads); returns the count."""
    done = 0
    while done < len(view):
        count = read_into(source, view[done:])
        if not count:
            break
        done += count
    return done


class DecryptingReader(io.BufferedIOBase):
    """Decrypts an encrypted file as it is read. Every byte it returns has
    been authenticated: a read that reaches a chunk that fails to, or the
    end of a stream without its FINAL chunk, or data after it, raises
    ``StreamFileError`` and returns nothing (a ``readinto``'s buffer may
    hold the plaintext of the chunks before, whose count is not returned:
    ``readinto1`` decrypts one chunk a call). Later reads raise it again.
    The header is read, and a passphrase's key derived, when it is made.
    The buffers of plaintext are zeroed at the end."""

    def __init__(self, source: Any, key: Optional[Buffer], passphrase: Optional[Passphrase],
                 chunk_size: int, name: Optional[str] = None, owned: bool = False) -> None:
        super().__init__()
        self._source = source
        self._owned = owned
        self._name = name
        self._lock = threading.Lock()
        self._ended = False
        self._plain = bytearray()  # a chunk that did not fit the caller's buffer
        self._plain_start = self._plain_end = 0
        self._stream: Optional[SecretStreamDecryptor] = None
        self._error: Optional[StreamFileError] = None
        self._finished = False
        #: Bytes of the file consumed: headers and chunks decrypted.
        self.consumed = 0
        self.index = 0  # of the next chunk
        try:
            self._start(key, passphrase, chunk_size)
        except BaseException:
            self._release()
            raise

    def _start(self, key: Optional[Buffer], passphrase: Optional[Passphrase],
               chunk_size: int) -> None:
        prefix = bytearray(PREFIX)
        got = self._read(memoryview(prefix), whole=True)
        magic = _fileformat.MAGIC
        if got >= len(magic) and prefix.startswith(magic):
            if got < PREFIX:
                raise StreamFileError("the file is too short to be encrypted: %d bytes, less "
                                      "than its %d-byte header" % (got, PREFIX), "header")
            file_header = bytes(prefix[:_fileformat.SIZE])
            header = _fileformat.decode(file_header)
            if header.cost is None and key is None:
                raise StreamFileError("the file was encrypted with a key, not a passphrase",
                                      "key")
            if header.cost is not None:
                if passphrase is None:
                    raise StreamFileError("the file was encrypted with a passphrase, not a key",
                                          "key")
                key = _passphrase.derive(passphrase, header.salt, header.cost)
            self.version = 2
            self._first_ad: Optional[bytes] = file_header
            self.chunk_size = header.chunk_size
            self.passphrase = header.cost is not None
            start = _fileformat.SIZE
        else:
            if got < HEADER_SIZE:
                raise StreamFileError("the file is too short to be encrypted: %d bytes, less "
                                      "than a header" % got, "header")
            if passphrase is not None:
                raise StreamFileError(
                    "it is not a file encrypted with a passphrase: it lacks the header of such "
                    "files (release 1.2 wrote files for keys alone, without one)", "format")
            _fileformat.check_chunk_size(chunk_size)
            self.version = 1
            self._first_ad = None
            self.chunk_size = chunk_size
            self.passphrase = False
            start = 0
        assert key is not None
        self._piece = self.chunk_size + OVERHEAD
        self._stream = SecretStreamDecryptor(key, bytes(prefix[start:start + HEADER_SIZE]))
        self.consumed = start + HEADER_SIZE
        # Ciphertext: what was read beyond the headers starts the chunks.
        self._in = bytearray(max(min(batch_size(self._piece), BLOCK + OVERHEAD), got))
        leftover = got - self.consumed
        self._in[:leftover] = prefix[self.consumed:got]
        self._in_start, self._in_end = 0, leftover
        self._eof = got < PREFIX

    def _read(self, view: memoryview, whole: bool = False) -> int:
        """One read into ``view`` (until it is full, if ``whole``); an
        OSError gets the source's name."""
        try:
            return (fill if whole else read_into)(self._source, view)
        except OSError as error:
            if error.filename is None and self._name is not None:
                error.filename = self._name
            raise

    def readable(self) -> bool:
        return True

    @property
    def closed(self) -> bool:
        return self._ended

    # Reads.

    def readinto(self, buffer: WritableBuffer) -> int:  # type: ignore[override]
        out = memoryview(buffer).cast("B")
        with self._lock:
            done = 0
            while done < len(out):
                count = self._read_chunk(out[done:])
                if not count:
                    break
                done += count
            return done

    def readinto1(self, buffer: WritableBuffer) -> int:  # type: ignore[override]
        """Into ``buffer``, the rest of the chunk being read, or the next
        chunk: one chunk decrypted at most."""
        with self._lock:
            return self._read_chunk(memoryview(buffer).cast("B"))

    def read(self, size: Optional[int] = -1) -> bytes:
        if size is None or size < 0:
            return self._read_all()
        buffer = bytearray(size)
        try:
            return bytes(memoryview(buffer)[:self.readinto(buffer)])
        finally:
            wipe(buffer)

    def read1(self, size: int = -1) -> bytes:
        if size < 0:
            size = max(self._piece - OVERHEAD, 1) if hasattr(self, "_piece") else 1
        buffer = bytearray(size)
        try:
            return bytes(memoryview(buffer)[:self.readinto1(buffer)])
        finally:
            wipe(buffer)

    def _read_all(self) -> bytes:
        pieces: List[bytes] = []
        while True:
            piece = self.read1()
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)

    def peek(self, size: int = 0) -> bytes:
        """The plaintext read next, without consuming it: the rest of the
        chunk being read (decrypting the next one if none is left)."""
        with self._lock:
            self._live()
            while self._plain_start == self._plain_end and self._next_length() is not None:
                self._decrypt_into_plain()
            return bytes(memoryview(self._plain)[self._plain_start:self._plain_end])

    def _read_chunk(self, out: memoryview) -> int:
        """Into ``out``: the rest of the chunk being read, or the next chunk
        (straight into ``out`` if it fits). 0 at the end of the stream."""
        self._live()
        if not out:
            return 0
        while self._plain_start == self._plain_end:
            length = self._next_length()
            if length is None:
                return 0
            if length <= len(out):
                self._decrypt(out[:length])
                if length:  # an empty chunk before the last is passed over
                    return length
            else:
                self._decrypt_into_plain()
        count = min(len(out), self._plain_end - self._plain_start)
        out[:count] = memoryview(self._plain)[self._plain_start:self._plain_start + count]
        self._plain_start += count
        return count

    def _decrypt_into_plain(self) -> None:
        self._live()
        length = self._next_length()
        if length is None:
            return
        if length > len(self._plain):
            wipe(self._plain)
            self._plain = bytearray(length)
        self._decrypt(memoryview(self._plain)[:length])
        self._plain_start, self._plain_end = 0, length

    def _live(self) -> None:
        if self._ended:
            raise ValueError("read of a closed %s" % type(self).__name__)
        if self._error is not None:
            raise self._error

    # Chunks.

    def _next_length(self) -> Optional[int]:
        """The plaintext length of the next chunk, its ciphertext buffered
        (all of it that the file has); None after the last. Raises for a
        stream that ends without it."""
        if self._finished:
            return None
        available = self._in_end - self._in_start
        if available < self._piece and not self._eof:
            available = self._refill()
        if not available:
            where = "after chunk %d" % (self.index - 1) if self.index else "after its header"
            self._fail("the file is truncated: it ends %s, without the stream's last chunk"
                       % where, "truncated")
        return max(min(available, self._piece) - OVERHEAD, 0)

    def _refill(self) -> int:
        """Reads until a whole chunk is buffered, or the input ends."""
        tail = self._in_end - self._in_start
        if self._in_start:
            self._in[:tail] = memoryview(self._in)[self._in_start:self._in_end]
            self._in_start, self._in_end = 0, tail
        while tail < self._piece:
            if self._in_end == len(self._in):  # a chunk larger than the buffer
                grown = bytearray(min(self._piece, 2 * len(self._in)))
                grown[:tail] = self._in[:tail]
                self._in = grown
            count = self._read(memoryview(self._in)[self._in_end:])
            if not count:
                self._eof = True
                break
            self._in_end += count
            tail += count
        return tail

    def _decrypt(self, out: memoryview) -> None:
        """Pulls the buffered next chunk into ``out``, exactly its length."""
        assert self._stream is not None
        take = len(out) + OVERHEAD
        message = memoryview(self._in)[self._in_start:self._in_start + take]
        ad, self._first_ad = self._first_ad, None
        try:
            _, tag = self._stream.pull_into(message, out, ad)
        except InvalidTag:
            self._fail(self._refusal(take), "authentication" if self.version == 2 or self.index
                       else "format")
        self._in_start += take
        self.consumed += take
        self.index += 1
        if tag == TAG_FINAL:
            if self._in_start < self._in_end or self._read(memoryview(bytearray(1))):
                out[:] = bytes(len(out))
                self._fail("the file has data after its last chunk (chunk %d)"
                           % (self.index - 1), "trailing")
            self._finished = True

    def _refusal(self, length: int) -> str:
        index = self.index
        if index == 0 and self.version == 1:
            return ("it is not an encrypted file: it lacks the header of this release's files, "
                    "and does not decrypt as a file of release 1.2 with this key and %d-byte "
                    "chunks (the chunk size it was made with, if another)" % self.chunk_size)
        if index == 0 and length >= OVERHEAD:
            return ("chunk 0 failed authentication: the %s is wrong, or the file is damaged"
                    % ("passphrase" if self.passphrase else "key"))
        if length < self._piece:
            return ("chunk %d failed authentication: the file is truncated or damaged there"
                    % index)
        return "chunk %d failed authentication: the file is damaged there" % index

    def _fail(self, message: str, reason: str) -> None:
        self._error = StreamFileError(message, reason, self.index)
        raise self._error

    # The end.

    def close(self) -> None:
        with self._lock:
            if self._ended:
                return
            self._release()
        super().close()

    def _release(self) -> None:
        self._ended = True
        wipe(self._plain)
        self._plain_start = self._plain_end = 0
        if self._stream is not None:
            self._stream.close()
        if self._owned:
            self._owned = False
            self._source.close()
