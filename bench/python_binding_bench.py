"""The package's two bindings against python3-cryptography, in one process:
the CPython extension (the package's default binding where it loads), the
ctypes binding (the same classes with ``module=`` the package's own module
files) and cryptography's ChaCha20Poly1305 and ChaCha20.

- AEAD: a kept object's ``encrypt`` and ``decrypt``, 12-byte nonce, no AAD.
- The stream cipher: a new ``ChaCha20(key, nonce)`` and one ``update``
  (cryptography: a new ``Cipher(...).encryptor()`` and ``update``), and a
  kept object's ``update``.
- The secretstream's ``push`` and ``pull`` against the AEAD's ``encrypt``
  and ``decrypt``, each on the extension.
- Threads (``--threads``): total throughput of four threads each encrypting
  with an object of its own, against one thread, per size.

Per call figures are medians of the repetitions, every case timed in turn
within each repetition, each a calibrated loop. Run pinned to CPUs, e.g.
``taskset -c 11 python3 bench/python_binding_bench.py`` (one CPU for the
calls, the threads table on more: ``taskset -c 5-10 ... --threads``), with
the package importable (an installed wheel, or PYTHONPATH at a package
holding the extension).

    python_binding_bench.py [--table OUT.md] [--threads] [--repetitions N]
"""
from __future__ import annotations

import argparse
import functools
import os
import statistics
import sys
import threading
import time
from typing import Callable, Dict, List, Optional, Tuple

import chacha20
from chacha20 import _loader
from chacha20.secretstream import SecretStreamDecryptor, SecretStreamEncryptor
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

SIZES = [64, 1024, 16384, 65536, 1 << 20]
call = functools.partial
THREAD_SIZES = [1024, 16384, 65536, 1 << 20]
KEY = bytes(range(32))
NONCE = bytes(range(12))
THEIR_NONCE = bytes(4) + NONCE  # cryptography's: the counter, then the nonce

# A case: its name, its size, and its timer: given a count of calls, the
# seconds per call.
Case = Tuple[str, int, Callable[[int], float]]


def size_name(size: int) -> str:
    return "%d B" % size if size < 1024 else "%d %s" % (
        (size >> 10, "KiB") if size < 1 << 20 else (size >> 20, "MiB"))


def per_call(function: Callable[[], object], calls: int) -> float:
    """Seconds per call over ``calls`` calls."""
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def timed(function: Callable[[], object]) -> Callable[[int], float]:
    """The timer of calls of ``function``."""
    return functools.partial(per_call, function)


def measure(cases: List[Case], repetitions: int, seconds: float) -> Dict[Tuple[str, int], float]:
    """Median microseconds per call by (case, size)."""
    calls = []
    for *_, timer in cases:  # the count that takes about `seconds`
        n = 1
        while timer(n) * n < seconds / 4:
            n *= 2
        calls.append(max(1, int(seconds / timer(n))))
    samples: Dict[Tuple[str, int], List[float]] = {c[:2]: [] for c in cases}
    for _ in range(repetitions):
        for (name, size, timer), n in zip(cases, calls):
            samples[(name, size)].append(timer(n) * 1e6)
    return {key: statistics.median(values) for key, values in samples.items()}


class Pulls:
    """``pull``, timed over messages pushed beforehand: a decryptor of their
    stream pulls ``calls`` of them in a row (16 MiB of messages at most, or
    4096), as a reader does; making it is not timed."""

    def __init__(self, data: bytes) -> None:
        writer = SecretStreamEncryptor(KEY)
        self.header = writer.header
        self.count = max(16, min(4096, (16 << 20) // max(1, len(data))))
        self.messages = [writer.push(data) for _ in range(self.count)]

    def __call__(self, calls: int) -> float:
        """Seconds per pull, over ``calls`` pulls."""
        total, left = 0.0, calls
        while left:
            n = min(left, self.count)
            pull = SecretStreamDecryptor(KEY, self.header).pull
            messages = self.messages[:n]
            start = time.perf_counter()
            for message in messages:
                pull(message)
            total += time.perf_counter() - start
            left -= n
        return total / calls


def once(data: bytes, module: Optional[str] = None) -> bytes:
    return chacha20.ChaCha20(KEY, NONCE, module=module).update(data)


def theirs_once(data: bytes) -> bytes:
    result: bytes = Cipher(algorithms.ChaCha20(KEY, THEIR_NONCE), None).encryptor().update(data)
    return result


def cases() -> List[Case]:
    ctypes_files = _loader.find_module(), _loader.find_module(
        stem="_chacha20poly1305", variable=_loader.AEAD_ENVIRONMENT_VARIABLE)
    extension = chacha20.ChaCha20Poly1305(KEY)
    by_ctypes = chacha20.ChaCha20Poly1305(KEY, module=ctypes_files[1])
    theirs = ChaCha20Poly1305(KEY)
    kept = chacha20.ChaCha20(KEY, bytes(8))
    kept_ctypes = chacha20.ChaCha20(KEY, bytes(8), module=ctypes_files[0])
    kept_theirs = Cipher(algorithms.ChaCha20(KEY, THEIR_NONCE), None).encryptor()
    result: List[Case] = []
    for size in SIZES:
        data = bytes(size)
        sealed = extension.encrypt(NONCE, data)
        result += [
            ("encrypt, extension", size, timed(call(extension.encrypt, NONCE, data))),
            ("encrypt, ctypes", size, timed(call(by_ctypes.encrypt, NONCE, data))),
            ("encrypt, cryptography", size, timed(call(theirs.encrypt, NONCE, data, None))),
            ("decrypt, extension", size, timed(call(extension.decrypt, NONCE, sealed))),
            ("decrypt, ctypes", size, timed(call(by_ctypes.decrypt, NONCE, sealed))),
            ("decrypt, cryptography", size, timed(call(theirs.decrypt, NONCE, sealed, None))),
            ("new ChaCha20 + update, extension", size, timed(call(once, data))),
            ("new ChaCha20 + update, ctypes", size, timed(call(once, data, ctypes_files[0]))),
            ("new ChaCha20 + update, cryptography", size, timed(call(theirs_once, data))),
            ("kept update, extension", size, timed(call(kept.update, data))),
            ("kept update, ctypes", size, timed(call(kept_ctypes.update, data))),
            ("kept update, cryptography", size, timed(call(kept_theirs.update, data))),
            ("push, extension", size, timed(call(SecretStreamEncryptor(KEY).push, data))),
            ("pull, extension", size, Pulls(data)),
        ]
    return result


def throughput(make: Callable[[], Callable[[], object]], size: int, threads: int,
               seconds: float = 0.3) -> float:
    """Bytes per second of ``threads`` threads, each calling its own
    ``make()`` for ``seconds``."""
    stop = time.perf_counter() + seconds
    counts = [0] * threads

    def work(i: int) -> None:
        call = make()
        n = 0
        while time.perf_counter() < stop:
            for _ in range(10):
                call()
            n += 10
        counts[i] = n

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts) * size / (time.perf_counter() - start)


def threads_table(repetitions: int) -> str:
    ctypes_file = _loader.find_module(stem="_chacha20poly1305",
                                      variable=_loader.AEAD_ENVIRONMENT_VARIABLE)
    peers: Dict[str, Callable[[bytes], Callable[[], Callable[[], object]]]] = {
        "extension": lambda d: lambda: functools.partial(
            chacha20.ChaCha20Poly1305(KEY).encrypt, NONCE, d),
        "ctypes": lambda d: lambda: functools.partial(
            chacha20.ChaCha20Poly1305(KEY, module=ctypes_file).encrypt, NONCE, d),
        "cryptography": lambda d: lambda: functools.partial(
            ChaCha20Poly1305(KEY).encrypt, NONCE, d, None),
    }
    lines = ["| AEAD encrypt, 4 threads / 1 | " + " | ".join(size_name(s) for s in THREAD_SIZES)
             + " |", "|---" * (len(THREAD_SIZES) + 1) + "|"]
    for peer, make in peers.items():
        ratios = []
        for size in THREAD_SIZES:
            data = bytes(size)
            one = max(throughput(make(data), size, 1) for _ in range(repetitions))
            four = statistics.median(throughput(make(data), size, 4) for _ in range(repetitions))
            ratios.append("%.2fx" % (four / one))
        lines.append("| %s | %s |" % (peer, " | ".join(ratios)))
    return "\n".join(lines) + "\n"


def calls_table(t: Dict[Tuple[str, int], float]) -> str:
    def row(label: str, case: str, peer: str = "cryptography") -> str:
        cells = []
        for size in SIZES:
            ours, theirs = t[(case + ", extension", size)], t[(case + ", " + peer, size)]
            cells.append("%.3f (%.2fx)" % (ours, theirs / ours))
        return "| %s | %s |" % (label, " | ".join(cells))

    head = "| per call, µs (cryptography's time / ours) | " + " | ".join(
        size_name(s) for s in SIZES) + " |\n" + "|---" * (len(SIZES) + 1) + "|\n"
    lines = []
    for case in ("encrypt", "decrypt", "new ChaCha20 + update", "kept update"):
        lines.append(row(case + ", extension", case))
        lines.append("| %s, ctypes | %s |" % (case, " | ".join(
            "%.3f" % t[(case + ", ctypes", s)] for s in SIZES)))
        lines.append("| %s, cryptography | %s |" % (case, " | ".join(
            "%.3f" % t[(case + ", cryptography", s)] for s in SIZES)))
    for stream, aead in (("push", "encrypt"), ("pull", "decrypt")):
        lines.append("| %s, extension (its time / %s's) | %s |" % (stream, aead, " | ".join(
            "%.3f (%.2fx)" % (t[(stream + ", extension", s)],
                              t[(stream + ", extension", s)] / t[(aead + ", extension", s)])
            for s in SIZES)))
    return head + "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", help="also write the tables to this Markdown file")
    parser.add_argument("--threads", action="store_true", help="the threads table alone")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.05, help="per timed loop")
    args = parser.parse_args()
    if chacha20.backend != "extension":
        print("python_binding_bench.py: the package's binding is %s, not the extension"
              % chacha20.backend)
        return 1
    if args.threads:
        text = threads_table(args.repetitions)
    else:
        text = calls_table(measure(cases(), args.repetitions, args.seconds))
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
