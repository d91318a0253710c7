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

import ctypes
import os
import threading
from typing import TYPE_CHECKING, Any, NoReturn, Optional, Tuple, TypeVar

from . import _aead_native, _fork
from ._buffers import Buffer, WritableBuffer, byref, first_byte, readable, view, writable
from ._uncopyable import Uncopyable
from .errors import (
    AUTHENTICATION,
    EXHAUSTED,
    KEY_LENGTH,
    CounterExhaustedError,
    InvalidTag,
    KeyLengthError,
    status_error,
)

KEY_SIZE = 32
HEADER_SIZE = 24
#: Bytes a pushed message has beyond its data: the tag byte and the MAC.
OVERHEAD = 17
#: The longest message, in bytes: 2^38 - 128, blocks 2 to 2^32 - 1 of its
#: keystream.
MAX_MESSAGE = 64 * (2**32 - 2)
#: Tags: an ordinary message; the end of a set of messages (the stream's
#: reader may act on it); a change of key after this message; the last
#: message of the stream, which rekeys too.
TAG_MESSAGE = 0
TAG_PUSH = 1
TAG_REKEY = 2
TAG_FINAL = 3

_STATE_SIZE = 52
_urandom = os.urandom
_memset = ctypes.memset

if TYPE_CHECKING:
    _StateBase = ctypes.Array[ctypes.c_uint8]
else:
    _StateBase = ctypes.Array


class _State(_StateBase):
    """The stream's state record (its key among it), zeroed when its last
    reference goes."""

    _type_ = ctypes.c_uint8
    _length_ = _STATE_SIZE

    def __del__(self, _fallback: Any = ctypes.memset) -> None:
        # At interpreter exit this module's globals may already be None.
        wipe: Any = _memset
        (wipe or _fallback)(self, 0, len(self))


def _bytes_of(value: Buffer, name: str, size: int) -> Any:
    """A key or header for the module, in the caller's memory where it is
    writable (a copy would be one more copy of the key to wipe)."""
    memory = view(value, name, "a bytes-like object of %d bytes" % size)
    if memory.nbytes != size:
        if name == "key":
            raise KeyLengthError("key must be %d bytes, not %d" % (size, memory.nbytes),
                                 KEY_LENGTH)
        raise ValueError("%s must be %d bytes, not %d" % (name, size, memory.nbytes))
    if not memory.c_contiguous:
        raise TypeError("%s must be a contiguous buffer" % name)
    if type(value) is bytes or memory.readonly:
        return value if type(value) is bytes else memory.tobytes()
    return byref(first_byte(memory))


def _associated(associated_data: Optional[Buffer]) -> Tuple[Optional[bytes], int]:
    if associated_data is None:
        return None, 0
    if type(associated_data) is not bytes:
        associated_data = view(associated_data, "associated_data").tobytes()
    return associated_data, len(associated_data)


def _source(data: Buffer, name: str) -> Tuple[Any, int, Optional[int]]:
    """As ``readable``, but ``bytes`` passed as they are, uncopied."""
    if type(data) is bytes:
        return data, len(data), None
    return readable(data, name)


def _room(out: WritableBuffer, needed: int) -> Any:
    """The first byte of ``out``, which must hold ``needed`` bytes."""
    room = writable(out, "out")
    if room < needed:
        raise ValueError("out holds %d bytes, %d are needed" % (room, needed))
    return byref(first_byte(out)) if needed else None


def _apart(source: Any, address: Optional[int], length: int, out: Any, span: int) -> Any:
    """``source``, or a copy of it if it overlaps the ``span`` bytes at
    ``out``: the module's input and output must not overlap."""
    if address is None or out is None:
        return source
    target = ctypes.addressof(out._obj)
    if address < target + span and target < address + length:
        return ctypes.string_at(address, length)
    return source


_Self = TypeVar("_Self", bound="_Stream")


class _Stream(Uncopyable):
    """The state record, its lock, and its end: ``close()``, ``with`` or
    when dropped, which zero it."""

    _copy_refusal = ("it holds the stream's key and position, which a copy would take out of "
                     "memory that is wiped, and a copy pushing would reuse keystream")
    _state: Optional[_State]

    def __init__(self, key: Buffer, header: Buffer, module: Optional[str], start: str) -> None:
        self._lock = threading.Lock()
        self._state = None
        library = _aead_native.default() if module is None else _aead_native.load(module)
        self._library = library
        key_arg = _bytes_of(key, "key", KEY_SIZE)
        header_arg = _bytes_of(header, "header", HEADER_SIZE)
        state = _State()
        status = getattr(library, start)(state, key_arg, header_arg)
        if status:
            raise status_error(start, status)
        self._state = state
        self._ended = False
        _fork.track(self)

    @staticmethod
    def generate_key() -> bytes:
        """A new random 32-byte key, from ``os.urandom``."""
        return _urandom(KEY_SIZE)

    @property
    def closed(self) -> bool:
        return self._state is None

    def close(self) -> None:
        """Zeroes the state; later use raises ``ValueError``."""
        with self._lock:
            self._state = None

    def __enter__(self: _Self) -> _Self:
        self._live()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _live(self) -> _State:
        state = self._state
        if state is None:
            raise ValueError("the %s object is closed" % type(self).__name__)
        return state

    def _after_fork_in_child(self) -> None:
        self._lock = threading.Lock()

    def rekey(self) -> None:
        """Changes the stream's key now; the other side must rekey at the
        same place in the stream."""
        with self._lock:
            self._library.stream_rekey(self._live())

    @staticmethod
    def _failed(status: int, length: int) -> NoReturn:
        if status == AUTHENTICATION:
            raise InvalidTag("authentication failed: the message is not the stream's next one, "
                             "or it was changed")
        if status == EXHAUSTED:
            raise CounterExhaustedError(
                "the message is %d bytes; the longest is %d" % (length, MAX_MESSAGE), 0)
        raise status_error("secretstream", status)


class SecretStreamEncryptor(_Stream):
    """Pushes a stream's messages under a 32-byte key and a random header,
    which ``header`` gives: send it ahead of them. Never push two streams
    with one key and header; a new encryptor draws a new header.

    ``module`` is the path of an AEAD module file to use instead of the
    default."""

    def __init__(self, key: Buffer, *, module: Optional[str] = None) -> None:
        self.header = _urandom(HEADER_SIZE)
        super().__init__(key, self.header, module, "stream_init_push")

    def _after_fork_in_child(self) -> None:
        # A child pushing on the parent's state would reuse its keystream.
        super()._after_fork_in_child()
        self._state = None

    def push(
        self, data: Buffer, tag: int = TAG_MESSAGE, associated_data: Optional[Buffer] = None
    ) -> bytes:
        """The next message: ``data`` encrypted, 17 bytes longer, with
        ``tag`` (one of the TAG_ constants) and authenticated with
        ``associated_data``, which is not in the message."""
        length = view(data, "data").nbytes
        out = bytearray(length + OVERHEAD)
        self.push_into(data, out, tag, associated_data)
        return bytes(out)

    def push_into(
        self,
        data: Buffer,
        out: WritableBuffer,
        tag: int = TAG_MESSAGE,
        associated_data: Optional[Buffer] = None,
    ) -> int:
        """Writes the next message into the first ``len(data) + 17`` bytes of
        the writable buffer ``out`` and returns that count."""
        if type(tag) is not int or not TAG_MESSAGE <= tag <= TAG_FINAL:
            raise ValueError("tag must be TAG_MESSAGE, TAG_PUSH, TAG_REKEY or TAG_FINAL, not %r"
                             % (tag,))
        source, length, address = _source(data, "data")
        if length > MAX_MESSAGE:
            self._failed(EXHAUSTED, length)
        ad, ad_len = _associated(associated_data)
        target = _room(out, length + OVERHEAD)
        source = _apart(source, address, length, target, length + OVERHEAD)
        with self._lock:
            state = self._live()
            if self._ended:
                raise ValueError("the stream has ended: a message tagged TAG_FINAL was pushed")
            status = self._library.stream_push(state, target, source, length, ad, ad_len, tag)
            if status:
                self._failed(status, length)
            self._ended = tag == TAG_FINAL
        return length + OVERHEAD


class SecretStreamDecryptor(_Stream):
    """Pulls the messages of the stream that ``header`` began, under the
    32-byte key, in the order pushed.

    ``module`` is the path of an AEAD module file to use instead of the
    default."""

    def __init__(self, key: Buffer, header: Buffer, *, module: Optional[str] = None) -> None:
        super().__init__(key, header, module, "stream_init_pull")

    @property
    def finished(self) -> bool:
        """Whether a message tagged TAG_FINAL has been pulled."""
        return self._ended

    def pull(
        self, message: Buffer, associated_data: Optional[Buffer] = None
    ) -> Tuple[bytes, int]:
        """The data and tag of the next message. Raises ``InvalidTag``, and
        the stream stays where it was, unless ``message`` is the stream's
        next one, unchanged, with the same ``associated_data``."""
        length = view(message, "message").nbytes - OVERHEAD
        out = bytearray(max(length, 0))
        _, tag = self.pull_into(message, out, associated_data)
        return bytes(out), tag

    def pull_into(
        self,
        message: Buffer,
        out: WritableBuffer,
        associated_data: Optional[Buffer] = None,
    ) -> Tuple[int, int]:
        """Writes the next message's data into the first ``len(message) -
        17`` bytes of the writable buffer ``out``; returns that count and
        the tag. On ``InvalidTag`` those bytes of ``out`` are zeroed."""
        source, total, address = _source(message, "message")
        length = total - OVERHEAD
        if length < 0:
            raise InvalidTag("authentication failed: %d bytes, less than a message's %d"
                             % (total, OVERHEAD))
        if length > MAX_MESSAGE:
            self._failed(EXHAUSTED, length)
        ad, ad_len = _associated(associated_data)
        target = _room(out, length)
        source = _apart(source, address, total, target, length)
        tag = ctypes.c_uint8()
        with self._lock:
            state = self._live()
            if self._ended:
                raise ValueError("the stream has ended: a message tagged TAG_FINAL was pulled; "
                                 "what follows it is not part of the stream")
            status = self._library.stream_pull(state, target, byref(tag), source, total, ad,
                                               ad_len)
            if status:
                self._failed(status, length)
            self._ended = tag.value == TAG_FINAL
        return length, tag.value
