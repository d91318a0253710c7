"""SIGINT, SIGTERM, SIGHUP and SIGKILL in the middle of a decrypt, fed by a
pipe or from a file, leave no file in the target's folder; the exit status
is 128 + the signal's number. The command is stopped at a known place, not
after a guessed time: blocked reading the pipe that the test feeds, or
writing its progress to a stderr pipe that the test filled beforehand, once
its output holds a first MiB."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
import unittest
from typing import List, Optional

from file_support import natively, tmpfile_supported
from test_command import COMMAND, TIMEOUT, CommandFolder

# The command, with the file system taken to refuse unnamed files.
NAMED_COMMAND = [sys.executable, "-c",
                 "import sys; from chacha20 import _target; _target.USE_TMPFILE = False;"
                 " from chacha20.__main__ import main; sys.exit(main(sys.argv[1:], 'chacha20'))"]


def filled_pipe() -> "tuple[int, int]":
    """A pipe whose buffer is full: the next write to it blocks."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)  # the child shares the flag
    return read_end, write_end


def output_size(pid: int, folder: str) -> int:
    """The size of the file the process writes in ``folder``, unnamed or
    not, through its descriptors."""
    largest = 0
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            where = os.readlink(os.path.join(fds, fd))
            if where.startswith(folder + "/") and not where.endswith("/enc"):
                largest = max(largest, os.stat(os.path.join(fds, fd)).st_size)
        except OSError:  # gone meanwhile
            pass
    return largest


def drain(descriptor: int) -> bytes:
    data = b""
    while True:
        piece = os.read(descriptor, 1 << 16)
        if not piece:
            return data
        data += piece


@unittest.skipUnless(sys.platform == "linux", "/proc and the signals of Linux")
@natively
class Signals(CommandFolder):
    def setUp(self) -> None:
        super().setUp()
        self.data = os.urandom(8 << 20)
        self.write("large", self.data)
        self.assertEqual(self.run_command("encrypt", "--key-file", "key", "large", "enc")[0], 0)
        os.unlink(self.path("large"))
        self.stream = self.read("enc")

    def interrupted(self, number: int, feed: str, command: List[str]) -> "tuple[int, str]":
        """The exit status and stderr of a decrypt into ``out``, signalled
        once it has written a MiB and cannot go on."""
        stdin: Optional[int] = None
        stderr_read, stderr_write = filled_pipe() if feed == "file" else os.pipe()
        if feed == "pipe":
            stdin_read, stdin_write = os.pipe()
            stdin = stdin_read
        arguments = ["decrypt", "--key-file", "key"]
        arguments += ["--progress", "enc", "out"] if feed == "file" else ["-", "out"]
        child = subprocess.Popen(command + arguments, cwd=self.folder, stdin=stdin,
                                 stderr=stderr_write)
        os.close(stderr_write)
        if feed == "pipe":
            os.close(stdin_read)
            os.write(stdin_write, self.stream[:3 << 20])  # the pipe stays open
        deadline = time.monotonic() + TIMEOUT
        while output_size(child.pid, self.folder) < 1 << 20:
            self.assertLess(time.monotonic(), deadline, "no output came")
            self.assertIsNone(child.poll(), "the command ended")
            time.sleep(0.01)  # polling what is observable; nothing is timed
        os.kill(child.pid, number)
        err = drain(stderr_read)
        os.close(stderr_read)
        status = child.wait(TIMEOUT)
        if feed == "pipe":
            os.close(stdin_write)
        return status, err.decode(errors="replace")

    def test_a_signal_mid_decrypt_leaves_no_file(self) -> None:
        unnamed = tmpfile_supported(self.folder)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            for feed in ("pipe", "file"):
                for command in ([COMMAND] if unnamed else []) + [NAMED_COMMAND]:
                    if number == signal.SIGKILL and command is NAMED_COMMAND:
                        continue  # a temporary name stays: the docs say so
                    with self.subTest(signal=number.name, feed=feed,
                                      unnamed=command is COMMAND):
                        status, err = self.interrupted(number, feed, command)
                        self.assertEqual(self.files(), ["enc", "key", "plain"])
                        if number == signal.SIGKILL:
                            self.assertEqual(status, -signal.SIGKILL)
                        else:
                            self.assertEqual(status, 128 + number, err)
                            self.assertIn("interrupted by %s; out was not written"
                                          % number.name, err)
        if not unnamed:
            self.skipTest("the file system here makes no unnamed files: SIGKILL untested")


if __name__ == "__main__":
    unittest.main()
