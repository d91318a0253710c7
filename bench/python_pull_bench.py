"""The secretstream's ``pull`` against the AEAD's ``decrypt`` on equal
inputs: both over as many distinct messages, made beforehand, each read
once, so that neither finds its input in cache where the other does not; and
``decrypt`` of one ciphertext again and again, as the other Python
benchmarks time it. Each figure is the least over the repetitions of a pass
over all the messages.

    taskset -c 14 python3 bench/python_pull_bench.py [--module FILE] [--budget MIB]

With the package importable (an installed wheel, or PYTHONPATH at a package
holding the extension); ``--module`` names a ``_chacha20poly1305`` module
file, which the ctypes binding loads.
"""
from __future__ import annotations

import argparse
import os
import time
from typing import Callable, Optional

import chacha20
from chacha20.secretstream import SecretStreamDecryptor, SecretStreamEncryptor

SIZES = [64, 1024, 16384, 65536, 1 << 20]
KEY = bytes(range(32))
NONCE = bytes(range(12))


def least(repetitions: int, one_pass: Callable[[], None], count: int) -> float:
    """Microseconds per message: the least over the repetitions."""
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        one_pass()
        times.append((time.perf_counter() - start) / count)
    return min(times) * 1e6


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", help="a _chacha20poly1305 module file (the ctypes binding)")
    parser.add_argument("--budget", type=int, default=64, help="MiB of messages a size")
    parser.add_argument("--repetitions", type=int, default=9)
    args = parser.parse_args()
    module: Optional[str] = args.module
    aead = chacha20.ChaCha20Poly1305(KEY, module=module)
    print("binding: %s; %d MiB of messages a size, the least of %d passes"
          % ("ctypes" if module else chacha20.backend, args.budget, args.repetitions))
    print("| size | pull µs | decrypt, as many ciphertexts µs | pull / decrypt "
          "| decrypt, one ciphertext µs | pull / that |")
    print("|---|---|---|---|---|---|")
    for size in SIZES:
        data = os.urandom(size)
        count = max(8, (args.budget << 20) // size)
        writer = SecretStreamEncryptor(KEY, module=module)
        messages = [writer.push(data) for _ in range(count)]
        sealed = [aead.encrypt(NONCE, data) for _ in range(count)]
        one = sealed[0]
        decrypt = aead.decrypt

        def pulls() -> None:
            pull = SecretStreamDecryptor(KEY, writer.header, module=module).pull
            for message in messages:
                pull(message)

        def decrypts() -> None:
            for ciphertext in sealed:
                decrypt(NONCE, ciphertext)

        def decrypts_of_one() -> None:
            for _ in range(count):
                decrypt(NONCE, one)

        pulled = least(args.repetitions, pulls, count)
        cold = least(args.repetitions, decrypts, count)
        hot = least(args.repetitions, decrypts_of_one, count)
        label = "%d B" % size if size < 1024 else "%d %s" % (
            (size >> 10, "KiB") if size < 1 << 20 else (size >> 20, "MiB"))
        print("| %s | %.2f | %.2f | %.2fx | %.2f | %.2fx |"
              % (label, pulled, cold, pulled / cold, hot, pulled / hot))
        del messages, sealed
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
