"""SIGINT, SIGTERM and SIGHUP for the command: each raises ``Signalled``
once (a second one, during the cleanup, is ignored), so that what was
begun is undone and the command exits with 128 + the signal's number.

Python runs a signal's handler between two steps of Python code, so a
signal that comes just before a read of an empty pipe (or a write to a
full one) leaves the command blocked until data (or room) comes. Reads and
writes of pipes, FIFOs and terminals therefore wait in ``select`` for their
descriptor or for the byte that each signal writes to a wake-up pipe
(``signal.set_wakeup_fd``): the handler then runs, whenever the signal came.
"""
from __future__ import annotations

import contextlib
import io
import os
import select
import signal
import stat
from typing import Any, Iterator, List, Optional

from ._target import Target, write_all


class Signalled(BaseException):
    """SIGINT, SIGTERM or SIGHUP arrived."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


class Waker:
    """Waits for a descriptor, or for a signal's byte on the wake-up pipe."""

    def __init__(self) -> None:
        self.wake_up: Optional[int] = None

    def wait(self, descriptor: int, writing: bool) -> None:
        if self.wake_up is None:
            return
        while True:
            readers = [self.wake_up] if writing else [self.wake_up, descriptor]
            readable, writable, _ = select.select(readers, [descriptor] if writing else [], [])
            if self.wake_up in readable:
                # The handler runs before the next line, and raises unless
                # its signal came during the cleanup.
                try:
                    os.read(self.wake_up, 512)
                except BlockingIOError:
                    pass
                continue
            return


def waits(descriptor: int) -> bool:
    """Whether reads or writes of ``descriptor`` can block (not a regular
    file or a device that never does)."""
    try:
        mode = os.fstat(descriptor).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or stat.S_ISCHR(mode)


class WaitingReader(io.RawIOBase):
    """A descriptor read one ``read`` at a time, each after ``Waker.wait``."""

    def __init__(self, descriptor: int, waker: Waker) -> None:
        super().__init__()
        self.descriptor, self.waker = descriptor, waker
        # One read(2) a call, into the caller's buffer (PyPy has no os.readv).
        self.raw = io.FileIO(descriptor, "rb", closefd=False)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        self.waker.wait(self.descriptor, writing=False)
        return self.raw.readinto(buffer) or 0


class WaitingTarget(Target):
    """A target descriptor written after ``Waker.wait``."""

    def __init__(self, inner: Target, descriptor: int, waker: Waker) -> None:
        super().__init__(inner.file, inner.name)
        self.inner, self.descriptor, self.waker = inner, descriptor, waker

    def write(self, data: memoryview) -> None:
        def write(piece: memoryview) -> int:
            self.waker.wait(self.descriptor, writing=True)
            try:
                return os.write(self.descriptor, piece)
            except BlockingIOError:  # another writer filled it meanwhile
                return 0
        write_all(write, data, self.name)

    def flush(self) -> None:
        pass

    def commit(self) -> None:
        self.inner.commit()

    def discard(self) -> None:
        self.inner.discard()


def reader(file: Any, waker: Waker) -> Any:
    """``file``, or a ``WaitingReader`` of its descriptor if reads can block."""
    if waker.wake_up is None or not hasattr(file, "fileno"):
        return file
    descriptor = file.fileno()
    return WaitingReader(descriptor, waker) if waits(descriptor) else file


def target(inner: Target, descriptor: Optional[int], waker: Waker) -> Target:
    """``inner``, or a ``WaitingTarget`` if writes of it can block."""
    if waker.wake_up is None or descriptor is None or not waits(descriptor):
        return inner
    return WaitingTarget(inner, descriptor, waker)


@contextlib.contextmanager
def signals_raise() -> Iterator[Waker]:
    """Installs the handlers (and the wake-up pipe, on POSIX) for the block;
    in a thread other than the main one, signals are not ours to take."""
    numbers = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
               if hasattr(signal, name)]
    raised: List[int] = []
    waker = Waker()

    def handler(number: int, frame: Any) -> None:
        if not raised:
            raised.append(number)
            raise Signalled(number)

    try:
        previous = {number: signal.signal(number, handler) for number in numbers}
    except ValueError:
        yield waker
        return
    pipe: List[int] = []
    old_wake_up = -1
    try:
        if os.name == "posix":
            pipe = list(os.pipe())
            for end in pipe:
                os.set_blocking(end, False)
            old_wake_up = signal.set_wakeup_fd(pipe[1], warn_on_full_buffer=False)
            waker.wake_up = pipe[0]
        yield waker
    finally:
        if pipe:
            signal.set_wakeup_fd(old_wake_up)
            waker.wake_up = None
            for end in pipe:
                os.close(end)
        for number, old in previous.items():
            signal.signal(number, old)
