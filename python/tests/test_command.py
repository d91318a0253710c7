"""``python -m chacha20`` run as a user would, in a temporary folder: keys
made and read, round trips through files and pipes, and each refusal's exit
status, message and what it leaves."""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
from typing import List, Optional, Tuple

SMALL_FILE = bytes(range(256)) * 700  # 179,200 bytes: three chunks


class Command(unittest.TestCase):
    def setUp(self) -> None:
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.write("plain", SMALL_FILE)
        self.assertEqual(self.run_command("keygen", "key")[0], 0)

    def write(self, name: str, data: bytes, mode: int = 0o600) -> None:
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def read(self, name: str) -> bytes:
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def run_command(self, *arguments: str, stdin: bytes = b"") -> Tuple[int, bytes, str]:
        done = subprocess.run([sys.executable, "-m", "chacha20"] + list(arguments),
                              cwd=self.folder, input=stdin, capture_output=True)
        return done.returncode, done.stdout, done.stderr.decode()

    def refused(self, status: int, *arguments: str, says: List[str],
                stdin: bytes = b"") -> str:
        code, out, err = self.run_command(*arguments, stdin=stdin)
        self.assertEqual(code, status, err)
        for words in says:
            self.assertIn(words, err)
        self.assertEqual(out, b"")
        return err

    def files(self) -> List[str]:
        return sorted(os.listdir(self.folder))

    def test_keygen_writes_a_key_for_the_owner_alone_and_never_over_one(self) -> None:
        key = self.read("key")
        self.assertEqual(len(key), 32)
        if os.name == "posix":
            self.assertEqual(os.stat(os.path.join(self.folder, "key")).st_mode & 0o777, 0o600)
        self.refused(2, "keygen", "key", says=["key exists", "remove it first"])
        self.assertEqual(self.read("key"), key)

    def test_round_trips_through_files_and_pipes(self) -> None:
        self.write("hexkey", self.read("key").hex().encode() + b"\n")
        for key in ("key", "hexkey"):
            self.assertEqual(self.run_command("encrypt", "--key-file", key, "plain", "enc")[0], 0)
            self.assertEqual(self.run_command("decrypt", "--key-file", "key", "enc", "back")[0],
                             0)
            self.assertEqual(self.read("back"), SMALL_FILE)
        code, encrypted, _ = self.run_command("encrypt", "--key-file", "key", "-", "-",
                                              stdin=SMALL_FILE)
        self.assertEqual(code, 0)
        self.assertEqual(len(encrypted), 24 + len(SMALL_FILE) + 3 * 17)
        code, back, _ = self.run_command("decrypt", "--key-file", "key", "-", "-",
                                         stdin=encrypted)
        self.assertEqual((code, back), (0, SMALL_FILE))
        # Another chunk size must be given to the reader too.
        self.run_command("encrypt", "--key-file", "key", "--chunk-size", "1000", "plain", "enc")
        self.assertEqual(len(self.read("enc")), 24 + len(SMALL_FILE) + 180 * 17)
        self.refused(1, "decrypt", "--key-file", "key", "enc", "back2",
                     says=["chunk 0 failed", "another chunk size", "back2 was not written"])
        self.run_command("decrypt", "--key-file", "key", "--chunk-size", "1000", "enc", "back2")
        self.assertEqual(self.read("back2"), SMALL_FILE)

    def test_files_that_do_not_decrypt(self) -> None:
        self.run_command("encrypt", "--key-file", "key", "plain", "enc")
        encrypted = self.read("enc")
        damaged = bytearray(encrypted)
        damaged[24 + 65553 + 10] ^= 1
        self.write("damaged", bytes(damaged))
        self.write("truncated", encrypted[:24 + 65553])
        self.write("otherkey", bytes(32))
        cases: List[Tuple[str, str, List[str]]] = [
            ("enc", "otherkey", ["chunk 0 failed authentication", "the key is wrong"]),
            ("damaged", "key", ["chunk 1 failed authentication", "damaged"]),
            ("truncated", "key", ["truncated", "after chunk 0"]),
        ]
        self.write("out", b"kept")
        for source, key, says in cases:
            with self.subTest(source):
                self.refused(1, "decrypt", "--key-file", key, source, "new",
                             says=says + ["new was not written"])
                self.refused(1, "decrypt", "--key-file", key, source, "out",
                             says=["out was not written"])
                self.assertEqual(self.read("out"), b"kept")
                self.refused(1, "decrypt", "--key-file", key, "-", "-",
                             stdin=self.read(source), says=["standard output got nothing"])
        self.assertNotIn("new", self.files())
        self.assertEqual(len(self.files()), 7)  # no temporary file left

    def test_unusable_key_files_and_missing_files(self) -> None:
        key = self.read("key")
        self.write("shared", key, 0o644)
        for name, content in (("short", key[:31]), ("long", key + b"\n"),
                              ("badhex", b"g" * 64 + b"\n"), ("hex63", key.hex()[:63].encode())):
            self.write(name, content)
        expectations: List[Tuple[List[str], Optional[str], List[str]]] = [
            (["--key-file", "missing"], None, ["cannot read the key file missing"]),
            (["--key-file", "short"], None, ["holds 31 bytes", "keygen"]),
            (["--key-file", "long"], None, ["holds 33 bytes"]),
            (["--key-file", "badhex"], None, ["holds 65 bytes"]),
            (["--key-file", "hex63"], None, ["holds 63 bytes"]),
            (["--key-file", "key", "nothere"], "out", ["cannot read nothere"]),
            (["--key-file", "key", "plain"], os.path.join("no", "such", "folder"),
             ["was not written"]),
            (["--key-file", "key", "--chunk-size", "0", "plain"], "out", ["--chunk-size must"]),
            (["--key-file", "key", "--chunk-size", str(1 << 40), "plain"], "out",
             ["--chunk-size must be 1 to 1073741824 bytes"]),
        ]
        if os.name == "posix":
            expectations.append((["--key-file", "shared"], None, ["mode 644", "chmod 600 shared"]))
        before = self.files()
        for arguments, output, says in expectations:
            with self.subTest(arguments):
                if len(arguments) == 2:
                    arguments = arguments + ["plain"]
                self.refused(2, "encrypt", *(arguments + [output or "out"]), says=says)
                self.assertEqual(self.files(), before)
        code, _, err = self.run_command("encrypt", "plain", "out")
        self.assertEqual(code, 2)
        self.assertIn("--key-file", err)

    @unittest.skipUnless(sys.platform.startswith("linux"), "a pseudo-terminal for stderr")
    def test_progress_on_a_terminal_for_a_large_input(self) -> None:
        import pty

        with open(os.path.join(self.folder, "large"), "wb") as f:
            f.truncate(64 << 20)
        leader, follower = pty.openpty()
        done = subprocess.run([sys.executable, "-m", "chacha20", "encrypt", "--key-file", "key",
                               "large", "enc"], cwd=self.folder, stderr=follower)
        os.close(follower)
        shown = os.read(leader, 4096).decode()
        os.close(leader)
        self.assertEqual(done.returncode, 0)
        self.assertIn("encrypting large: 100% of 64 MiB", shown)
        # Without a terminal, or for a small input, nothing.
        self.assertEqual(self.run_command("encrypt", "--key-file", "key", "large", "enc")[2], "")


if __name__ == "__main__":
    unittest.main()
