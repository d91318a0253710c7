"""Fork safety: the objects whose locks a forked child must renew.

A child starts with one thread, but with every lock as it was in the parent
at the instant of the fork; a lock that another thread held then is held for
ever in the child. Each tracked object is told in the child, before it can
be used, so that it can renew its lock.
"""
from __future__ import annotations

import os
import weakref
from typing import Any, Callable, List

# Objects with an _after_fork_in_child() method; weak, so that tracking
# keeps nothing alive.
_tracked: "weakref.WeakSet[Any]" = weakref.WeakSet()
_callbacks: List[Callable[[], None]] = []


def track(owner: Any) -> None:
    """Calls ``owner._after_fork_in_child()`` in every child forked while
    ``owner`` lives."""
    _tracked.add(owner)


def in_child(callback: Callable[[], None]) -> None:
    """Calls ``callback()`` in every child forked from now on (for locks of
    the package's own, not of an object)."""
    _callbacks.append(callback)


def _after_fork_in_child() -> None:
    for callback in _callbacks:
        callback()
    for owner in list(_tracked):
        owner._after_fork_in_child()


if hasattr(os, "register_at_fork"):  # not on Windows, which has no fork
    os.register_at_fork(after_in_child=_after_fork_in_child)
