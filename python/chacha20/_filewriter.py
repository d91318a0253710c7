"""The writer of an encrypted file: what ``chacha20.files.open(..., "wb")``
returns, and what ``encrypt_file`` writes through."""
from __future__ import annotations

import io
import threading
from typing import Any, Optional

from ._buffers import wipe
from ._target import Target
from ._types import Buffer
from .secretstream import OVERHEAD, TAG_FINAL, TAG_MESSAGE, SecretStreamEncryptor

#: About how many bytes one write to the target moves: a file system takes
#: writes of a MiB at less cost a byte than writes of one 64 KiB chunk.
BLOCK = 1 << 20


def batch_size(piece: int) -> int:
    """Room for a whole number of ``piece``-byte pieces near BLOCK bytes,
    at least one: the most a buffer starts with."""
    return piece * max(1, BLOCK // piece)


class EncryptingWriter(io.BufferedIOBase):
    """Encrypts what is written to it into a file: the header, then chunks
    of ``chunk_size`` bytes, each pushed as soon as the next byte after it
    is written (until then it may be the last). ``flush`` writes out the
    chunks pushed and pushes no short one; ``close`` pushes the last chunk,
    tagged FINAL, and for a path names the file. A ``with`` block that ends
    in an exception, or a writer dropped unclosed, pushes no FINAL chunk
    and writes nothing more: a path is left as it was, and a file object
    holds what was written out until then, which reads as truncated. The
    buffers of plaintext are zeroed at the end."""

    def __init__(self, target: Target, key: Buffer, header: bytes, chunk_size: int) -> None:
        super().__init__()
        self._target = target
        self._lock = threading.Lock()
        self._chunk = chunk_size
        self._ended = False
        self._held = bytearray(min(chunk_size, BLOCK))  # plaintext: grows to a chunk
        self._held_length = 0
        self._out = bytearray(min(batch_size(chunk_size + OVERHEAD), BLOCK + OVERHEAD))
        self._out_length = 0
        self._stream: Optional[SecretStreamEncryptor] = None
        try:
            self._stream = SecretStreamEncryptor(key)
            # The header is the first chunk's associated data (None for none).
            self._first_ad: Optional[bytes] = header or None
            self._append(header + self._stream.header)
        except BaseException:
            self._abort()
            raise

    def writable(self) -> bool:
        return True

    @property
    def closed(self) -> bool:
        return self._ended

    def write(self, data: Buffer) -> int:  # type: ignore[override]
        view = memoryview(data)
        copy: Optional[bytearray] = None
        if not view.c_contiguous:
            copy = bytearray(view)
            view = memoryview(copy)
        view = view.cast("B")
        count = len(view)
        try:
            with self._lock:
                self._live()
                self._write(view, direct=not view.readonly)
        finally:
            if copy is not None:
                wipe(copy)
        return count

    def _write(self, view: memoryview, direct: bool) -> None:
        chunk = self._chunk
        while view:
            if self._held_length == chunk:  # more follows: not the last
                self._push(memoryview(self._held)[:chunk], TAG_MESSAGE)
                self._held_length = 0
            if direct and not self._held_length and len(view) > chunk:
                # Straight from the caller's buffer: writable, so the
                # stream need not copy it.
                self._push(view[:chunk], TAG_MESSAGE)
                view = view[chunk:]
                continue
            take = min(chunk - self._held_length, len(view))
            self._hold(view[:take])
            view = view[take:]

    def _hold(self, piece: memoryview) -> None:
        end = self._held_length + len(piece)
        if end > len(self._held):
            grown = bytearray(min(self._chunk, max(end, 2 * len(self._held))))
            grown[:self._held_length] = memoryview(self._held)[:self._held_length]
            wipe(self._held)
            self._held = grown
        self._held[self._held_length:end] = piece
        self._held_length = end

    def _push(self, chunk: memoryview, tag: int) -> None:
        assert self._stream is not None
        needed = len(chunk) + OVERHEAD
        if self._out_length + needed > len(self._out):
            self._drain()
            if needed > len(self._out):
                self._out = bytearray(needed)
        room = memoryview(self._out)[self._out_length:self._out_length + needed]
        ad, self._first_ad = self._first_ad, None
        self._out_length += self._stream.push_into(chunk, room, tag, ad)

    def _append(self, data: bytes) -> None:
        self._out[self._out_length:self._out_length + len(data)] = data
        self._out_length += len(data)

    def _drain(self) -> None:
        if self._out_length:
            self._target.write(memoryview(self._out)[:self._out_length])
            self._out_length = 0

    def _live(self) -> None:
        if self._ended:
            raise ValueError("write to a closed %s" % type(self).__name__)

    def flush(self) -> None:
        with self._lock:
            if self._ended:
                return
            self._drain()
            self._target.flush()

    def close(self) -> None:
        """Pushes the last chunk, tagged FINAL, writes out what is left
        and, for a path, names the file."""
        with self._lock:
            if self._ended:
                return
            try:
                self._push(memoryview(self._held)[:self._held_length], TAG_FINAL)
                self._drain()
                self._target.commit()
            except BaseException:
                self._abort()
                raise
            self._release()
        super().close()

    def _abort(self) -> None:
        """Ends without a FINAL chunk: a path is not named."""
        try:
            self._target.discard()
        finally:
            self._release()

    def _release(self) -> None:
        self._ended = True
        wipe(self._held)
        self._held_length = 0
        if self._stream is not None:
            self._stream.close()

    def __exit__(self, kind: Any, *rest: Any) -> None:
        if kind is None:
            self.close()
            return
        with self._lock:
            if not self._ended:
                self._abort()
        super().close()

    def __del__(self) -> None:
        # IOBase's would close, and so mark as whole a stream left half-written.
        if not getattr(self, "_ended", True):
            self._abort()
        super().close()
