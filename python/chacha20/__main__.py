"""The command: ``chacha20 keygen|encrypt|decrypt`` (or ``python -m
chacha20``), over ``chacha20.files``: files in the format of that module,
with a key file or a passphrase. ``chacha20 --help`` tells the rest, and
docs/python.md the same at more length."""
from __future__ import annotations

import argparse
import errno
import getpass
import os
import signal
import stat
import sys
import time
import warnings
from typing import Any, List, Optional, Tuple

from . import _interrupts, _target, files
from ._filereader import DecryptingReader
from ._secret_files import KEY_SIZE, Unusable, read_key, read_passphrase
from ._interrupts import Signalled, Waker
from ._target import Target
from ._version import __version__

#: Exit statuses; a signal gives 128 + its number, a closed pipe 141.
OK = 0
DOES_NOT_DECRYPT = 1  # wrong key or passphrase, damaged, truncated, not encrypted
UNUSABLE = 2  # the command line, a key or passphrase file, a file that cannot be read or written

#: The largest --chunk-size: a reader holds a chunk or two in memory.
MAX_CHUNK = files.MAX_CHUNK_SIZE

#: Inputs from this size have their progress shown when stderr is a terminal.
PROGRESS_FROM = 64 << 20

_EPILOG = """\
exit statuses: 0 done; 1 the input does not decrypt (a wrong key or passphrase, a
damaged or truncated file, or one not encrypted); 2 a wrong command line, an
unusable key or passphrase file, or a file that cannot be read or written; 128 + N
after signal N (130 for Ctrl-C); 141 when standard output is a pipe closed early.

A file OUT appears only once all went well (for decrypt: once the whole input
verified); an existing OUT is kept unless --force, and the key or passphrase file
is never written over. A device or FIFO as OUT, or - (standard output), is written
to as the output comes: decrypt then writes each chunk once it is authenticated
and, if a later one fails, exits 1 and says from which chunk on the output is
missing.

A key file holds the 32 key bytes, or 64 hexadecimal digits and a newline; key
and passphrase files must be regular files, yours (or root's), readable by you
alone (chmod 600)."""


class _Refused(Exception):
    """A message for the user and the exit status to go with it."""

    def __init__(self, message: str, status: int = UNUSABLE) -> None:
        super().__init__(message)
        self.status = status


class _WriteFailed(Exception):
    """An OSError of the output, told apart from the input's."""

    def __init__(self, error: OSError) -> None:
        super().__init__(error)
        self.error = error


def _parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Encrypts and decrypts files with XChaCha20-Poly1305 in chunks "
                    "(libsodium's secretstream) under a key or a passphrase, detecting any "
                    "change, truncation, wrong key or wrong passphrase.")
    parser.add_argument("--version", action="version", version="%s %s" % (prog, __version__))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND",
                                     help="keygen, encrypt or decrypt; COMMAND --help tells "
                                     "more")
    commands.required = True
    keygen = commands.add_parser("keygen", help="write a new random key to KEYFILE",
                                 description="Writes 32 random bytes to KEYFILE, made readable "
                                 "by you alone (mode 0600); never over an existing file.")
    keygen.add_argument("keyfile", metavar="KEYFILE",
                        help="the new key file; - writes the key in hexadecimal to standard "
                        "output instead")
    for name in ("encrypt", "decrypt"):
        command = commands.add_parser(
            name, help="%s IN into OUT" % name, epilog=_EPILOG,
            formatter_class=argparse.RawDescriptionHelpFormatter,
            description="%ss IN into OUT, with a key file or a passphrase." % name.title())
        source = command.add_mutually_exclusive_group(required=True)
        source.add_argument("--key-file", metavar="KEYFILE",
                            help="the key: a file of 32 bytes, or of 64 hexadecimal digits")
        source.add_argument("--passphrase-file", metavar="FILE",
                            help="a passphrase: the first line of FILE, without its line end")
        source.add_argument("--passphrase", action="store_true",
                            help="ask for a passphrase on the terminal (twice to encrypt), "
                            "not shown as it is typed")
        if name == "encrypt":
            command.add_argument("--chunk-size", type=int, default=files.CHUNK_SIZE,
                                 metavar="BYTES", help="bytes of input per chunk, 1 to %d "
                                 "(default %d); the file records it"
                                 % (MAX_CHUNK, files.CHUNK_SIZE))
        else:
            command.add_argument("--chunk-size", type=int, default=files.CHUNK_SIZE,
                                 metavar="BYTES", help="for a file of release 1.2 alone, "
                                 "which does not record it: the chunk size it was made with "
                                 "(default %d); later files record theirs" % files.CHUNK_SIZE)
        command.add_argument("--force", action="store_true",
                             help="replace OUT if it exists (once all went well)")
        shown = command.add_mutually_exclusive_group()
        shown.add_argument("--progress", action="store_true",
                           help="show the progress on standard error, whatever the size; by "
                           "default it is shown for inputs of %d MiB or more when standard "
                           "error is a terminal" % (PROGRESS_FROM >> 20))
        shown.add_argument("--quiet", action="store_true", help="never show the progress")
        command.add_argument("input", metavar="IN", help="the file to %s; - for standard "
                             "input" % name)
        command.add_argument("output", metavar="OUT", help="where to write; - for standard "
                             "output")
    return parser


def _keygen(path: str) -> None:
    key = os.urandom(KEY_SIZE)
    if path == "-":
        sys.stdout.write(key.hex() + "\n")
        sys.stdout.flush()
        return
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL
                             | getattr(os, "O_BINARY", 0), 0o600)
    except FileExistsError:
        raise _Refused("%s exists; a new key does not overwrite one: remove it first, or "
                       "choose another name" % path) from None
    except OSError as error:
        raise _Refused("cannot create %s: %s" % (path, error.strerror)) from None
    try:
        with os.fdopen(descriptor, "wb") as f:
            f.write(key)
    except OSError as error:
        os.unlink(path)
        raise _Refused("cannot write %s: %s" % (path, error.strerror)) from None


class _Progress:
    """``\\r``-updated percentages (or MiB done, when the size is not known)
    on stderr, a few times a second."""

    def __init__(self, verb: str, total: Optional[int], waker: Waker) -> None:
        self.verb, self.total, self.waker = verb, total, waker
        self.shown: Optional[float] = None
        self.done = 0

    def __call__(self, done: int) -> None:
        self.done = done
        now = time.monotonic()
        if self.shown is None or now - self.shown >= 0.25:
            self.shown = now
            self._show("")

    def _show(self, end: str) -> None:
        if self.total:
            text = "%3d%% of %d MiB" % (100 * self.done // self.total, self.total >> 20)
        else:
            text = "%d MiB" % (self.done >> 20)
        descriptor = sys.stderr.fileno()
        if _interrupts.waits(descriptor):
            self.waker.wait(descriptor, writing=True)
        sys.stderr.write("\r%s: %s%s" % (self.verb, text, end))
        sys.stderr.flush()

    def end(self) -> None:
        if self.shown is not None:
            self._show("\n")


def _size(file: Any) -> Optional[int]:
    """The size of a regular file, else None (a pipe, a terminal)."""
    try:
        info = os.fstat(file.fileno())
    except (OSError, ValueError, AttributeError):
        return None
    return info.st_size if stat.S_ISREG(info.st_mode) else None


class _Watched(Target):
    """The output, whose OSErrors come out as ``_WriteFailed``."""

    def __init__(self, inner: Target) -> None:
        super().__init__(inner.file, inner.name)
        self.inner = inner
        self.written = 0

    def write(self, data: memoryview) -> None:
        try:
            self.inner.write(data)
        except OSError as error:
            raise _WriteFailed(error) from error
        self.written += len(data)

    def flush(self) -> None:
        try:
            self.inner.flush()
        except OSError as error:
            raise _WriteFailed(error) from error

    def commit(self) -> None:
        try:
            self.inner.commit()
        except OSError as error:
            raise _WriteFailed(error) from error

    def discard(self) -> None:
        self.inner.discard()


class _Run:
    """One encrypt or decrypt, from its arguments."""

    def __init__(self, arguments: argparse.Namespace, waker: Waker) -> None:
        self.arguments = arguments
        self.waker = waker
        self.encrypting = arguments.command == "encrypt"
        self.input_name = "standard input" if arguments.input == "-" else arguments.input
        self.output_name = "standard output" if arguments.output == "-" else arguments.output
        self.key: Optional[bytes] = None
        self.passphrase: Optional[bytes] = None
        self.guarded: List[Tuple[int, int]] = []  # the key or passphrase file's identity
        self.streaming = arguments.output == "-"
        self.existed = False
        self.target: Optional[_Watched] = None

    # What to read and write.

    def key_source(self) -> None:
        arguments = self.arguments
        try:
            if arguments.key_file is not None:
                self.key, info = read_key(arguments.key_file)
            elif arguments.passphrase_file is not None:
                self.passphrase, info = read_passphrase(arguments.passphrase_file)
            else:
                return
        except Unusable as refusal:
            raise _Refused(str(refusal)) from None
        self.guarded.append((info.st_dev, info.st_ino))

    def ask_passphrase(self) -> None:
        if not self.arguments.passphrase:
            return
        try:
            terminal = os.open("/dev/tty" if os.name == "posix" else "CON", os.O_RDWR)
        except OSError:
            raise _Refused("--passphrase asks on the terminal, and there is none; give "
                           "--passphrase-file FILE") from None
        os.close(terminal)
        with warnings.catch_warnings():
            warnings.simplefilter("error", getpass.GetPassWarning)  # never echo
            try:
                first = getpass.getpass("passphrase: ")
                if self.encrypting and getpass.getpass("passphrase again: ") != first:
                    raise _Refused("the two passphrases differ; nothing was written")
            except EOFError:
                raise _Refused("no passphrase was typed; nothing was written") from None
        if not first:
            raise _Refused("the passphrase is empty")
        self.passphrase = first.encode("utf-8")

    def open_input(self) -> Any:
        if self.arguments.input == "-":
            return sys.stdin.buffer
        try:
            return open(self.arguments.input, "rb", buffering=0)
        except OSError as error:
            raise _Refused("cannot read %s: %s" % (self.input_name, error.strerror)) from None

    def reader(self, source: Any) -> Any:
        """The input, waiting for a signal too if a read of it can block."""
        return _interrupts.reader(source, self.waker)

    def check_output(self) -> None:
        """Refuses an OUT that is the key or passphrase file, an existing one
        without --force, a terminal to encrypt to; before any work."""
        if self.arguments.output == "-":
            if self.encrypting and sys.stdout.isatty():
                raise _Refused("standard output is a terminal; give a file name as OUT, or "
                               "redirect it")
            return
        try:
            info = os.stat(self.arguments.output)
        except FileNotFoundError:
            return
        except OSError as error:
            raise _Refused("cannot write %s: %s" % (self.output_name, error.strerror)) from None
        self.existed = True
        if (info.st_dev, info.st_ino) in self.guarded:
            raise _Refused("%s is the %s file; it is never written over"
                           % (self.output_name, "key" if self.key is not None else
                              "passphrase"))
        if stat.S_ISDIR(info.st_mode):
            raise _Refused("%s is a folder; OUT must name a file" % self.output_name)
        if not stat.S_ISREG(info.st_mode):
            self.streaming = True
        elif not self.arguments.force:
            raise _Refused("%s exists; give --force to replace it (once all went well)"
                           % self.output_name)

    def open_output(self) -> _Watched:
        inner = self._open_output()
        descriptor = (sys.stdout.fileno() if self.arguments.output == "-"
                      else getattr(inner, "descriptor", None))
        self.target = _Watched(_interrupts.target(inner, descriptor, self.waker))
        return self.target

    def _open_output(self) -> Target:
        if self.arguments.output == "-":
            return Target(sys.stdout.buffer, self.output_name)
        try:
            target = _target.open_target(self.arguments.output, replace=self.arguments.force)
        except FileExistsError:
            raise _Refused("%s exists; give --force to replace it (once all went well)"
                           % self.output_name) from None
        except OSError as error:
            raise _Refused("cannot write %s: %s" % (self.output_name, error.strerror)) from None
        descriptor = getattr(target, "descriptor", None)
        if self.encrypting and descriptor is not None and os.isatty(descriptor):
            target.discard()
            raise _Refused("%s is a terminal; encrypt to a file, or redirect it"
                           % self.output_name)
        return target

    def progress(self, source: Any) -> Optional[_Progress]:
        size = _size(source)
        arguments = self.arguments
        if arguments.quiet or not (arguments.progress or (
                size is not None and size >= PROGRESS_FROM and sys.stderr.isatty())):
            return None
        return _Progress("%sing %s" % (arguments.command, arguments.input), size, self.waker)

    # The runs.

    def run(self) -> None:
        arguments = self.arguments
        if not 1 <= arguments.chunk_size <= MAX_CHUNK:
            raise _Refused("--chunk-size must be 1 to %d bytes, not %d"
                           % (MAX_CHUNK, arguments.chunk_size))
        self.key_source()
        source = self.open_input()
        try:
            self.check_output()
            self.ask_passphrase()
            progress = self.progress(source)
            if self.encrypting:
                self.encrypt(source, progress)
            else:
                self.decrypt(source, progress)
            if progress is not None:
                progress.end()
        finally:
            if source is not sys.stdin.buffer:
                source.close()

    def encrypt(self, source: Any, progress: Optional[_Progress]) -> None:
        target = self.open_output()
        writer = files._writer(target, self.key, self.passphrase, self.arguments.chunk_size)
        files._encrypt(self.reader(source), self.input_name, writer, progress)

    def decrypt(self, source: Any, progress: Optional[_Progress]) -> None:
        try:
            reader = files._reader(self.reader(source), self.key, self.passphrase,
                                   self.arguments.chunk_size, self.input_name)
        except files.StreamFileError as error:
            raise self.refusal(error) from None
        with reader:
            target = self.open_output()
            try:
                files._decrypt(reader, target, progress, each_chunk=self.streaming)
                target.commit()
            except files.StreamFileError as error:
                target.discard()
                raise self.refusal(error) from None
            except BaseException:
                target.discard()
                raise

    def refusal(self, error: files.StreamFileError) -> _Refused:
        if error.reason == "key":
            other = "--key-file KEYFILE" if self.key is None else (
                "--passphrase-file FILE, or --passphrase to be asked")
            return _Refused("%s: %s; give %s" % (self.input_name, error, other))
        return _Refused("%s does not decrypt: %s; %s"
                        % (self.input_name, error, self.left(error.chunk)),
                        DOES_NOT_DECRYPT)

    def left(self, chunk: Optional[int] = None) -> str:
        """What the output holds after a failure (before ``chunk``, if
        known, when it is streamed)."""
        target = self.target
        if target is not None and target.inner.named:
            return "%s was written" % self.output_name
        if not self.streaming:
            if self.existed:
                return "%s was left as it was" % self.output_name
            return "%s was not written" % self.output_name
        if target is None or not target.written:
            return "%s got nothing" % self.output_name
        if chunk is None:
            return "%s is incomplete: it got %d bytes" % (self.output_name, target.written)
        return ("%s is incomplete: it got the %d bytes before chunk %d, each authenticated, "
                "and lacks everything from chunk %d on"
                % (self.output_name, target.written, chunk, chunk))


def _prog() -> str:
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "python -m chacha20" if name in ("__main__.py", "-m", "-c", "") else name


def main(argv: Optional[List[str]] = None, prog: Optional[str] = None) -> int:
    prog = prog or _prog()
    arguments = _parser(prog).parse_args(argv)
    run: Optional[_Run] = None
    try:
        with _interrupts.signals_raise() as waker:
            if arguments.command == "keygen":
                _keygen(arguments.keyfile)
                return OK
            run = _Run(arguments, waker)
            run.run()
            return OK
    except _Refused as refusal:
        return _say(prog, str(refusal), refusal.status)
    except Signalled as signalled:
        name = signal.Signals(signalled.number).name
        left = run.left() if run is not None else "nothing was written"
        return _say(prog, "interrupted by %s; %s" % (name, left), 128 + signalled.number)
    except (BrokenPipeError, _WriteFailed) as failure:
        error = failure.error if isinstance(failure, _WriteFailed) else failure
        if isinstance(error, BrokenPipeError):
            # The reader went away: quietly, as other commands do.
            _quiet_stdout()
            return 128 + getattr(signal, "SIGPIPE", 13)
        assert run is not None
        return _say(prog, _write_failure(run, error), UNUSABLE)
    except OSError as error:
        assert run is not None  # keygen refuses its own
        return _say(prog, "cannot read %s: %s; %s" % (run.input_name, error.strerror or error,
                                                       run.left()), UNUSABLE)
    except NotImplementedError as error:  # passphrases, where hashlib has no scrypt
        return _say(prog, str(error), UNUSABLE)


def _write_failure(run: _Run, error: OSError) -> str:
    what = "cannot write %s: %s" % (run.output_name, error.strerror or error)
    if error.errno in (errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)) \
            and run.arguments.output != "-":
        folder = os.path.dirname(os.path.abspath(run.arguments.output))
        what += " (in the folder %s)" % folder
    return "%s; %s" % (what, run.left())


def _quiet_stdout() -> None:
    """Points stdout at the null device, so that the interpreter's flush at
    exit has nowhere to fail."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    except (OSError, ValueError):
        pass


def _say(prog: str, message: str, status: int) -> int:
    try:
        sys.stderr.write("%s: %s\n" % (prog, message))
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    return status


if __name__ == "__main__":
    sys.exit(main())
