"""Fork: the process generation, which each fork child moves on.

A child starts with one thread, but with every lock as it was in the
parent at the instant of the fork; a lock that another thread held then is
held for ever in the child. Objects record the generation they were made
in and compare it before each use, before taking their lock: in a child
they take the slow path of ``_object.Guarded``, which refuses them or
renews their lock. Nothing is tracked per object.
"""
from __future__ import annotations

import os
import threading
from typing import Callable, List

__all__ = ["generation", "in_child", "renewing"]

#: 0 in the process that imported the package, one more in each fork child.
generation = 0
#: Taken by an object renewing itself in a child, so that two threads of
#: the child do not both renew one object.
renewing = threading.Lock()
_callbacks: List[Callable[[], None]] = []


def in_child(callback: Callable[[], None]) -> None:
    """Calls ``callback()`` in every child forked from now on (for locks of
    the package's own, not of an object)."""
    _callbacks.append(callback)


def _after_fork_in_child() -> None:
    global generation, renewing
    renewing = threading.Lock()
    for callback in _callbacks:
        callback()
    generation += 1


if hasattr(os, "register_at_fork"):  # not on Windows, which has no fork
    os.register_at_fork(after_in_child=_after_fork_in_child)
