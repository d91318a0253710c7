"""The one object model: the base of every object that holds a native
context or a secret (``ChaCha20``, ``XChaCha20``, the AEAD classes, the
secretstream classes).

It holds what the binding made (a context, with its ``release()``) and
gives: release exactly once (``close()`` or ``with``; a context dropped
unreleased, with the object, releases itself), refusal of use after that,
the fork rule, refusal of copies and pickling, and the ``repr``. It takes no
lock: a cipher or secretstream context serialises its own calls (the
binding's lock, in C for the extension), and the AEAD's need none.

The fork rule: a child of ``os.fork()`` starts with the parent's objects
as they were. An object whose use in two processes would repeat keystream
(``_usable_in_child`` false: the stream ciphers, the secretstream
encryptor) is closed in the child, and in any child of that, at its first
touch there; so is any object that was inside a call on another thread
when the process forked (its context is half way through that call, which
its lock, held for ever in the child, tells). Others go on. The check is
one comparison of the process generation per call.
"""
from __future__ import annotations

import os
from typing import Any, List, NoReturn, TypeVar

from . import _fork
from ._sizes import KEY_SIZE

__all__ = ["Guarded", "generate_key"]


_Self = TypeVar("_Self", bound="Guarded")

_CLOSED = "the %s object is closed"
_FORKED = ("the %s object was made before os.fork(): in the child it would repeat the "
           "parent's keystream; make a new one there")
_FORKED_IN_CALL = ("the %s object was in a call in another thread when the process forked; "
                   "its context is in an unknown state in the child")


def generate_key() -> bytes:
    """A new random 32-byte key, from ``os.urandom``."""
    return os.urandom(KEY_SIZE)


class Guarded:
    """Subclasses call ``_take(context)`` once the binding has made their
    context. Each call of an object that may not go on in a fork child
    calls ``self._renew()`` unless ``self._generation`` is
    ``_fork.generation``, then uses ``self._context or self._closed()``. It
    is written out in each, as a helper's call would cost a twentieth of a
    small call. The AEAD's only check the context."""

    # Slots: making an object is a good part of a one-shot message's cost.
    __slots__ = ("_context", "_generation", "_why", "__weakref__")

    #: Says why copies are refused, and what to do instead.
    _copy_refusal = "it owns a native context"
    #: Whether a fork child may go on using the object.
    _usable_in_child = True
    #: Whether the context's calls take turns: it serialises them with a
    #: lock of its own and says whether a thread is in one (``in_call``,
    #: ``release_in_child()``). If not (the AEAD's), calls run at once.
    _takes_turns = True

    _context: Any
    _generation: int
    _why: str  # set when a fork child took the object away

    def _take(self, context: Any) -> None:
        """Holds ``context``, whose ``release()`` runs when it goes."""
        self._generation = _fork.generation
        self._context = context

    def _closed(self) -> NoReturn:
        raise ValueError(getattr(self, "_why", _CLOSED) % type(self).__name__)

    def _renew(self) -> None:
        """The slow path of the first touch in a fork child."""
        with _fork.renewing:
            if self._generation == _fork.generation:
                return  # another thread of this child renewed it
            self._generation = _fork.generation
            context = self._context
            if context is None:
                return
            # A lock that a thread the child lacks holds, for ever.
            in_call = self._takes_turns and context.in_call
            if in_call:
                self._why = _FORKED_IN_CALL
            elif not self._usable_in_child:
                self._why = _FORKED
            else:
                return
            self._context = None
            # The child's copy, wiped; release() would wait for that thread.
            if self._takes_turns:
                context.release_in_child()
            else:
                context.release()

    @property
    def closed(self) -> bool:
        """True once ``close()`` has run (or the ``with`` block has ended, or
        a fork child took the object away): every call then raises
        ``ValueError``."""
        if self._generation != _fork.generation:
            self._renew()
        return self._context is None

    def close(self) -> None:
        """Releases what the object holds (its context, its copy of the key,
        zeroed); later use raises ``ValueError``."""
        if self._generation != _fork.generation:
            self._renew()
        # Two threads closing at once may both release: it is idempotent, and
        # waits for a call running on another thread.
        context, self._context = self._context, None
        if context is not None:
            context.release()

    def __enter__(self: _Self) -> _Self:
        if self._generation != _fork.generation:
            self._renew()
        if self._context is None:
            self._closed()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _details(self) -> List[str]:
        """What ``repr`` says of the object besides its class and state."""
        return []

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return "<chacha20.%s, %s>" % (type(self).__name__, ", ".join(self._details() + [state]))

    def _refuse(self, what: str) -> NoReturn:
        raise TypeError("cannot %s %r object: %s" % (what, type(self).__name__, self._copy_refusal))

    def __copy__(self) -> NoReturn:
        self._refuse("copy")

    def __deepcopy__(self, memo: Any) -> NoReturn:
        self._refuse("copy")

    def __reduce_ex__(self, protocol: Any) -> NoReturn:
        self._refuse("pickle")
