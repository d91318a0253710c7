"""The fork rule: a child of os.fork() cannot use a stream cipher or a
secretstream encryptor made before the fork (it would repeat the parent's
keystream), in the child or in any child of it, and their contexts are
released there; nor an object that was in a call on another thread (its
context's lock tells, held for ever in the child); the other objects go on,
and no child hangs on a lock that another thread of the parent held."""
from __future__ import annotations

import os
import signal
import threading
import time
import unittest
import warnings
from typing import Any, Callable, List, Tuple

import chacha20
from chacha20 import _ctypes_binding, _loader

from support import KEY, NONCE8, NONCE12, NONCE24, context_of


def held(lock: Any) -> Callable[[], None]:
    """Holds ``lock`` in another thread, as a call in progress does, until
    the returned function is called."""
    holding, release = threading.Event(), threading.Event()

    def hold() -> None:
        with lock:
            holding.set()
            release.wait()

    thread = threading.Thread(target=hold)
    thread.start()
    holding.wait()

    def done() -> None:
        release.set()
        thread.join()

    return done


class Waiting:
    """A position whose ``__index__`` holds the thread until told: a
    ``seek(Waiting())`` holds the context's lock, as a call in progress
    does, on either binding (each takes it before reading the arguments)."""

    def __init__(self) -> None:
        self.entered, self.leave = threading.Event(), threading.Event()

    def __index__(self) -> int:
        self.entered.set()
        self.leave.wait()
        return 0


def in_a_call(cipher: Any) -> Callable[[], None]:
    """Holds ``cipher`` in a call on another thread until the returned
    function is called."""
    position = Waiting()
    thread = threading.Thread(target=cipher.seek, args=(position,))
    thread.start()
    position.entered.wait()

    def done() -> None:
        position.leave.set()
        thread.join()

    return done


def fork() -> int:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        return os.fork()


@unittest.skipUnless(hasattr(os, "fork"), "no fork")
class Fork(unittest.TestCase):
    def in_child(self, body: Callable[[], int]) -> int:
        """The exit status of ``body()`` run in a forked child, or a failure
        if the child has not finished within 20 s."""
        pid = fork()
        if pid == 0:
            code = 99
            try:
                code = body()
            finally:
                os._exit(code)
        deadline = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                self.fail("the child hung")
            time.sleep(0.01)

    def test_keystreams_are_refused_in_a_child_and_its_children(self) -> None:
        # Each (name, object, a call of it); the child and its child see
        # each refused, the parent goes on as before.
        writer = chacha20.SecretStreamEncryptor(KEY)
        cipher = chacha20.ChaCha20(KEY, NONCE12)
        extended = chacha20.XChaCha20(KEY, NONCE24)
        refused: List[Tuple[str, Any, Callable[[], object]]] = [
            ("ChaCha20", cipher, lambda: cipher.update(b"x")),
            ("XChaCha20", extended, lambda: extended.seek(64)),
            ("SecretStreamEncryptor", writer, lambda: writer.push(b"x")),
        ]
        # The contexts, which the child must release, not merely drop.
        contexts = [context_of(item) for _, item, _ in refused]
        context_calls: List[Callable[[Any], object]] = [
            lambda c: c.update(b"x"), lambda c: c.seek(64), lambda c: c.push(b"x", 0, None)]

        def refusals() -> int:
            for i, (name, item, call) in enumerate(refused):
                try:
                    call()
                    return 10 + i
                except ValueError as error:
                    if "os.fork()" not in str(error) or name not in str(error):
                        return 20 + i
                if not item.closed or "closed" not in repr(item):
                    return 30 + i
                try:
                    context_calls[i](contexts[i])
                    return 40 + i
                except ValueError as error:
                    if str(error) != "the %s object is closed" % name:
                        return 50 + i
            # The ctypes binding's state record, to look into: zeroed.
            state = getattr(contexts[2], "_state", None)
            return 0 if state is None or bytes(state) == bytes(len(state)) else 60

        def child() -> int:
            # Untouched in this child, so that the grandchild meets them first.
            grandchild = self.in_child(refusals)
            return grandchild or refusals()

        # A seek, a with block and closed are refused (or say closed) too.
        first = refused[0][1]
        self.assertEqual(self.in_child(lambda: 0 if first.closed else 1), 0)
        self.assertEqual(self.in_child(child), 0)
        for name, item, call in refused:
            self.assertFalse(item.closed, name)
            call()

    def test_other_objects_go_on_and_no_lock_hangs(self) -> None:
        busy = chacha20.ChaCha20(KEY, NONCE12)
        box = chacha20.XChaCha20Poly1305(KEY)
        writer = chacha20.SecretStreamEncryptor(KEY)
        reader = chacha20.SecretStreamDecryptor(KEY, writer.header)
        message = writer.push(b"to the child")
        sealed = box.seal(b"sealed in the parent")
        module = _ctypes_binding.cipher(None).path

        def child() -> int:
            # The object that was in a call is unusable: its state is half
            # way through that call. (Its release does not wait for the lock.)
            try:
                busy.update(b"x")
                return 1
            except ValueError as error:
                if "in a call in another thread" not in str(error) or not busy.closed:
                    return 2
            if reader.pull(message) != (b"to the child", 0):
                return 3
            if box.open(sealed) != b"sealed in the parent":
                return 4
            box.close()  # its lock-free close
            # Loading a module takes the package's own lock.
            with chacha20.ChaCha20(KEY, NONCE8, module=module) as c:
                c.update(b"x")
            return 0

        releases = [in_a_call(busy), held(_loader._loading)]
        try:
            status = self.in_child(child)
        finally:
            for release in releases:
                release()
        self.assertEqual(status, 0)
        # The parent's objects are as they were.
        self.assertFalse(busy.closed or box.closed)
        self.assertEqual(reader.pull(message), (b"to the child", 0))


if __name__ == "__main__":
    unittest.main()
