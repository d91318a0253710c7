"""A child forked while another thread is inside a call must not hang on
the lock that thread held."""
from __future__ import annotations

import os
import signal
import threading
import time
import unittest
import warnings
from typing import Any, Callable

import chacha20
from chacha20 import _native

from support import KEY, NONCE8, NONCE12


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


@unittest.skipUnless(hasattr(os, "fork"), "no fork")
class Fork(unittest.TestCase):
    def in_child(self, body: Callable[[], int]) -> int:
        """The exit status of ``body()`` run in a forked child, or a failure
        if the child has not finished within 20 s."""
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
            pid = os.fork()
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

    def test_a_child_forked_during_calls_goes_on(self) -> None:
        busy = chacha20.ChaCha20(KEY, NONCE12)
        idle = chacha20.ChaCha20(KEY, NONCE8)
        self.addCleanup(busy.close)
        self.addCleanup(idle.close)
        with chacha20.ChaCha20(KEY, NONCE8) as reference:
            expected = reference.update(bytes(64))
        module = _native.default().path

        def child() -> int:
            # The object that was in a call is unusable: its context is
            # half way through that call.
            try:
                busy.update(b"x")
                return 1
            except ValueError as error:
                if "forked" not in str(error) or not busy.closed:
                    return 2
            if idle.update(bytes(64)) != expected:
                return 3
            # Loading a module takes the package's own lock.
            with chacha20.ChaCha20(KEY, NONCE12, module=module) as c:
                c.update(b"x")
            return 0

        releases = [held(busy._lock), held(_native._loading)]
        try:
            status = self.in_child(child)
        finally:
            for release in releases:
                release()
        self.assertEqual(status, 0)
        # The parent's objects are as they were.
        self.assertFalse(busy.closed)
        self.assertEqual(len(busy.update(b"x")), 1)


if __name__ == "__main__":
    unittest.main()
