"""Streams of messages under one key: libsodium's
``crypto_secretstream_xchacha20poly1305``, byte for byte, so that either
side can read what the other wrote.

    >>> from chacha20.secretstream import SecretStreamEncryptor, SecretStreamDecryptor, TAG_FINAL
    >>> key = SecretStreamEncryptor.generate_key()
    >>> with SecretStreamEncryptor(key) as writer:
    ...     header = writer.header  # 24 random bytes, sent ahead of the messages
    ...     first = writer.push(b"a first piece")
    ...     last = writer.push(b"the last piece", tag=TAG_FINAL)
    >>> with SecretStreamDecryptor(key, header) as reader:
    ...     reader.pull(first), reader.pull(last)
    ((b'a first piece', 0), (b'the last piece', 3))

Each pushed message is 17 bytes longer than its data and authenticates its
place in the stream: a message dropped, repeated, reordered or changed fails
to pull with ``InvalidTag``. A stream's end is the message tagged
``TAG_FINAL``; a reader that has not seen it has a truncated stream.
"""
from __future__ import annotations

import os
from typing import List, Optional, Tuple

from . import _fork
from ._binding import StreamContext, aead_binding
from ._object import Guarded, generate_key
from ._sizes import (HEADER_SIZE, KEY_SIZE, OVERHEAD, STREAM_MAX_MESSAGE, TAG_FINAL,
                     TAG_MESSAGE, TAG_PUSH, TAG_REKEY)
from ._types import Buffer, WritableBuffer

__all__ = ["HEADER_SIZE", "KEY_SIZE", "MAX_MESSAGE", "OVERHEAD", "SecretStreamDecryptor",
           "SecretStreamEncryptor", "TAG_FINAL", "TAG_MESSAGE", "TAG_PUSH", "TAG_REKEY"]

#: The longest message, in bytes: 2^38 - 128, blocks 2 to 2^32 - 1 of its
#: keystream.
MAX_MESSAGE = STREAM_MAX_MESSAGE

_urandom = os.urandom


class _Stream(Guarded):
    """The state record, its lock, and its end: ``close()``, ``with`` or
    when dropped, which zero it."""

    __slots__ = ()
    _copy_refusal = ("it holds the stream's key and position, which a copy would take out of "
                     "memory that is wiped, and a copy pushing would reuse keystream")
    _context: Optional[StreamContext]
    generate_key = staticmethod(generate_key)

    def _details(self) -> List[str]:
        context = self._context
        return ["ended"] if context is not None and context.ended else []

    def rekey(self) -> None:
        """Changes the stream's key now; the other side must rekey at the
        same place in the stream."""
        if self._generation != _fork.generation:
            self._renew()
        (self._context or self._closed()).rekey()


class SecretStreamEncryptor(_Stream):
    """Pushes a stream's messages under a 32-byte key and a random header,
    which ``header`` gives: send it ahead of them. Never push two streams
    with one key and header; a new encryptor draws a new header. A fork
    child cannot push on an encryptor made before the fork (it would reuse
    the parent's keystream): it is closed there.

    ``module`` is the path of an AEAD module file to use instead of the
    default."""

    __slots__ = ("header",)
    _usable_in_child = False

    def __init__(self, key: Buffer, *, module: Optional[str] = None) -> None:
        #: The 24 bytes that begin the stream, to send ahead of its messages.
        self.header = _urandom(HEADER_SIZE)
        self._take(aead_binding(module).secretstream_push(key, self.header))

    def push(
        self, data: Buffer, tag: int = TAG_MESSAGE, associated_data: Optional[Buffer] = None
    ) -> bytes:
        """The next message: ``data`` encrypted, 17 bytes longer, with
        ``tag`` (one of the TAG_ constants) and authenticated with
        ``associated_data``, which is not in the message."""
        if self._generation != _fork.generation:
            self._renew()
        return (self._context or self._closed()).push(data, tag, associated_data)

    def push_into(
        self,
        data: Buffer,
        out: WritableBuffer,
        tag: int = TAG_MESSAGE,
        associated_data: Optional[Buffer] = None,
    ) -> int:
        """Writes the next message into the first ``len(data) + 17`` bytes of
        the writable buffer ``out`` and returns that count."""
        if self._generation != _fork.generation:
            self._renew()
        return (self._context or self._closed()).push_into(data, out, tag, associated_data)


class SecretStreamDecryptor(_Stream):
    """Pulls the messages of the stream that ``header`` began, under the
    32-byte key, in the order pushed.

    ``module`` is the path of an AEAD module file to use instead of the
    default."""

    __slots__ = ("_finished",)

    def __init__(self, key: Buffer, header: Buffer, *, module: Optional[str] = None) -> None:
        self._take(aead_binding(module).secretstream_pull(key, header))
        self._finished = False

    @property
    def finished(self) -> bool:
        """Whether a message tagged TAG_FINAL has been pulled."""
        return self._finished

    def pull(
        self, message: Buffer, associated_data: Optional[Buffer] = None
    ) -> Tuple[bytes, int]:
        """The data and tag of the next message. Raises ``InvalidTag``, and
        the stream stays where it was, unless ``message`` is the stream's
        next one, unchanged, with the same ``associated_data``."""
        if self._generation != _fork.generation:
            self._renew()
        context = self._context or self._closed()
        pulled = context.pull(message, associated_data)
        self._finished = context.ended
        return pulled

    def pull_into(
        self,
        message: Buffer,
        out: WritableBuffer,
        associated_data: Optional[Buffer] = None,
    ) -> Tuple[int, int]:
        """Writes the next message's data into the first ``len(message) -
        17`` bytes of the writable buffer ``out``; returns that count and
        the tag. On ``InvalidTag`` those bytes of ``out`` are zeroed."""
        if self._generation != _fork.generation:
            self._renew()
        context = self._context or self._closed()
        pulled = context.pull_into(message, out, associated_data)
        self._finished = context.ended
        return pulled
