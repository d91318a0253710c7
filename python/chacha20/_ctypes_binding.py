"""The ctypes binding: the prototypes of both modules' functions, and the
contexts of ``_binding`` over them. Every argument and result goes through
the buffer layer (``_buffers``); every status through ``errors``.
"""
from __future__ import annotations

import ctypes
import operator
import threading
from typing import Any, Dict, List, NoReturn, Optional, Tuple

from . import _buffers
from ._buffers import (associated, done, keyed, nonce_and_data, output, public, readable,
                       returned)
from ._loader import AEAD_ENVIRONMENT_VARIABLE, ENVIRONMENT_VARIABLE, Modules, bind
from ._sizes import (AEAD_MAX_MESSAGE, BLOCK, HEADER_SIZE, KEY_SIZE, OVERHEAD,
                     STREAM_MAX_MESSAGE, TAG_FINAL, TAG_MESSAGE, TAG_SIZE, XNONCE_SIZE)
from ._types import Buffer, WritableBuffer
from .errors import (AUTHENTICATION, EXHAUSTED, KEY_LENGTH, NONCE_LENGTH, POSITION,
                     CounterExhaustedError, InvalidTag, KeyLengthError, NonceLengthError,
                     PositionError, status_error, too_long)

__all__ = ["AEAD_PROTOTYPES", "CIPHER_PROTOTYPES", "KINDS", "RELEASE_GIL_FROM", "AeadLibrary",
           "CipherLibrary", "aead", "cipher"]

_handle = ctypes.c_void_p
_Handle = _handle * 1
# Every pointer is a c_void_p: it takes bytes (their own bytes' address),
# ctypes arrays, byref() and addresses, which is all _buffers passes.
_ptr = ctypes.c_void_p
_size = ctypes.c_size_t
_u32 = ctypes.c_uint32
_int = ctypes.c_int

# The exact ABI: without these, ctypes would pass handles and lengths as C int.
CIPHER_PROTOTYPES = {
    "PyInit__chacha20": ([], ctypes.c_void_p),
    "chacha20_init": ([ctypes.POINTER(_handle), _ptr, _size, _ptr, _size], _int),
    "chacha20_destroy": ([_handle], _int),
    "chacha20_encrypt": ([_handle, _ptr, _ptr, _size], _int),  # state, in, out, len
    "chacha20_seek": ([_handle, _u32, _u32, _u32], _int),
    "hchacha20": ([_ptr, _ptr, _ptr], _int),  # key, nonce, subkey
}
# key, nonce, aad, aad_len, in, out, len, tag; seal writes the tag.
_SEAL = ([_ptr, _ptr, _ptr, _size, _ptr, _ptr, _size, _ptr], _int)
_STREAM = "secretstream_xchacha20poly1305_"
AEAD_PROTOTYPES = {
    "chacha20poly1305_seal": _SEAL,
    "chacha20poly1305_open": _SEAL,
    "xchacha20poly1305_seal": _SEAL,
    "xchacha20poly1305_open": _SEAL,
    _STREAM + "init_push": ([_ptr, _ptr, _ptr], _int),  # state, key, header
    _STREAM + "init_pull": ([_ptr, _ptr, _ptr], _int),
    # state, out, in, len, ad, ad_len, tag
    _STREAM + "push": ([_ptr, _ptr, _ptr, _size, _ptr, _size, ctypes.c_uint8], _int),
    # state, out, tag, in, in_len, ad, ad_len
    _STREAM + "pull": ([_ptr, _ptr, _ptr, _ptr, _size, _ptr, _size], _int),
    _STREAM + "rekey": ([_ptr], _int),
    _STREAM + "wipe": ([_ptr], _int),
}

# Calls keep the GIL (their functions are PyDLL's) unless they move at least
# this many bytes: below it, handing the GIL over and taking it back costs
# more than the other threads could do meanwhile (docs/performance.md).
# Their functions are also CDLL's, whose calls release it, for larger data.
RELEASE_GIL_FROM = 2048


#: The kinds of library: the one whose calls keep the GIL, and the one whose
#: calls release it (the same where ctypes has no PyDLL: PyPy).
KINDS = (getattr(ctypes, "PyDLL", ctypes.CDLL), ctypes.CDLL)


# Each cipher and stream context holds one, for its calls (a name lookup fewer
# in making one).
_Lock = threading.Lock


def _both(path: str, prototypes: Dict[str, Any]) -> Tuple[Any, Any]:
    """The file's functions that keep the GIL, and those that release it."""
    held, released = KINDS
    return bind(path, prototypes, held), bind(path, prototypes, released)


# The block counter's last value, by nonce length: never applied to data, as
# the module stops before it.
_LAST_BLOCK = {12: 2**32 - 1, 8: 2**64 - 1}
_CLOSED = "the %s object is closed"


def _counter(counter: int, last_block: int) -> int:
    counter = operator.index(counter)
    if not 0 <= counter < last_block:
        raise PositionError("counter must be in 0 .. %d, not %d" % (last_block - 1, counter),
                            POSITION)
    return counter


class CipherLibrary:
    """One loaded ``_chacha20`` module file: the ``CipherBinding``."""

    name = "ctypes"

    def __init__(self, path: str) -> None:
        self.path = path
        held, released = _both(path, CIPHER_PROTOTYPES)
        self.chacha20_init = held.chacha20_init
        self.hchacha20_function = held.hchacha20
        # The context classes over this file's functions, by nonce length.
        functions = {"__slots__": (), "_encrypt": held.chacha20_encrypt,
                     "_encrypt_long": released.chacha20_encrypt, "_seek": held.chacha20_seek,
                     "_destroy": held.chacha20_destroy}
        self._ciphers, self._xciphers = ({
            size: type("_Cipher", (_Cipher,), dict(functions, _last_block=last,
                                                   _end=last * BLOCK, _owner=owner))
            for size, last in _LAST_BLOCK.items()} for owner in ("ChaCha20", "XChaCha20"))

    def chacha20(self, key: Buffer, nonce: Buffer, counter: int,
                 kinds: Optional[Dict[int, Any]] = None) -> "_Cipher":
        source, copy, nonce_bytes = keyed(key, nonce, (8, 12))
        try:
            kind = (self._ciphers if kinds is None else kinds)[len(nonce_bytes)]
            if counter or type(counter) is not int:
                counter = _counter(counter, kind._last_block)
            handle = _Handle()  # a one-pointer array: passed as the pointer, as it is
            status = self.chacha20_init(handle, source, KEY_SIZE, nonce_bytes, len(nonce_bytes))
        finally:
            if copy is not None:
                copy.wipe()
        if status:
            raise status_error("chacha20_init", status)
        context: _Cipher = kind(handle[0])
        if counter:
            try:
                context.seek(counter * BLOCK)
            except BaseException:
                context.release()
                raise
        return context

    def xchacha20(self, key: Buffer, nonce: Buffer, counter: int) -> "_Cipher":
        # HChaCha20's subkey is the key of the 8-byte-nonce form.
        source, copy, nonce_bytes = keyed(key, nonce, (XNONCE_SIZE,))
        subkey = _buffers.Wiped(KEY_SIZE)
        try:
            self._derive(source, nonce_bytes[:16], subkey)
            done(copy)
            copy = None
            return self.chacha20(subkey, nonce_bytes[16:], counter, self._xciphers)
        finally:
            subkey.wipe()
            done(copy)

    def _derive(self, key: Any, nonce: bytes, subkey: Any) -> None:
        status = self.hchacha20_function(key, nonce, subkey)
        if status:
            raise status_error("hchacha20", status)

    def hchacha20(self, key: Buffer, nonce: Buffer) -> bytes:
        source, copy, nonce_bytes = keyed(key, nonce, (16,))
        subkey = _buffers.Wiped(KEY_SIZE)
        try:
            self._derive(source, nonce_bytes, subkey)
            return bytes(subkey)
        finally:
            subkey.wipe()
            done(copy)


class _Cipher:
    """A ``CipherContext``: one module context and its keystream position;
    the module's functions are the subclass's, made per module file. Its
    lock serialises the calls."""

    __slots__ = ("_handle", "position", "_lock")
    _owner: str  # the class that a call after release() names
    _encrypt: Any
    _encrypt_long: Any
    _seek: Any
    _destroy: Any
    _last_block: int
    _end: int  # the first position that is never reached

    def __init__(self, handle: int) -> None:
        self._handle: Optional[int] = handle
        self.position = 0
        self._lock = _Lock()

    @property
    def in_call(self) -> bool:
        return self._lock.locked()

    def release(self) -> None:
        with self._lock:
            self.release_in_child()

    def release_in_child(self) -> None:
        handle, self._handle = self._handle, None
        if handle is not None:
            self._destroy(handle)

    def _closed(self) -> NoReturn:
        # A call that waited for the lock while another thread closed the object.
        raise ValueError("the %s object is closed" % self._owner)

    # The same when the context is dropped: __del__, not weakref.finalize,
    # which costs about as much again as making the object. No call can be
    # running here.
    def __del__(self) -> None:
        handle = self._handle
        if handle is not None:
            self._destroy(handle)

    def seek(self, position: int) -> None:
        lock = self._lock
        lock.acquire()
        try:
            handle = self._handle
            if handle is None:
                self._closed()
            position = operator.index(position)
            if not 0 <= position < self._end:
                raise PositionError(
                    "position must be in 0 .. %d, not %d" % (self._end - 1, position), POSITION)
            block, offset = divmod(position, BLOCK)
            status = self._seek(handle, block >> 32, block & 0xFFFFFFFF, offset)
            if status:
                raise status_error("chacha20_seek", status)
            self.position = position
        finally:
            lock.release()

    def update(self, data: Buffer) -> bytes:
        lock = self._lock
        lock.acquire()
        try:
            handle = self._handle
            if handle is None:
                self._closed()
            source, length, _, copy = readable(data, "data")
            if not length:
                return b""
            made = _buffers.result(length)
            encrypt = self._encrypt if length < RELEASE_GIL_FROM else self._encrypt_long
            status = encrypt(handle, source, made, length)
            if copy is not None:
                copy.wipe()
            if status:
                self._exhausted(status, length, made)
            self.position += length
            return made if type(made) is bytes else returned(made)
        finally:
            lock.release()

    def update_into(self, data: Buffer, out: WritableBuffer) -> int:
        lock = self._lock
        lock.acquire()
        try:
            handle = self._handle
            if handle is None:
                self._closed()
            source, length, first, dest, copy = _buffers.transform(data, out)
            if not length:
                return 0
            encrypt = self._encrypt if length < RELEASE_GIL_FROM else self._encrypt_long
            status = encrypt(handle, source, dest, length)
            if copy is not None:
                copy.wipe()
            del first  # held the output for the call
            if status:
                self._exhausted(status, length)
            self.position += length
            return length
        finally:
            lock.release()

    def _exhausted(self, status: int, length: int, made: Any = None) -> NoReturn:
        if status != EXHAUSTED:
            raise status_error("chacha20_encrypt", status)
        # The module writes every byte before its counter's last block and
        # none after it.
        processed = max(0, min(length, self._end - self.position))
        self.position += processed
        output = None
        if made is not None:  # update()'s result, which is not returned
            output = bytes(memoryview(made)[:processed])
            _buffers.discard(made, length)
        raise CounterExhaustedError(
            "the block counter ran out after %d of %d bytes" % (processed, length),
            processed, output)


class AeadLibrary:
    """One loaded ``_chacha20poly1305`` module file: the ``AeadBinding``."""

    name = "ctypes"

    def __init__(self, path: str) -> None:
        self.path = path
        held, released = _both(path, AEAD_PROTOTYPES)
        # A context class of each form over this file's functions, and one
        # that counts its calls for where memory is freed by a collector.
        self._forms = {}
        for form, nonce_size in (("chacha20poly1305", 12), ("xchacha20poly1305", XNONCE_SIZE)):
            functions = {"__slots__": (), "_nonce_sizes": (nonce_size,)}
            for name, function in (("_seal", form + "_seal"), ("_open", form + "_open")):
                functions[name] = getattr(held, function)
                functions[name + "_long"] = getattr(released, function)
            self._forms[form] = (type("_Aead", (_Aead,), functions),
                                 type("_PinnedAead", (_PinnedAead,), functions))
        self.stream_init_push = getattr(held, _STREAM + "init_push")
        self.stream_init_pull = getattr(held, _STREAM + "init_pull")
        self.stream_rekey = getattr(held, _STREAM + "rekey")
        self._stream_classes = {start: type("_Stream", (_Stream,), {
            "__slots__": (), "_push": getattr(held, _STREAM + "push"),
            "_push_long": getattr(released, _STREAM + "push"),
            "_pull": getattr(held, _STREAM + "pull"),
            "_pull_long": getattr(released, _STREAM + "pull"),
            "_rekey": self.stream_rekey, "_owner": owner})
            for start, owner in (("init_push", "SecretStreamEncryptor"),
                                 ("init_pull", "SecretStreamDecryptor"))}

    def _aead(self, form: str, key: Buffer, owner: str) -> "_Aead":
        kept = _buffers.kept_secret(key, "key", KEY_SIZE, KeyLengthError, KEY_LENGTH)
        kind: Any = self._forms[form][0 if _buffers.FILL else 1]
        return kind(kept, owner)  # type: ignore[no-any-return]

    def chacha20poly1305(self, key: Buffer, owner: str) -> "_Aead":
        return self._aead("chacha20poly1305", key, owner)

    def xchacha20poly1305(self, key: Buffer, owner: str) -> "_Aead":
        return self._aead("xchacha20poly1305", key, owner)

    def _stream(self, key: Buffer, header: Buffer, start: Any, name: str) -> "_Stream":
        source, copy = _buffers.secret(key, "key", KEY_SIZE, KeyLengthError, KEY_LENGTH)
        try:
            header_bytes = public(header, "header", (HEADER_SIZE,), ValueError)
            state = _buffers.Wiped(_STATE_SIZE)
            status = start(state, source, header_bytes)
        finally:
            done(copy)
        if status:
            raise status_error(_STREAM + name, status)
        return self._stream_classes[name](state)  # type: ignore[no-any-return]

    def secretstream_push(self, key: Buffer, header: Buffer) -> "_Stream":
        return self._stream(key, header, self.stream_init_push, "init_push")

    def secretstream_pull(self, key: Buffer, header: Buffer) -> "_Stream":
        return self._stream(key, header, self.stream_init_pull, "init_pull")


def _short(total: int, least: int = TAG_SIZE, what: str = "the 16-byte tag") -> InvalidTag:
    return InvalidTag("authentication failed: %d bytes of data; the shortest message is %d (%s)"
                      % (total, least, what))


class _Aead:
    """An ``AeadContext``: the key's copy, in a ``Wiped`` array, and (in the
    subclass made per module file) the module's two functions of one form.

    ``release()`` drops the copy: on CPython, whose reference counts free
    it (and so wipe it) as the last reference goes, that is at once unless
    a call on another thread holds it, then as that call returns. Where
    memory is freed by a collector, ``_PinnedAead`` counts the calls."""

    __slots__ = ("_key", "_owner")
    _seal: Any
    _seal_long: Any
    _open: Any
    _open_long: Any
    _nonce_sizes: Tuple[int]

    def __init__(self, key: Any, owner: str) -> None:
        self._key: Any = key
        self._owner = owner

    def release(self) -> None:
        self._key = None  # the last reference but a running call's

    def _closed(self) -> NoReturn:
        raise ValueError(_CLOSED % self._owner)

    @staticmethod
    def _failed(status: int, length: int, function: Any, made: Any = None,
                size: int = 0) -> NoReturn:
        """The exception for ``status``; ``made``, a result of ``size``
        bytes, is not to be returned."""
        if made is not None:
            _buffers.discard(made, size)
        if status == AUTHENTICATION:
            raise InvalidTag()
        if status == EXHAUSTED:  # refused before anything was written
            raise too_long(length, AEAD_MAX_MESSAGE)
        raise status_error(function.__name__, status)

    def encrypt(self, nonce: Buffer, data: Buffer, associated_data: Optional[Buffer],
                skip: int = 0) -> bytes:
        """With ``skip`` (24): ``seal``, the nonce first in the result."""
        key = self._key
        if key is None:
            self._closed()
        nonce_bytes, source, length, _, copy = nonce_and_data(
            nonce, self._nonce_sizes, data, "data", AEAD_MAX_MESSAGE, 0)
        try:
            aad, aad_len = (None, 0) if associated_data is None else associated(associated_data)
            size = skip + length + TAG_SIZE
            made, base = _buffers.result_at(size, nonce_bytes, skip)
            seal = self._seal if length < RELEASE_GIL_FROM else self._seal_long
            status = seal(key, nonce_bytes, aad, aad_len, source, base + skip, length,
                          base + skip + length)
        finally:
            if copy is not None:
                copy.wipe()
        if status:
            self._failed(status, length, self._seal, made, size)
        return made if type(made) is bytes else returned(made)

    def seal(self, nonce: bytes, data: Buffer, associated_data: Optional[Buffer]) -> bytes:
        return self.encrypt(nonce, data, associated_data, XNONCE_SIZE)

    def encrypt_detached(self, nonce: Buffer, data: Buffer,
                         associated_data: Optional[Buffer]) -> Tuple[bytes, bytes]:
        key = self._key
        if key is None:
            self._closed()
        nonce, source, length, _, copy = nonce_and_data(
            nonce, self._nonce_sizes, data, "data", AEAD_MAX_MESSAGE, 0)
        try:
            aad, aad_len = (None, 0) if associated_data is None else associated(associated_data)
            ciphertext = _buffers.result(length) if length else None
            tag = _buffers.result(TAG_SIZE)
            seal = self._seal if length < RELEASE_GIL_FROM else self._seal_long
            status = seal(key, nonce, aad, aad_len, source, ciphertext, length, tag)
        finally:
            done(copy)
        if status:
            if length:
                _buffers.discard(ciphertext, length)
            self._failed(status, length, self._seal, tag, TAG_SIZE)
        return (returned(ciphertext) if length else b""), returned(tag)

    def encrypt_into(self, nonce: Buffer, data: Buffer, out: WritableBuffer,
                     associated_data: Optional[Buffer]) -> int:
        key = self._key
        if key is None:
            self._closed()
        nonce, source, length, start, copy = nonce_and_data(
            nonce, self._nonce_sizes, data, "data", AEAD_MAX_MESSAGE, 0)
        try:
            aad, aad_len = (None, 0) if associated_data is None else associated(associated_data)
            first, dest, moved = output(out, length + TAG_SIZE, start, length)
            if moved is not None:
                done(copy)
                source = copy = moved
            seal = self._seal if length < RELEASE_GIL_FROM else self._seal_long
            status = seal(key, nonce, aad, aad_len, source, dest, length, dest + length)
            del first
        finally:
            if copy is not None:
                copy.wipe()
        if status:
            self._failed(status, length, self._seal)
        return length + TAG_SIZE

    def decrypt(self, nonce: Optional[Buffer], data: Buffer, associated_data: Optional[Buffer],
                skip: int = 0, name: str = "data") -> bytes:
        """With ``skip`` (24) and no nonce: ``open``, the nonce the first
        bytes of ``data``; the ciphertext and the tag follow it."""
        key = self._key
        if key is None:
            self._closed()
        nonce, source, total, start, copy = nonce_and_data(
            nonce, self._nonce_sizes, data, name, AEAD_MAX_MESSAGE, skip + TAG_SIZE)
        try:
            length = total - skip - TAG_SIZE
            if length < 0:
                if skip:
                    raise _short(total, skip + TAG_SIZE, "the 24-byte nonce and the 16-byte tag")
                raise _short(total)
            if nonce is None:
                nonce = source[:skip] if start is None else ctypes.string_at(start, skip)
            ciphertext, tag = _buffers.tagged(source, start, skip, length)
            aad, aad_len = (None, 0) if associated_data is None else associated(associated_data)
            made = _buffers.result(length) if length else None
            opening = self._open if length < RELEASE_GIL_FROM else self._open_long
            status = opening(key, nonce, aad, aad_len, ciphertext, made, length, tag)
        finally:
            if copy is not None:
                copy.wipe()
        if status:
            self._failed(status, length, self._open, made, length)
        if not length:
            return b""
        return made if type(made) is bytes else returned(made)

    def open(self, sealed: Buffer, associated_data: Optional[Buffer]) -> bytes:
        return self.decrypt(None, sealed, associated_data, XNONCE_SIZE, "sealed")

    def decrypt_detached(self, nonce: Buffer, ciphertext: Buffer, tag: Buffer,
                         associated_data: Optional[Buffer]) -> bytes:
        key = self._key
        if key is None:
            self._closed()
        nonce, source, length, _, copy = nonce_and_data(
            nonce, self._nonce_sizes, ciphertext, "ciphertext", AEAD_MAX_MESSAGE, 0)
        try:
            tag_bytes = public(tag, "tag", (TAG_SIZE,), InvalidTag, AUTHENTICATION)
            aad, aad_len = (None, 0) if associated_data is None else associated(associated_data)
            made = _buffers.result(length) if length else None
            opening = self._open if length < RELEASE_GIL_FROM else self._open_long
            status = opening(key, nonce, aad, aad_len, source, made, length, tag_bytes)
        finally:
            done(copy)
        if status:
            self._failed(status, length, self._open, made, length)
        return returned(made) if length else b""

    def decrypt_into(self, nonce: Buffer, data: Buffer, out: WritableBuffer,
                     associated_data: Optional[Buffer]) -> int:
        key = self._key
        if key is None:
            self._closed()
        nonce, source, total, start, copy = nonce_and_data(
            nonce, self._nonce_sizes, data, "data", AEAD_MAX_MESSAGE, TAG_SIZE)
        try:
            length = total - TAG_SIZE
            if length < 0:
                raise _short(total)
            aad, aad_len = (None, 0) if associated_data is None else associated(associated_data)
            first, dest, moved = output(out, length, start, total)
            if moved is not None:
                done(copy)
                source = copy = moved
                start = ctypes.addressof(moved)
            ciphertext, tag = _buffers.tagged(source, start, 0, length)
            opening = self._open if length < RELEASE_GIL_FROM else self._open_long
            status = opening(key, nonce, aad, aad_len, ciphertext, dest or None, length, tag)
            del first
        finally:
            if copy is not None:
                copy.wipe()
        if status:
            self._failed(status, length, self._open)
        return length


class _PinnedAead(_Aead):
    """An ``_Aead`` whose key is wiped at ``release()``, or by the last call
    running then as it returns: for Pythons that free memory by a collector,
    where dropping the last reference does not free it at once. Each call
    is counted in ``_calls`` (list appends and pops are atomic)."""

    __slots__ = ("_calls", "_retired")

    def __init__(self, key: Any, owner: str) -> None:
        super().__init__(key, owner)
        self._calls: List[None] = []
        self._retired = key

    def release(self) -> None:
        self._key = None
        if not self._calls:
            self._retired.wipe()


def _pinning(name: str) -> Any:
    call = getattr(_Aead, name)

    def pinned(self: _PinnedAead, *args: Any) -> Any:
        calls = self._calls
        calls.append(None)
        try:
            return call(self, *args)
        finally:
            calls.pop()
            if self._key is None and not calls:
                self._retired.wipe()

    pinned.__name__ = name
    return pinned


for _name in ("encrypt", "encrypt_detached", "encrypt_into", "decrypt", "decrypt_detached",
              "decrypt_into"):
    setattr(_PinnedAead, _name, _pinning(_name))

_STATE_SIZE = 52
_TAGS = "TAG_MESSAGE, TAG_PUSH, TAG_REKEY or TAG_FINAL"


class _Stream:
    """A ``StreamContext``: the state record, in a ``Wiped`` array. Its
    lock serialises the calls."""

    __slots__ = ("_state", "ended", "_tag", "_tag_pointer", "_lock", "_open")
    _owner: str  # the class that a call after release() names
    _push: Any
    _push_long: Any
    _pull: Any
    _pull_long: Any
    _rekey: Any

    def __init__(self, state: Any) -> None:
        self._state = state
        self.ended = False
        self._tag = ctypes.c_uint8()
        self._tag_pointer = ctypes.byref(self._tag)
        self._lock = _Lock()
        self._open = True

    @property
    def in_call(self) -> bool:
        return self._lock.locked()

    def release(self) -> None:
        with self._lock:
            self.release_in_child()

    def release_in_child(self) -> None:
        self._open = False
        self._state.wipe()

    def _closed(self) -> NoReturn:
        # A call that waited for the lock while another thread closed the object.
        raise ValueError("the %s object is closed" % self._owner)

    def rekey(self) -> None:
        lock = self._lock
        lock.acquire()
        try:
            if not self._open:
                self._closed()
            status = self._rekey(self._state)
            if status:
                raise status_error(_STREAM + "rekey", status)
        finally:
            lock.release()

    @staticmethod
    def _failed(status: int, length: int, function: str) -> NoReturn:
        if status == AUTHENTICATION:
            raise InvalidTag("authentication failed: the message is not the stream's next one, "
                             "or it was changed")
        if status == EXHAUSTED:
            raise too_long(length, STREAM_MAX_MESSAGE)
        raise status_error(_STREAM + function, status)

    def _data(self, data: Buffer, tag: int) -> Tuple[Any, int, Optional[int], Any]:
        """The data to push with ``tag``, as ``readable`` gives it."""
        if type(tag) is not int or not TAG_MESSAGE <= tag <= TAG_FINAL:
            raise ValueError("tag must be %s, not %r" % (_TAGS, tag))
        data_in = readable(data, "data", STREAM_MAX_MESSAGE)
        if data_in[1] > STREAM_MAX_MESSAGE:
            raise too_long(data_in[1], STREAM_MAX_MESSAGE)
        if not self._open or self.ended:
            done(data_in[3])
            if not self._open:
                self._closed()
            raise ValueError("the stream has ended: a message tagged TAG_FINAL was pushed")
        return data_in

    def push(self, data: Buffer, tag: int, associated_data: Optional[Buffer]) -> bytes:
        lock = self._lock
        lock.acquire()
        try:
            source, length, _, copy = self._data(data, tag)
            try:
                ad, ad_len = (None, 0) if associated_data is None else associated(associated_data)
                made = _buffers.result(length + OVERHEAD)
                push = self._push if length < RELEASE_GIL_FROM else self._push_long
                status = push(self._state, made, source, length, ad, ad_len, tag)
            finally:
                if copy is not None:
                    copy.wipe()
            if status:
                _buffers.discard(made, length + OVERHEAD)
                self._failed(status, length, "push")
            self.ended = tag == TAG_FINAL
            return made if type(made) is bytes else returned(made)
        finally:
            lock.release()

    def push_into(self, data: Buffer, out: WritableBuffer, tag: int,
                  associated_data: Optional[Buffer]) -> int:
        lock = self._lock
        lock.acquire()
        try:
            source, length, start, copy = self._data(data, tag)
            try:
                ad, ad_len = (None, 0) if associated_data is None else associated(associated_data)
                first, dest, moved = output(out, length + OVERHEAD, start, length, exact=False)
                if moved is not None:
                    done(copy)
                    source = copy = moved
                push = self._push if length < RELEASE_GIL_FROM else self._push_long
                status = push(self._state, dest, source, length, ad, ad_len, tag)
                del first
            finally:
                if copy is not None:
                    copy.wipe()
            if status:
                self._failed(status, length, "push")
            self.ended = tag == TAG_FINAL
            return length + OVERHEAD
        finally:
            lock.release()

    def _message(self, message: Buffer) -> Tuple[Any, int, Optional[int], Any]:
        """The message to pull, as ``readable`` gives it."""
        message_in = readable(message, "message", STREAM_MAX_MESSAGE + OVERHEAD)
        total = message_in[1]
        if total < OVERHEAD:
            done(message_in[3])
            raise InvalidTag("authentication failed: %d bytes, less than a message's %d"
                             % (total, OVERHEAD))
        if total > STREAM_MAX_MESSAGE + OVERHEAD:
            raise too_long(total - OVERHEAD, STREAM_MAX_MESSAGE)
        if not self._open or self.ended:
            done(message_in[3])
            if not self._open:
                self._closed()
            raise ValueError("the stream has ended: a message tagged TAG_FINAL was pulled; "
                             "what follows it is not part of the stream")
        return message_in

    def pull(self, message: Buffer, associated_data: Optional[Buffer]) -> Tuple[bytes, int]:
        lock = self._lock
        lock.acquire()
        try:
            source, total, _, copy = self._message(message)
            length = total - OVERHEAD
            try:
                ad, ad_len = (None, 0) if associated_data is None else associated(associated_data)
                made = _buffers.result(length) if length else None
                pull = self._pull if length < RELEASE_GIL_FROM else self._pull_long
                status = pull(self._state, made, self._tag_pointer, source, total, ad, ad_len)
            finally:
                if copy is not None:
                    copy.wipe()
            if status:
                if length:
                    _buffers.discard(made, length)
                self._failed(status, length, "pull")
            tag = self._tag.value
            self.ended = tag == TAG_FINAL
            if not length:
                return b"", tag
            return (made if type(made) is bytes else returned(made)), tag
        finally:
            lock.release()

    def pull_into(self, message: Buffer, out: WritableBuffer,
                  associated_data: Optional[Buffer]) -> Tuple[int, int]:
        lock = self._lock
        lock.acquire()
        try:
            source, total, start, copy = self._message(message)
            length = total - OVERHEAD
            try:
                ad, ad_len = (None, 0) if associated_data is None else associated(associated_data)
                first, dest, moved = output(out, length, start, total, exact=False)
                if moved is not None:
                    done(copy)
                    source = copy = moved
                pull = self._pull if length < RELEASE_GIL_FROM else self._pull_long
                status = pull(self._state, dest or None, self._tag_pointer, source, total, ad, ad_len)
                del first
            finally:
                if copy is not None:
                    copy.wipe()
            if status:
                self._failed(status, length, "pull")
            tag = self._tag.value
            self.ended = tag == TAG_FINAL
            return length, tag
        finally:
            lock.release()


_CIPHER = Modules("_chacha20", ENVIRONMENT_VARIABLE, CipherLibrary)
_AEAD = Modules("_chacha20poly1305", AEAD_ENVIRONMENT_VARIABLE, AeadLibrary)


def cipher(module: Optional[str] = None) -> CipherLibrary:
    """The ``_chacha20`` binding of the file ``module`` names, else of the
    default one."""
    if module is None:
        return _CIPHER.default or _CIPHER.load()
    return _CIPHER.load(module)


def aead(module: Optional[str] = None) -> AeadLibrary:
    """The ``_chacha20poly1305`` binding of the file ``module`` names, else
    of the default one."""
    if module is None:
        return _AEAD.default or _AEAD.load()
    return _AEAD.load(module)
