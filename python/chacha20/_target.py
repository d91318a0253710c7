"""Where the file layer writes: a target path gets a file that has no name
until ``commit`` (after the whole stream is encrypted or verified), so that
no signal, crash or full disk leaves a partial file, and least of all
unverified plaintext, under any name.

On Linux the file is made unnamed in the target's folder (``O_TMPFILE``)
and linked into place through ``/proc/self/fd``; where the file system
refuses that, it is a temporary file beside the target (``.NAME.*.part``),
renamed over it, which a SIGKILL or a crash can leave behind. The file is
flushed to the disk (``fsync``) before it is named, and the folder after.
A target that exists and is not a regular file (a device, a FIFO, a
terminal) is written to directly, and never replaced. Files made are
readable by their owner alone (mode 0600).
"""
from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import platform
import signal
import stat
import sys
import tempfile
from typing import Any, Iterator, Optional

#: Whether commit flushes to the disk: cleared by the benchmark alone, to
#: measure what that costs.
SYNC = True


def _tmpfile_flag() -> int:
    """O_TMPFILE, or 0 where there is none; PyPy's os module lacks it, so on
    Linux's generic ABI (x86-64, AArch64) its value is spelled out."""
    flag = getattr(os, "O_TMPFILE", 0)
    if not flag and sys.platform == "linux" and platform.machine() in ("x86_64", "aarch64"):
        flag = 0o20000000 | os.O_DIRECTORY
    return int(flag)


_O_TMPFILE = _tmpfile_flag()
#: Whether to try O_TMPFILE: cleared by the tests of the other way.
USE_TMPFILE = bool(_O_TMPFILE) and os.path.isdir("/proc/self/fd")

# Errors of an open(O_TMPFILE) that mean the file system (or kernel) has none.
_NO_TMPFILE = (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL)
_SIGNALS = {getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
            if hasattr(signal, name)}


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
    """Holds SIGINT, SIGTERM and SIGHUP during a step that makes or removes
    a name, so that a handler's exception cannot come between the two
    halves of it; they are delivered after."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def write_all(write: Any, data: memoryview, name: Optional[str]) -> None:
    """Writes all of ``data`` with ``write``, which may write less (a raw
    file, a disk filling up); an OSError gets ``name`` as its file name."""
    try:
        while data:
            done = write(data)
            if done is None:
                raise BlockingIOError(errno.EAGAIN, "the file is non-blocking and full")
            data = data[done:]
    except OSError as error:
        if error.filename is None and name is not None:
            error.filename = name
        raise


def _sync_folder(folder: int) -> None:
    """Flushes the folder's new name to the disk."""
    if not SYNC:
        return
    try:
        os.fsync(folder)
    except OSError as error:
        if error.errno != errno.EINVAL:  # a file system that syncs no folder
            raise


def _open_folder(path: str) -> int:
    return os.open(os.path.dirname(os.path.abspath(path)),
                   os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0))


class Target:
    """A file object to write to, as it was given: ``commit`` flushes it."""

    def __init__(self, file: Any, name: Optional[str] = None) -> None:
        self.file = file
        self.name = name
        #: Whether the file made was named (by commit), though commit may
        #: yet raise (a signal, a failing sync of the folder).
        self.named = False

    def write(self, data: memoryview) -> None:
        write_all(self.file.write, data, self.name)

    def flush(self) -> None:
        flush = getattr(self.file, "flush", None)
        if flush is not None:
            flush()

    def commit(self) -> None:
        self.flush()

    def discard(self) -> None:
        """What was written stays: a file object cannot take it back."""


class _Descriptor(Target):
    """A file descriptor of ours, closed at the end."""

    def __init__(self, descriptor: int, name: str) -> None:
        super().__init__(None, name)
        self.descriptor: Optional[int] = descriptor

    def write(self, data: memoryview) -> None:
        descriptor = self.descriptor
        assert descriptor is not None
        write_all(lambda piece: os.write(descriptor, piece), data, self.name)

    def flush(self) -> None:
        pass

    def _close(self) -> None:
        descriptor, self.descriptor = self.descriptor, None
        if descriptor is not None:
            os.close(descriptor)

    def commit(self) -> None:
        self._close()

    def discard(self) -> None:
        try:
            self._close()
        except OSError:
            pass


class _File(_Descriptor):
    """A regular file made for a target, whose write-out to the disk is
    begun every few MiB (Linux's sync_file_range, asynchronous), so that
    the fsync before it is named waits for the last of it alone, not for
    all of it (what that saves: docs/performance.md)."""

    def __init__(self, descriptor: Optional[int], path: str) -> None:
        super().__init__(-1, path)
        self.descriptor = descriptor
        self.end = self.begun = 0

    def write(self, data: memoryview) -> None:
        super().write(data)
        self.end += len(data)
        if self.end - self.begun >= _WRITE_OUT_STEP and SYNC and _sync_file_range is not None:
            _begin_write_out(self.descriptor, self.begun, self.end - self.begun)
            self.begun = self.end


_WRITE_OUT_STEP = 8 << 20
_SYNC_FILE_RANGE_WRITE = 2


def _libc_function(name: str) -> Any:
    if sys.platform != "linux":
        return None
    try:
        return getattr(ctypes.CDLL(None, use_errno=True), name)
    except (OSError, AttributeError):
        return None


_sync_file_range = _libc_function("sync_file_range")
if _sync_file_range is not None:
    _sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    _sync_file_range.restype = ctypes.c_int


def _begin_write_out(descriptor: Optional[int], offset: int, length: int) -> None:
    """A hint: if the call fails, the fsync at the end does it all."""
    global _sync_file_range
    if descriptor is not None and _sync_file_range is not None and \
            _sync_file_range(descriptor, offset, length, _SYNC_FILE_RANGE_WRITE) != 0:
        if ctypes.get_errno() in (errno.ENOSYS, errno.EINVAL, errno.ESPIPE):
            _sync_file_range = None  # none here: stop asking


class _Unnamed(_File):
    """An O_TMPFILE file in the target's folder, linked to its path."""

    def __init__(self, descriptor: int, folder: int, path: str, replace: bool) -> None:
        super().__init__(descriptor, path)
        self.folder: Optional[int] = folder
        self.replace = replace

    def commit(self) -> None:
        descriptor, folder, path = self.descriptor, self.folder, self.name
        assert descriptor is not None and folder is not None and path is not None
        base = os.path.basename(path)
        source = "/proc/self/fd/%d" % descriptor
        try:
            if SYNC:
                os.fsync(descriptor)
            with signals_held():
                try:
                    _link(source, folder, base)
                    self.named = True
                except FileExistsError:
                    if not self.replace:
                        raise
                    # No link replaces a name: link beside it, then rename.
                    temporary = _free_name(folder, base)
                    _link(source, folder, temporary)
                    try:
                        os.replace(temporary, base, src_dir_fd=folder, dst_dir_fd=folder)
                        self.named = True
                    except BaseException:
                        os.unlink(temporary, dir_fd=folder)
                        raise
            _sync_folder(folder)
            self._close()
        except OSError as error:
            error.filename, error.filename2 = path, None
            raise

    def _close(self) -> None:
        try:
            super()._close()
        finally:
            folder, self.folder = self.folder, None
            if folder is not None:
                os.close(folder)


def _link(source: str, folder: int, name: str) -> None:
    """linkat(source, folder, name) following ``source``, a /proc link to
    an unnamed file. CPython's os.link does so given a folder descriptor;
    PyPy's (7.3) links the symbolic link itself, which fails (EXDEV), so
    there libc's linkat is called through ctypes."""
    if _linkat is None:
        os.link(source, name, dst_dir_fd=folder, follow_symlinks=True)
        return
    if _linkat(_AT_FDCWD, os.fsencode(source), folder, os.fsencode(name),
               _AT_SYMLINK_FOLLOW) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), name)


_AT_FDCWD = -100
_AT_SYMLINK_FOLLOW = 0x400
_linkat = _libc_function("linkat") if platform.python_implementation() != "CPython" else None


def _free_name(folder: int, base: str) -> str:
    """A name in ``folder`` beside ``base`` that nothing has (when asked)."""
    while True:
        name = ".%s.%s.part" % (base, os.urandom(6).hex())
        try:
            os.stat(name, dir_fd=folder, follow_symlinks=False)
        except FileNotFoundError:
            return name


class _Named(_File):
    """A temporary file beside the target, renamed over it: where the file
    system refuses O_TMPFILE, and off Linux."""

    def __init__(self, path: str, replace: bool) -> None:
        folder, base = os.path.split(os.path.abspath(path))
        super().__init__(None, path)
        self.temporary: Optional[str] = None
        self.replace = replace
        try:
            with signals_held():
                self.descriptor, self.temporary = tempfile.mkstemp(
                    prefix="." + base + ".", suffix=".part", dir=folder)
        except BaseException:  # a signal held until now raises here
            self.discard()
            raise

    def __del__(self) -> None:
        # Dropped uncommitted (an exception between its making and its use).
        if getattr(self, "temporary", None) is not None:
            self.discard()

    def commit(self) -> None:
        assert self.descriptor is not None and self.temporary is not None
        path = self.name
        assert path is not None
        try:
            if SYNC:
                os.fsync(self.descriptor)
            self._close()
            with signals_held():
                if self.replace:
                    os.replace(self.temporary, path)
                elif os.name == "posix":
                    os.link(self.temporary, path)  # refuses an existing path
                    os.unlink(self.temporary)
                else:
                    os.rename(self.temporary, path)  # on Windows, refuses one too
                self.temporary = None
                self.named = True
        except OSError as error:
            error.filename, error.filename2 = path, None
            self.discard()
            raise
        if os.name == "posix":
            folder = _open_folder(path)
            try:
                _sync_folder(folder)
            finally:
                os.close(folder)

    def discard(self) -> None:
        with signals_held():
            try:
                super().discard()
            finally:
                temporary, self.temporary = self.temporary, None
                if temporary is not None:
                    try:
                        os.unlink(temporary)
                    except OSError:
                        pass


def open_target(path: str, replace: bool) -> Target:
    """A target for ``path``: the file made for it, or the device or FIFO
    that it names. ``replace`` False refuses an existing regular file
    (``FileExistsError``), when it is there at the start or at the end."""
    try:
        info: Optional[os.stat_result] = os.stat(path)
    except FileNotFoundError:
        info = None
    except OSError as error:
        error.filename = path
        raise
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if info is not None and not stat.S_ISREG(info.st_mode):
        direct = _open_existing(path)
        if direct is not None:
            return direct
    if info is not None and not replace:
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
    if USE_TMPFILE:
        try:
            folder = _open_folder(path)
        except OSError as error:
            error.filename = path
            raise
        try:
            descriptor = os.open(".", _O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600,
                                 dir_fd=folder)
        except OSError as error:
            os.close(folder)
            if error.errno not in _NO_TMPFILE:
                error.filename = path
                raise
        else:
            return _Unnamed(descriptor, folder, path, replace)
    try:
        return _Named(path, replace)
    except OSError as error:
        error.filename = path
        raise


def _open_existing(path: str) -> Optional[Target]:
    """The device, FIFO or socket at ``path``, opened to be written to
    directly; None if a regular file took its place meanwhile."""
    flags = os.O_WRONLY | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        error.filename = path
        raise
    if stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        return None
    return _Descriptor(descriptor, path)
