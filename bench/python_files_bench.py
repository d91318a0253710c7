"""The file layer's speed and memory, each figure the best of several runs
(this machine is shared: the best is the least disturbed):

- encrypt_file and decrypt_file of a file in the page cache against
  shutil.copyfile of it, with the flush to the disk that encrypt_file and
  decrypt_file do before naming their target (copyfile then fsync), and
  without it (the file layer's flush switched off, copyfile alone); and what
  the flush costs at the size of the command's file;
- the reader and the writer of chacha20.files.open, read and written 1 MiB a
  time, against decrypt_file and encrypt_file (no flush to the disk in
  either);
- the command (``python -m chacha20``) against Debian's ``age`` (X25519
  recipient, its only non-interactive way) on a larger file, both ways, to a
  file on a tmpfs (where the flush costs nothing, and age makes none) and on
  the disk;
- the command's peak resident memory, at two sizes far apart.

    python_files_bench.py --module FILE [--size MIB] [--command-size MIB]
                          [--repetitions N] [--table OUT.md]
    python_files_bench.py --module FILE --check   # round trips; nothing timed
"""
from __future__ import annotations

import argparse
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List, Optional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from chacha20 import _target, files  # noqa: E402

KEY = bytes(range(32))
BLOCK = 1 << 20


def make_source(path: str, size: int) -> None:
    """Incompressible bytes, so that no layer below gains from zeros."""
    block = os.urandom(BLOCK)
    with open(path, "wb") as f:
        for _ in range(size // BLOCK):
            f.write(block)


def best(run: Callable[[], object], repetitions: int, *outputs: str) -> float:
    """The fastest of the runs, each made with ``outputs`` removed first
    (untimed), so that none pays for freeing the last run's output."""
    times = []
    for _ in range(repetitions):
        for path in outputs:
            if os.path.exists(path):
                os.unlink(path)
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def copy_synced(source: str, target: str) -> None:
    shutil.copyfile(source, target)
    descriptor = os.open(target, os.O_RDONLY)
    os.fsync(descriptor)
    os.close(descriptor)


def synced(flag: bool, run: Callable[[], object]) -> Callable[[], object]:
    def call() -> object:
        _target.SYNC = flag
        try:
            return run()
        finally:
            _target.SYNC = True
    return call


def write_through(source: str, target: str) -> None:
    with open(source, "rb") as f, files.open(target, "wb", key=KEY) as writer:
        while True:
            block = f.read(BLOCK)
            if not block:
                return
            writer.write(block)


def read_through(source: str, target: str) -> None:
    with files.open(source, "rb", key=KEY) as reader, open(target, "wb") as f:
        while True:
            block = reader.read(BLOCK)
            if not block:
                return
            f.write(block)


def file_tables(folder: str, size: int, repetitions: int) -> List[str]:
    source, copied, encrypted, decrypted = (
        os.path.join(folder, name) for name in ("source", "copy", "enc", "dec"))
    make_source(source, size)
    files.encrypt_file(source, encrypted, KEY)
    runs: Dict[str, Callable[[], object]] = {
        "shutil.copyfile, fsync": lambda: copy_synced(source, copied),
        "encrypt_file": lambda: files.encrypt_file(source, encrypted, KEY),
        "decrypt_file": lambda: files.decrypt_file(encrypted, decrypted, KEY),
        "shutil.copyfile": lambda: shutil.copyfile(source, copied),
        "encrypt_file, no fsync": synced(False, lambda: files.encrypt_file(source, encrypted,
                                                                          KEY)),
        "decrypt_file, no fsync": synced(False, lambda: files.decrypt_file(encrypted, decrypted,
                                                                          KEY)),
        "writer, 1 MiB writes, no fsync": synced(False, lambda: write_through(source, encrypted)),
        "reader, 1 MiB reads": lambda: read_through(encrypted, decrypted),
    }
    # Each run's output, removed before it (encrypted is the decrypting runs'
    # input: the encrypting runs come first and leave one).
    outputs = {name: copied if "copyfile" in name else
               decrypted if "decrypt" in name or "reader" in name else encrypted
               for name in runs}
    seconds = {name: best(run, repetitions, outputs[name]) for name, run in runs.items()}
    lines = ["| %d MiB file, 64 KiB chunks | best s | GB/s | vs copyfile |" % (size >> 20),
             "| --- | ---: | ---: | ---: |"]
    for name in list(runs)[:6]:
        # Each against the copy that flushes, or does not, as it does.
        flushes = "fsync" in name and "no fsync" not in name or name.endswith("_file")
        peer = "shutil.copyfile, fsync" if flushes else "shutil.copyfile"
        lines.append("| %s | %.3f | %.2f | %.2f |" % (name, seconds[name], size / seconds[name]
                                                      / 1e9, seconds[peer] / seconds[name]))
    lines += ["", "| %d MiB, 1 MiB at a time | best s | vs the whole-file function |"
              % (size >> 20), "| --- | ---: | ---: |"]
    for name, peer in (("writer, 1 MiB writes, no fsync", "encrypt_file, no fsync"),
                       ("reader, 1 MiB reads", "decrypt_file, no fsync")):
        lines.append("| %s | %.3f | %.2fx the time |" % (name, seconds[name],
                                                         seconds[name] / seconds[peer]))
    return lines


def child_run(command: List[str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


# The command with the file layer's flush to the disk switched off: what it
# costs, against age, which makes none.
UNSYNCED = [sys.executable, "-c", "import sys; from chacha20 import _target; _target.SYNC = False; "
            "from chacha20.__main__ import main; sys.exit(main(sys.argv[1:], 'chacha20'))"]


def command_tables(folder: str, size: int, repetitions: int, age: Optional[str]) -> List[str]:
    ours = [sys.executable, "-m", "chacha20"]
    key = os.path.join(folder, "key")
    subprocess.run(ours + ["keygen", key], check=True)
    source = os.path.join(folder, "source")
    make_source(source, size)
    lines = ["| %d MiB file, best of %d | encrypt s | decrypt s | encrypt vs age | decrypt vs "
             "age |" % (size >> 20, repetitions), "| --- | ---: | ---: | ---: | ---: |"]
    identity = os.path.join(folder, "age-identity")
    if age:
        subprocess.run(["age-keygen", "-o", identity], check=True, capture_output=True)
        with open(identity) as f:
            recipient = [line.split(": ")[1].strip() for line in f if "public key" in line][0]
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) \
            as memory:
        for where, out_folder in (("tmpfs", memory), ("disk", folder)):
            encrypted = os.path.join(out_folder, "enc")
            back = os.path.join(out_folder, "back")
            times = {}
            for name, command in (("chacha20", ours), ("chacha20, no fsync", UNSYNCED)):
                times[name] = (
                    best(lambda: child_run(command + ["encrypt", "--key-file", key, source,
                                                      encrypted]), repetitions, encrypted),
                    best(lambda: child_run(command + ["decrypt", "--key-file", key, encrypted,
                                                      back]), repetitions, back))
            if age:
                aged = os.path.join(out_folder, "age")
                age_encrypt = [age, "-e", "-r", recipient, "-o", aged, source]
                age_decrypt = [age, "-d", "-i", identity, "-o", back, aged]
                times["age"] = (best(lambda: child_run(age_encrypt), repetitions, aged),
                                best(lambda: child_run(age_decrypt), repetitions, back))
                os.unlink(aged)
            os.unlink(encrypted)
            os.unlink(back)
            for name, (enc, dec) in times.items():
                versus = ("%.2fx | %.2fx" % (times["age"][0] / enc, times["age"][1] / dec)
                          if age and name != "age" else "|")
                lines.append("| %s, to %s | %.3f | %.3f | %s |" % (name, where, enc, dec,
                                                                  versus))
    return lines


def sync_cost(folder: str, size: int, repetitions: int) -> List[str]:
    """encrypt_file to the disk with its flush and without, in turn, and the
    time spent in fsync itself (the file's, then its folder's)."""
    source, encrypted = os.path.join(folder, "source"), os.path.join(folder, "enc")
    real = os.fsync
    spent: List[float] = []

    def timed(descriptor: int) -> None:
        start = time.perf_counter()
        real(descriptor)
        spent[-1] += time.perf_counter() - start

    runs: Dict[bool, List[float]] = {True: [], False: []}
    os.fsync = timed  # type: ignore[assignment]
    try:
        for _ in range(repetitions):
            for flag in (True, False):
                spent.append(0.0)
                runs[flag].append(best(synced(flag, lambda: files.encrypt_file(
                    source, encrypted, KEY)), 1, encrypted))
    finally:
        os.fsync = real
    with_flush, without = min(runs[True]), min(runs[False])
    return ["", "encrypt_file of %d MiB to the disk: %.3f s with the flush to the disk, %.3f s "
            "without (%.3f s more); fsync itself took %.3f to %.3f s, its write-out begun as "
            "the file was written." % (size >> 20, with_flush, without, with_flush - without,
                                       min(spent[0::2]), max(spent[0::2]))]


def peak_memory(folder: str, sizes: List[int]) -> List[str]:
    """Each command run in a child of its own: its peak resident memory
    (Linux reports the largest child's)."""
    lines = ["", "| the command's peak resident memory | encrypt | decrypt to a file | decrypt "
             "to a pipe |", "| --- | ---: | ---: | ---: |"]
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
             "stdout=subprocess.DEVNULL); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    ours = [sys.executable, "-m", "chacha20"]
    key = os.path.join(folder, "key")
    for size in sizes:
        source = os.path.join(folder, "sparse")
        with open(source, "wb") as f:
            f.truncate(size)
        encrypted, back = os.path.join(folder, "enc"), os.path.join(folder, "back")
        peaks = []
        for arguments in (["encrypt", "--force", "--key-file", key, source, encrypted],
                          ["decrypt", "--force", "--key-file", key, encrypted, back],
                          ["decrypt", "--key-file", key, encrypted, "-"]):
            done = subprocess.run([sys.executable, "-c", probe] + ours + arguments, check=True,
                                  capture_output=True, text=True)
            peaks.append(int(done.stdout) / 1024)
        lines.append("| %d MiB file | %.1f MiB | %.1f MiB | %.1f MiB |" % ((size >> 20,) +
                                                                         tuple(peaks)))
        for path in (source, encrypted, back):
            os.unlink(path)
    return lines


def check(folder: str) -> int:
    source, encrypted, back = (os.path.join(folder, n) for n in ("source", "enc", "back"))
    make_source(source, 3 * BLOCK)
    write_through(source, encrypted)
    files.decrypt_file(encrypted, back, KEY)
    read_through(encrypted, back + "2")
    with open(source, "rb") as f, open(back, "rb") as g, open(back + "2", "rb") as h:
        same = f.read() == g.read() == h.read()
    print("python_files_bench.py: round trips %s" % ("agree" if same else "DIFFER"))
    return 0 if same else 1


def processor() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            info = f.read()
    except OSError:
        return platform.processor()
    fields: Dict[str, str] = {}
    for line in info.splitlines():
        name, _, value = line.partition(":")
        fields.setdefault(name.strip(), value.strip())
    return "%s, family %s model %s" % (fields["model name"], fields["cpu family"],
                                       fields["model"])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True, help="the AEAD module file")
    parser.add_argument("--size", type=int, default=256, help="MiB, for the functions")
    parser.add_argument("--command-size", type=int, default=1024, help="MiB, for the command")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--table")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    os.environ["CHACHA20POLY1305_MODULE"] = args.module
    os.environ["PYTHONPATH"] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                            "python")
    with tempfile.TemporaryDirectory() as folder:
        if args.check:
            return check(folder)
        lines = file_tables(folder, args.size << 20, args.repetitions)
        lines += [""] + command_tables(folder, args.command_size << 20, args.repetitions,
                                       shutil.which("age"))
        lines += sync_cost(folder, args.command_size << 20, args.repetitions)
        lines += peak_memory(folder, [1 << 20, args.command_size << 20])
    lines += ["", "%s; Python %s; best of %d runs; %s." % (
        processor(), platform.python_version(), args.repetitions,
        time.strftime("%Y-%m-%d"))]
    text = "\n".join(lines)
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    return 0


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    sys.exit(main())
