"""The base of every object that owns one module context: its lock, its
release exactly once (``close()``, ``with``, or when dropped), refusal of use
after that, fork safety, and refusal of copies."""
from __future__ import annotations

import threading
from typing import Any, Callable, NoReturn, Optional, TypeVar

from . import _fork
from ._uncopyable import Uncopyable

_Self = TypeVar("_Self", bound="NativeContext")

_CLOSED = "the %s object is closed"
_FORKED = ("the %s object was in a call in another thread when the process forked; its "
           "context is in an unknown state in the child")


class NativeContext(Uncopyable):
    """Subclasses call ``_own`` once their context exists, and check
    ``_handle is None`` (then call ``_closed``) inside the lock before each
    use of it."""

    # No class-level default for _handle: CPython 3.11 does not specialise
    # reads of an instance attribute that a class attribute shadows, and
    # _handle is read on every call.
    _handle: Optional[int]
    _lock: threading.Lock
    _why_closed = _CLOSED

    def _own(self, handle: int, release: Callable[..., Any], *args: Any) -> None:
        """Takes ``handle``; ``release(*args)`` runs once when it goes."""
        self._lock = threading.Lock()
        self._release = release, args
        self._handle = handle
        _fork.track(self)

    def _free(self) -> None:
        self._handle = None
        release, args = self._release
        release(*args)

    # __del__, not weakref.finalize, which costs about 0.9 us per object, a
    # third of making one. No other thread can be in a call here.
    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:  # none if __init__ failed early
            self._free()

    def _closed(self) -> NoReturn:
        raise ValueError(self._why_closed % type(self).__name__)

    @property
    def closed(self) -> bool:
        """True once ``close()`` has run (or the ``with`` block has ended, or
        a fork took the context away): every call then raises ``ValueError``."""
        return self._handle is None

    def close(self) -> None:
        """Destroys the context; later use raises ``ValueError``."""
        with self._lock:
            if self._handle is not None:
                self._free()

    def __enter__(self: _Self) -> _Self:
        if self._handle is None:
            self._closed()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _after_fork_in_child(self) -> None:
        # The thread that held the lock is gone; if it was inside a call, the
        # child's copy of the context is half way through it.
        in_call = self._lock.locked()
        self._lock = threading.Lock()
        if in_call and self._handle is not None:
            self._why_closed = _FORKED
            self._free()
