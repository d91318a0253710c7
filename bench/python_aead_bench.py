"""The package's AEAD against python3-cryptography's ChaCha20Poly1305, in one
run.

Kept objects, a 12-byte nonce, no associated data; ``encrypt`` and
``decrypt`` return new bytes on both sides. Figures are medians of the
repetitions, the two peers timed in turn within each repetition. The
package's XChaCha20-Poly1305 (which cryptography lacks) and its ``_into``
forms are timed alongside, without a peer.

    python_aead_bench.py --module FILE [--table OUT.md]
    python_aead_bench.py --module FILE --check   # outputs agree; nothing timed
"""
from __future__ import annotations

import argparse
import functools
import os
import random
import statistics
import sys
from typing import Callable, Dict, List, Tuple, Type

from python_bench import calibrate, per_call, size_name

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import chacha20  # noqa: E402
from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

SIZES = [64, 1024, 16384, 1 << 20]
KEY = bytes(range(32))
NONCE = bytes(range(12))
XNONCE = bytes(range(24))


def check(module: str, cases: int = 400) -> bool:
    """Random keys, nonces, AAD and lengths (0 to 4 KiB, around 16-byte
    boundaries, and some large ones): the same ciphertext and tag as
    cryptography, each side opens the other's, and a flipped bit is refused
    by both."""
    rng = random.Random(17)
    lengths = [rng.randrange(4097) for _ in range(cases)]
    lengths += [n + d for n in (0, 16, 64, 256, 1024, 1 << 14) for d in (-1, 0, 1) if n + d >= 0]
    lengths += [rng.randrange(1 << 14, 1 << 21) for _ in range(8)]
    def random_bytes(count: int) -> bytes:
        return rng.getrandbits(8 * count).to_bytes(count, "little") if count else b""

    for length in lengths:
        key, nonce = random_bytes(32), random_bytes(12)
        aad = random_bytes(rng.choice([0, 1, 15, 16, 17, rng.randrange(100)]))
        data = random_bytes(length)
        ours = chacha20.ChaCha20Poly1305(key, module=module)
        theirs = ChaCha20Poly1305(key)
        sealed = theirs.encrypt(nonce, data, aad)
        if ours.encrypt(nonce, data, aad) != sealed or ours.decrypt(nonce, sealed, aad) != data:
            print("python_aead_bench.py: the package and cryptography differ at %d B" % length)
            return False
        bit = rng.randrange(len(sealed) * 8)
        changed = bytearray(sealed)
        changed[bit >> 3] ^= 1 << (bit & 7)
        if not (refuses(ours.decrypt, nonce, bytes(changed), aad, chacha20.InvalidTag)
                and refuses(theirs.decrypt, nonce, bytes(changed), aad, InvalidTag)):
            print("python_aead_bench.py: a flipped bit was accepted at %d B" % length)
            return False
    print("python_aead_bench.py: the package and cryptography agree on %d messages" % len(lengths))
    return True


def refuses(decrypt: Callable[[bytes, bytes, bytes], bytes], nonce: bytes, sealed: bytes,
            aad: bytes, refusal: Type[Exception]) -> bool:
    try:
        decrypt(nonce, sealed, aad)
    except refusal:
        return True
    return False


Case = Tuple[str, str, int, Callable[[], object]]


def cases(module: str) -> List[Case]:
    ours = chacha20.ChaCha20Poly1305(KEY, module=module)
    extended = chacha20.XChaCha20Poly1305(KEY, module=module)
    theirs = ChaCha20Poly1305(KEY)
    found: List[Case] = []
    for size in SIZES:
        data = bytes(size)
        sealed, xsealed = ours.encrypt(NONCE, data), extended.encrypt(XNONCE, data)
        out, plain = bytearray(size + 16), bytearray(size)
        run = functools.partial
        found += [
            ("package", "encrypt", size, run(ours.encrypt, NONCE, data)),
            ("cryptography", "encrypt", size, run(theirs.encrypt, NONCE, data, None)),
            ("package", "decrypt", size, run(ours.decrypt, NONCE, sealed)),
            ("cryptography", "decrypt", size, run(theirs.decrypt, NONCE, sealed, None)),
            ("package", "encrypt_into", size, run(ours.encrypt_into, NONCE, data, out)),
            ("package", "decrypt_into", size, run(ours.decrypt_into, NONCE, sealed, plain)),
            ("xchacha", "encrypt", size, run(extended.encrypt, XNONCE, data)),
            ("xchacha", "decrypt", size, run(extended.decrypt, XNONCE, xsealed)),
        ]
    return found


def measure(module: str, repetitions: int, seconds: float) -> Dict[Tuple[str, str, int], float]:
    """Median microseconds per call by (peer, operation, size)."""
    timed = cases(module)
    calls = [calibrate(f, seconds) for *_, f in timed]
    samples: Dict[Tuple[str, str, int], List[float]] = {c[:3]: [] for c in timed}
    for _ in range(repetitions):
        for (peer, operation, size, function), n in zip(timed, calls):
            samples[(peer, operation, size)].append(per_call(function, n) * 1e6)
    return {key: statistics.median(values) for key, values in samples.items()}


def figure(microseconds: float, size: int) -> str:
    return "{:,.2f} µs ({:,.0f} MB/s)".format(microseconds, size / microseconds)


def table(times: Dict[Tuple[str, str, int], float]) -> str:
    lines = [
        "| size | encrypt: package | cryptography | ratio "
        "| decrypt: package | cryptography | ratio |",
        "|---|---|---|---|---|---|---|",
    ]
    for size in SIZES:
        row = [size_name(size)]
        for operation in ("encrypt", "decrypt"):
            ours, theirs = times[("package", operation, size)], times[("cryptography", operation, size)]
            row += [figure(ours, size), figure(theirs, size), "%.2f" % (theirs / ours)]
        lines.append("| " + " | ".join(row) + " |")
    lines += [
        "",
        "The package alone (cryptography has no XChaCha20-Poly1305):",
        "",
        "| size | ChaCha20Poly1305.encrypt_into | .decrypt_into "
        "| XChaCha20Poly1305.encrypt | .decrypt |",
        "|---|---|---|---|---|",
    ]
    for size in SIZES:
        keys = [("package", "encrypt_into"), ("package", "decrypt_into"),
                ("xchacha", "encrypt"), ("xchacha", "decrypt")]
        row = [size_name(size)] + [figure(times[k + (size,)], size) for k in keys]
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--module", required=True, help="the AEAD module file to load")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.1, help="per measurement")
    parser.add_argument("--table", help="write the Markdown table here too")
    parser.add_argument("--check", action="store_true", help="only check that outputs agree")
    args = parser.parse_args()

    if not check(args.module):
        return 1
    if args.check:
        return 0
    text = table(measure(args.module, args.repetitions, args.seconds))
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
