"""encrypt_file and decrypt_file of a 256 MiB file in 64 KiB chunks against
``shutil.copyfile`` of the same file, in one run: the three timed in turn
within each repetition, in a random order, on a file in the page cache;
figures are medians. The target for encrypt_file: at least half the speed
of the copy.

    python_files_bench.py --module FILE [--size MIB] [--repetitions N] [--table OUT.md]
    python_files_bench.py --module FILE --check   # a round trip; nothing timed
"""
from __future__ import annotations

import argparse
import os
import platform
import random
import shutil
import statistics
import sys
import tempfile
import time
from typing import Callable, Dict, List

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from chacha20.files import decrypt_file, encrypt_file  # noqa: E402

KEY = bytes(range(32))


def make_source(path: str, size: int) -> None:
    """Incompressible bytes, so that no layer below gains from zeros."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True, help="the AEAD module file")
    parser.add_argument("--size", type=int, default=256, help="MiB")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--table")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    os.environ["CHACHA20POLY1305_MODULE"] = args.module
    size = (1 if args.check else args.size) << 20
    with tempfile.TemporaryDirectory() as folder:
        source, copied, encrypted, decrypted = (
            os.path.join(folder, name) for name in ("source", "copy", "enc", "dec"))
        make_source(source, size)
        runs: Dict[str, Callable[[], object]] = {
            "shutil.copyfile": lambda: shutil.copyfile(source, copied),
            "encrypt_file": lambda: encrypt_file(source, encrypted, KEY),
            "decrypt_file": lambda: decrypt_file(encrypted, decrypted, KEY),
        }
        runs["encrypt_file"]()  # decrypt_file needs the file
        if args.check:
            runs["decrypt_file"]()
            with open(source, "rb") as f, open(decrypted, "rb") as g:
                same = f.read() == g.read()
            print("python_files_bench.py: round trip %s" % ("agrees" if same else "DIFFERS"))
            return 0 if same else 1
        times: Dict[str, List[float]] = {name: [] for name in runs}
        for name in runs:  # warm-up: files in the page cache, blocks allocated
            runs[name]()
        for _ in range(args.repetitions):
            order = list(runs)
            random.shuffle(order)
            for name in order:
                start = time.perf_counter()
                runs[name]()
                times[name].append(time.perf_counter() - start)
    medians = {name: statistics.median(t) for name, t in times.items()}
    copy_rate = size / medians["shutil.copyfile"]
    lines = ["| %s MiB file, 64 KiB chunks | median s | GB/s | vs copyfile |" % (size >> 20),
             "| --- | ---: | ---: | ---: |"]
    for name, seconds in medians.items():
        rate = size / seconds
        lines.append("| %s | %.3f | %.2f | %.2f |" % (name, seconds, rate / 1e9,
                                                       rate / copy_rate))
    ratio = medians["shutil.copyfile"] / medians["encrypt_file"]
    lines.append("")
    lines.append("encrypt_file at %.2f of copyfile's speed (target: at least 0.5); Python %s, "
                 "%d repetitions." % (ratio, platform.python_version(), args.repetitions))
    text = "\n".join(lines)
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
