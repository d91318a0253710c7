"""The command (``python -m chacha20``, or the ``chacha20`` script) run as a
user would, in a temporary folder: keys made and read, round trips through
files and pipes, release 1.2's files, what it writes and what it never
writes over, key and passphrase files refused, passphrases asked on a
terminal, standard output streamed, and each refusal's exit status and
message."""
from __future__ import annotations

import argparse
import errno
import os
import select
import stat
import subprocess
import sys
import threading
import unittest
from typing import Any, Dict, List, Optional, Tuple

from chacha20.__main__ import _parser

from file_support import FIXTURES, RELEASE_1_2, Folder, fixture_plaintext, natively, needs_scrypt

SMALL_FILE = bytes(range(256)) * 700  # 179,200 bytes: three chunks
PREFIX = 56  # the file's header and the stream's
# The command with scrypt at its cheapest, for the tests of passphrases.
CHEAP_COMMAND = [sys.executable, "-c",
                 "import sys; from chacha20 import _passphrase as p; p.DEFAULT = p.Cost(1, 1, 1);"
                 " from chacha20.__main__ import main; sys.exit(main(sys.argv[1:], 'chacha20'))"]
COMMAND = [sys.executable, "-m", "chacha20"]
TIMEOUT = 60  # a command that hangs fails rather than blocking the suite


def read_until(descriptor: int, wanted: bytes, seen: bytearray) -> None:
    """Reads ``descriptor`` into ``seen`` until it holds ``wanted``."""
    while wanted not in seen:
        ready, _, _ = select.select([descriptor], [], [], TIMEOUT)
        if not ready:
            raise AssertionError("waited for %r; got %r" % (wanted, bytes(seen)))
        try:
            piece = os.read(descriptor, 4096)
        except OSError:  # a terminal whose other end closed
            piece = b""
        if not piece:
            raise AssertionError("no %r in %r, which ended" % (wanted, bytes(seen)))
        seen += piece


class CommandFolder(Folder):
    def setUp(self) -> None:
        super().setUp()
        self.write("plain", SMALL_FILE)
        self.assertEqual(self.run_command("keygen", "key")[0], 0)

    def run_command(self, *arguments: str, stdin: bytes = b"", command: List[str] = COMMAND,
                    **options: Any) -> Tuple[int, bytes, str]:
        done = subprocess.run(command + list(arguments), cwd=self.folder, input=stdin,
                              capture_output=True, timeout=TIMEOUT, **options)
        return done.returncode, done.stdout, done.stderr.decode()

    def refused(self, status: int, *arguments: str, says: List[str], stdin: bytes = b"",
                command: List[str] = COMMAND) -> str:
        code, out, err = self.run_command(*arguments, stdin=stdin, command=command)
        self.assertEqual(code, status, err)
        for words in says:
            self.assertIn(words, err)
        self.assertEqual(out, b"")
        return err


class RoundTrip(CommandFolder):
    """The one test of the command that runs under an emulator too."""

    def test_a_round_trip(self) -> None:
        self.assertEqual(self.run_command("encrypt", "--key-file", "key", "plain", "enc")[0], 0)
        self.assertEqual(self.run_command("decrypt", "--key-file", "key", "enc", "-")[:2],
                         (0, SMALL_FILE))


@natively
class Basics(CommandFolder):
    def test_keygen_writes_a_key_for_the_owner_alone_and_never_over_one(self) -> None:
        key = self.read("key")
        self.assertEqual(len(key), 32)
        if os.name == "posix":
            self.assertEqual(os.stat(self.path("key")).st_mode & 0o777, 0o600)
        self.refused(2, "keygen", "key", says=["key exists", "remove it first"])
        self.assertEqual(self.read("key"), key)
        code, out, _ = self.run_command("keygen", "-")
        self.assertEqual(code, 0)
        self.assertRegex(out.decode(), r"^[0-9a-f]{64}\n$")
        self.assertNotIn("-", self.files())

    def test_round_trips_through_files_and_pipes(self) -> None:
        self.write("hexkey", self.read("key").hex().encode() + b"\n")
        for key in ("key", "hexkey"):
            self.assertEqual(self.run_command("encrypt", "--key-file", key, "plain", "enc",
                                              "--force")[0], 0)
            self.assertEqual(self.run_command("decrypt", "--key-file", "key", "enc", "back",
                                              "--force")[0], 0)
            self.assertEqual(self.read("back"), SMALL_FILE)
        code, encrypted, _ = self.run_command("encrypt", "--key-file", "key", "-", "-",
                                              stdin=SMALL_FILE)
        self.assertEqual((code, len(encrypted)), (0, PREFIX + len(SMALL_FILE) + 3 * 17))
        code, back, _ = self.run_command("decrypt", "--key-file", "key", "-", "-",
                                         stdin=encrypted)
        self.assertEqual((code, back), (0, SMALL_FILE))
        # The chunk size is in the file: decrypt needs none; and the
        # largest there is, 1 GiB, is taken.
        for size in ("1000", str(1 << 30)):
            self.assertEqual(self.run_command("encrypt", "--key-file", "key", "--chunk-size",
                                              size, "plain", "enc" + size)[0], 0)
            self.assertEqual(self.run_command("decrypt", "--key-file", "key", "enc" + size,
                                              "back" + size)[0], 0)
            self.assertEqual(self.read("back" + size), SMALL_FILE)
        self.assertEqual(len(self.read("enc1000")), PREFIX + len(SMALL_FILE) + 180 * 17)
        for size in ("0", str((1 << 30) + 1)):
            self.refused(2, "encrypt", "--key-file", "key", "--chunk-size", size, "plain", "x",
                         says=["--chunk-size must be 1 to 1073741824 bytes"])

    def test_release_1_2_files_decrypt(self) -> None:
        with open(os.path.join(FIXTURES, "key.bin"), "rb") as f:
            self.write("key12", f.read())
        for name, size, chunk_size in RELEASE_1_2:
            with self.subTest(name):
                code, out, err = self.run_command("decrypt", "--key-file", "key12",
                                                  "--chunk-size", str(chunk_size),
                                                  os.path.join(FIXTURES, name), "-")
                self.assertEqual((code, out), (0, fixture_plaintext(size)), err)
        self.refused(1, "decrypt", "--key-file", "key12", os.path.join(FIXTURES, "chunks-4k.enc"),
                     "out", says=["not an encrypted file", "65536-byte chunks", "out was not"])

    def test_files_that_do_not_decrypt(self) -> None:
        self.run_command("encrypt", "--key-file", "key", "plain", "enc")
        encrypted = self.read("enc")
        damaged = bytearray(encrypted)
        damaged[PREFIX + 65553 + 10] ^= 1
        self.write("damaged", bytes(damaged))
        self.write("truncated", encrypted[:PREFIX + 65553])
        self.write("otherkey", bytes(32))
        cases: List[Tuple[str, str, List[str]]] = [
            ("enc", "otherkey", ["chunk 0 failed authentication", "the key is wrong"]),
            ("damaged", "key", ["chunk 1 failed authentication", "damaged"]),
            ("truncated", "key", ["truncated", "after chunk 0"]),
            ("plain", "key", ["plain does not decrypt", "not an encrypted file"]),
        ]
        self.write("out", b"kept")
        for source, key, says in cases:
            with self.subTest(source):
                self.refused(1, "decrypt", "--key-file", key, source, "new",
                             says=says + ["new was not written"])
                self.refused(1, "decrypt", "--key-file", key, source, "out", "--force",
                             says=["out was left as it was"])
                self.assertEqual(self.read("out"), b"kept")
        self.assertEqual(self.files(), ["damaged", "enc", "key", "otherkey", "out", "plain",
                                        "truncated"])

    def test_version_and_help_for_every_option(self) -> None:
        code, out, _ = self.run_command("--version")
        self.assertEqual(code, 0)
        self.assertRegex(out.decode(), r"^python -m chacha20 \S+\n$")
        parser = _parser("chacha20")
        parsers = [parser] + [choice for action in parser._actions
                              if isinstance(action, argparse._SubParsersAction)
                              for choice in action.choices.values()]
        self.assertEqual(len(parsers), 4)
        for each in parsers:
            for action in each._actions:
                with self.subTest(parser=each.prog, option=action.dest):
                    self.assertTrue(action.help, "no help")
        for name in ("encrypt", "decrypt"):
            helped = self.run_command(name, "--help")[1].decode()
            for words in ("--progress", "--quiet", "--force", "standard output", "exit statuses"):
                self.assertIn(words, helped)

    @unittest.skipUnless(os.environ.get("CHACHA20_EXPECT_INSTALLED") and sys.prefix != sys.base_prefix,
                         "the console script is tested installed in a virtual environment")
    def test_the_console_script(self) -> None:
        script = os.path.join(os.path.dirname(sys.executable), "chacha20")
        done = subprocess.run([script, "--version"], capture_output=True, text=True,
                              timeout=TIMEOUT)
        self.assertEqual((done.returncode, done.stdout.split()[0]), (0, "chacha20"))
        self.assertEqual(self.run_command("encrypt", "--key-file", "key", "plain", "enc",
                                          command=[script])[0], 0)
        self.assertEqual(self.run_command("decrypt", "--key-file", "key", "enc", "-",
                                          command=[script])[1], SMALL_FILE)


@natively
class Outputs(CommandFolder):
    def test_an_existing_out_is_kept_without_force(self) -> None:
        self.run_command("encrypt", "--key-file", "key", "plain", "enc")
        encrypted = self.read("enc")
        self.write("out", b"kept")
        for command, source in (("encrypt", "plain"), ("decrypt", "enc")):
            with self.subTest(command):
                self.refused(2, command, "--key-file", "key", source, "out",
                             says=["out exists; give --force"])
                self.assertEqual(self.read("out"), b"kept")
                self.refused(2, command, "--key-file", "key", source, source,
                             says=["exists; give --force"])
        self.assertEqual(self.read("enc"), encrypted)
        # --force replaces, even IN in place.
        self.assertEqual(self.run_command("decrypt", "--key-file", "key", "enc", "out",
                                          "--force")[0], 0)
        self.assertEqual(self.read("out"), SMALL_FILE)
        self.assertEqual(self.run_command("encrypt", "--key-file", "key", "out", "out",
                                          "--force")[0], 0)
        self.assertEqual(self.run_command("decrypt", "--key-file", "key", "out", "out",
                                          "--force")[0], 0)
        self.assertEqual(self.read("out"), SMALL_FILE)
        if os.name == "posix":
            for name in ("enc", "out"):
                self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, 0o600)

    def test_the_key_or_passphrase_file_is_never_written_over(self) -> None:
        key = self.read("key")
        self.write("pass", b"a passphrase\n")
        os.link(self.path("key"), self.path("hardlink"))
        names = ["key", "hardlink", os.path.join(".", "key")]
        if os.name == "posix":
            os.symlink("key", self.path("symlink"))
            names.append("symlink")
        for out in names:
            with self.subTest(out):
                self.refused(2, "encrypt", "--key-file", "key", "plain", out, "--force",
                             says=["%s is the key file; it is never written over" % out])
        self.refused(2, "encrypt", "--passphrase-file", "pass", "plain", "pass", "--force",
                     says=["is the passphrase file"])
        self.assertEqual((self.read("key"), self.read("pass")), (key, b"a passphrase\n"))

    @unittest.skipUnless(sys.platform == "linux", "pseudo-terminals")
    def test_encrypting_to_a_terminal_is_refused_decrypting_to_one_streams(self) -> None:
        import pty
        import tty

        self.run_command("encrypt", "--key-file", "key", "plain", "enc")
        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        tty.setraw(follower)
        name = os.ttyname(follower)
        for out, stdout in (("-", follower), (name, None)):
            with self.subTest(out):
                refused = subprocess.run(COMMAND + ["encrypt", "--key-file", "key", "plain", out],
                                         cwd=self.folder, stdout=stdout, stderr=subprocess.PIPE,
                                         timeout=TIMEOUT)
                self.assertEqual(refused.returncode, 2)
                self.assertIn(b"is a terminal", refused.stderr)
        small = SMALL_FILE[:3000]  # less than the terminal holds unread
        self.write("small", small)
        self.run_command("encrypt", "--key-file", "key", "small", "small.enc")
        done = subprocess.run(COMMAND + ["decrypt", "--key-file", "key", "small.enc", name],
                              cwd=self.folder, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0)
        got = bytearray()
        read_until(leader, small, got)
        self.assertEqual(bytes(got), small)
        os.close(follower)


@natively
class SecretFiles(CommandFolder):
    def test_unusable_key_files_are_refused_at_once(self) -> None:
        key = self.read("key")
        for name, content in (("short", key[:31]), ("long", key + b"\n"),
                              ("badhex", b"g" * 64 + b"\n"), ("hex63", key.hex()[:63].encode())):
            self.write(name, content)
        expectations: List[Tuple[str, List[str]]] = [
            ("missing", ["cannot read the key file missing"]),
            ("short", ["holds 31 bytes", "keygen"]),
            ("long", ["holds 33 bytes"]),
            ("badhex", ["holds 65 bytes"]),
            ("hex63", ["holds 63 bytes"]),
        ]
        if os.name == "posix":
            self.write("group", key, 0o640)
            self.write("shared", key, 0o644)
            os.mkfifo(self.path("fifo"), 0o600)
            os.mkdir(self.path("folder"), 0o700)
            expectations += [
                ("group", ["mode 640", "chmod 600 group"]),
                ("shared", ["mode 644"]),
                ("fifo", ["the key file fifo is a FIFO"]),  # never opened to block
                ("folder", ["the key file folder is a folder"]),
            ]
            if os.geteuid() == 0:
                self.write("foreign", key)
                os.chown(self.path("foreign"), 65534, 65534)
                expectations.append(("foreign", ["belongs to user 65534"]))
        before = self.files()
        for name, says in expectations:
            for command in ("encrypt", "decrypt"):
                with self.subTest(name, command=command):
                    self.refused(2, command, "--key-file", name, "plain", "out", says=says)
                    self.assertEqual(self.files(), before)
        self.write("emptyline", b"\nsecond line\n")
        self.refused(2, "encrypt", "--passphrase-file", "emptyline", "plain", "out",
                     says=["empty first line"])
        if os.name == "posix":
            self.write("pass", b"pw\n", 0o640)
            self.refused(2, "encrypt", "--passphrase-file", "pass", "plain", "out",
                         says=["the passphrase file pass may be read", "mode 640"])
        code, _, err = self.run_command("encrypt", "plain", "out")
        self.assertEqual(code, 2)
        self.assertIn("one of the arguments --key-file --passphrase-file --passphrase", err)


@needs_scrypt
@natively
class Passphrases(CommandFolder):
    def test_a_passphrase_file_round_trip_and_a_wrong_one(self) -> None:
        self.write("pass", "pässwörd\r\nthe second line is not read\n".encode())
        self.write("other", b"passw\xc3\xb6rd\n")
        self.assertEqual(self.run_command("encrypt", "--passphrase-file", "pass", "plain", "enc",
                                          command=CHEAP_COMMAND)[0], 0)
        code, out, _ = self.run_command("decrypt", "--passphrase-file", "pass", "enc", "-")
        self.assertEqual((code, out), (0, SMALL_FILE))
        self.write("out", b"kept")
        self.refused(1, "decrypt", "--passphrase-file", "other", "enc", "out", "--force",
                     says=["the passphrase is wrong", "out was left as it was"])
        self.refused(1, "decrypt", "--passphrase-file", "other", "enc", "new",
                     says=["new was not written"])
        self.refused(2, "decrypt", "--key-file", "key", "enc", "new",
                     says=["encrypted with a passphrase", "--passphrase-file"])
        self.assertEqual((self.read("out"), "new" in self.files()), (b"kept", False))

    @unittest.skipUnless(sys.platform == "linux", "a pseudo-terminal")
    def test_asked_on_the_terminal_twice_to_encrypt_and_never_shown(self) -> None:
        import pty

        secret = b"Tr0ub4dor&3"
        self.write("pass", secret + b"\n")

        def asked(arguments: List[str], answers: List[bytes]) -> Tuple[int, bytes]:
            pid, leader = pty.fork()
            if pid == 0:  # the child, with the terminal as its own
                os.chdir(self.folder)
                os.execv(CHEAP_COMMAND[0], CHEAP_COMMAND + arguments)
            seen = bytearray()
            for prompt, answer in zip((b"passphrase: ", b"passphrase again: "), answers):
                read_until(leader, prompt, seen)
                os.write(leader, answer + b"\n")
            while True:  # the rest, until the child closes the terminal
                try:
                    piece = os.read(leader, 4096)
                except OSError:
                    break
                if not piece:
                    break
                seen += piece
            os.close(leader)
            return os.waitpid(pid, 0)[1], bytes(seen)

        status, seen = asked(["encrypt", "--passphrase", "plain", "enc"], [secret, secret])
        self.assertEqual(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode")
                         else status >> 8, 0)
        self.assertNotIn(secret, seen)
        code, out, _ = self.run_command("decrypt", "--passphrase-file", "pass", "enc", "-")
        self.assertEqual((code, out), (0, SMALL_FILE))
        status, seen = asked(["decrypt", "--passphrase", "enc", "back"], [secret])
        self.assertEqual(status >> 8, 0, seen)
        self.assertEqual(self.read("back"), SMALL_FILE)
        status, seen = asked(["encrypt", "--passphrase", "plain", "enc2"], [secret, b"other"])
        self.assertEqual(status >> 8, 2)
        self.assertIn(b"the two passphrases differ", seen)
        self.assertNotIn("enc2", self.files())
        # Without a terminal, --passphrase cannot ask.
        self.refused(2, "encrypt", "--passphrase", "plain", "enc3", says=["there is none"],
                     command=["setsid"] + COMMAND)


@natively
class StandardOutput(CommandFolder):
    def test_decrypt_streams_authenticated_chunks_and_says_where_they_stop(self) -> None:
        size = 3 * (1 << 20) + 5
        data = os.urandom(size)
        self.write("large", data)
        self.run_command("encrypt", "--key-file", "key", "large", "enc")
        stream = self.read("enc")
        # Streamed: a MiB of plaintext comes out before the input is whole.
        child = subprocess.Popen(COMMAND + ["decrypt", "--key-file", "key", "-", "-"],
                                 cwd=self.folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        assert child.stdin is not None and child.stdout is not None
        sink = child.stdin
        more = threading.Event()

        def feed() -> None:
            sink.write(stream[:2 << 20])
            sink.flush()
            more.wait(TIMEOUT)
            sink.write(stream[2 << 20:])
            sink.close()

        feeder = threading.Thread(target=feed)
        feeder.start()
        got = bytearray()
        read_until(child.stdout.fileno(), data[:1 << 20], got)
        more.set()
        got += child.stdout.read()
        feeder.join()
        self.assertEqual((child.wait(TIMEOUT), bytes(got)), (0, data))
        child.stdout.close()
        child.stderr.close()  # type: ignore[union-attr]
        chunk = 65553
        damaged = bytearray(stream)
        damaged[PREFIX + 20 * chunk + 7] ^= 1
        for name, bad, index, words in (
                ("damaged", bytes(damaged), 20, "chunk 20 failed authentication"),
                ("truncated", stream[:PREFIX + 30 * chunk], 30, "truncated")):
            with self.subTest(name):
                code, out, err = self.run_command("decrypt", "--key-file", "key", "-", "-",
                                                  stdin=bad)
                self.assertEqual((code, out), (1, data[:index * 65536]), err)
                self.assertIn(words, err)
                self.assertIn("standard output is incomplete: it got the %d bytes before chunk "
                              "%d, each authenticated, and lacks everything from chunk %d on"
                              % (index * 65536, index, index), err)

    def test_decrypt_spools_nothing(self) -> None:
        tmpdir = self.tmpfs("1m")  # as root; skipped otherwise
        data = os.urandom(64 << 20)
        self.write("large", data)
        self.run_command("encrypt", "--key-file", "key", "large", "enc")
        environment = dict(os.environ, TMPDIR=tmpdir)
        code, out, err = self.run_command("decrypt", "--key-file", "key", "enc", "-",
                                          env=environment)
        self.assertEqual((code, out == data), (0, True), err)
        # Cut after chunk 999: the 64 MB before it come out, then exit 1.
        self.write("truncated", self.read("enc")[:PREFIX + 1000 * 65553])
        code, out, err = self.run_command("decrypt", "--key-file", "key", "truncated", "-",
                                          env=environment)
        self.assertEqual((code, out == data[:1000 * 65536]), (1, True), err)
        self.assertIn("truncated", err)
        self.assertEqual(self.files(tmpdir), [])

    def test_a_closed_pipe_ends_quietly(self) -> None:
        self.write("large", os.urandom(4 << 20))  # more than a pipe holds
        self.run_command("encrypt", "--key-file", "key", "large", "enc")
        for command in (["decrypt", "--key-file", "key", "enc", "-"],
                        ["encrypt", "--key-file", "key", "large", "-"]):
            with self.subTest(command[0]):
                child = subprocess.Popen(COMMAND + command, cwd=self.folder,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                assert child.stdout is not None and child.stderr is not None
                child.stdout.read(10)
                child.stdout.close()
                self.assertEqual(child.wait(TIMEOUT), 141)
                self.assertEqual(child.stderr.read(), b"")
                child.stderr.close()


@natively
class FullDisk(CommandFolder):
    def test_a_full_disk_is_told_with_its_folder(self) -> None:
        point = self.tmpfs("1m")  # as root; skipped otherwise
        self.write("large", os.urandom(2 << 20))
        target = os.path.join(point, "out")
        for command in ("encrypt", "decrypt"):
            source = "large" if command == "encrypt" else "large.enc"
            if command == "decrypt":
                self.run_command("encrypt", "--key-file", "key", "large", "large.enc")
            with self.subTest(command):
                err = self.refused(2, command, "--key-file", "key", source, target,
                                   says=["cannot write %s: No space left on device (in the "
                                         "folder %s)" % (target, point),
                                         "%s was not written" % target])
                self.assertNotIn(".part", err)
                self.assertEqual(self.files(point), [])


@natively
class Progress(CommandFolder):
    def test_progress_shown_when_asked_and_its_total(self) -> None:
        self.write("large", os.urandom(3 << 20))
        code, _, err = self.run_command("encrypt", "--key-file", "key", "--progress", "large",
                                        "enc")
        self.assertEqual(code, 0)
        self.assertTrue(err.endswith("\rencrypting large: 100% of 3 MiB\n"), repr(err))
        code, _, err = self.run_command("decrypt", "--key-file", "key", "--progress", "enc",
                                        "back")
        self.assertEqual(code, 0)
        self.assertTrue(err.endswith("\rdecrypting enc: 100% of 3 MiB\n"), repr(err))
        code, _, err = self.run_command("decrypt", "--key-file", "key", "--progress", "-", "-",
                                        stdin=self.read("enc"))
        self.assertTrue(err.endswith("\rdecrypting -: 3 MiB\n"), repr(err))
        self.assertEqual(self.run_command("decrypt", "--key-file", "key", "--quiet", "enc",
                                          "back2")[2], "")

    @unittest.skipUnless(sys.platform.startswith("linux"), "a pseudo-terminal for stderr")
    def test_progress_on_a_terminal_for_a_large_input(self) -> None:
        import pty

        with open(self.path("large"), "wb") as f:
            f.truncate(64 << 20)
        leader, follower = pty.openpty()
        done = subprocess.run(COMMAND + ["encrypt", "--key-file", "key", "large", "enc"],
                              cwd=self.folder, stderr=follower, timeout=TIMEOUT)
        os.close(follower)
        shown = bytearray()
        read_until(leader, b"100% of 64 MiB", shown)
        os.close(leader)
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"encrypting large: 100% of 64 MiB", shown)
        # Without a terminal, or for a small input, nothing.
        self.assertEqual(self.run_command("encrypt", "--key-file", "key", "large", "enc2")[2],
                         "")


if __name__ == "__main__":
    unittest.main()
