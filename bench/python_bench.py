"""The Python package against python3-cryptography's ChaCha20, in one run.

Kept objects: for each size, both return new bytes (``update``) and write
into a preallocated buffer (``update_into``), with a 12-byte nonce on one
object made beforehand. One-shot: a new object and one ``update`` per
message, the common pattern, also against the kept object's ``update``. Construction: the time to make an object.
Figures are medians of the repetitions, all cases timed in turn within each
repetition. The module's own C throughput at 1 MiB comes from the Google
Benchmark program (bench/chacha20_bench.cpp) run on the same module, when it
is given. The package loads the module as the default one (through the
environment variable), as a program that names no module does.

    python_bench.py --module FILE [--c-bench PROGRAM] [--table OUT.md]
    python_bench.py --module FILE --check    # outputs agree; nothing timed
"""
from __future__ import annotations

import argparse
import functools
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import chacha20  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms  # noqa: E402

SIZES = [64, 1024, 16384, 65536, 1 << 20]
ONE_SHOT_SIZES = SIZES
KEY = bytes(range(32))
NONCE = bytes(range(12))
# cryptography's 16-byte nonce is the initial counter (little-endian)
# followed by the RFC 8439 nonce.
THEIR_NONCE = bytes(4) + NONCE
NONCE24 = bytes(range(24))

Case = Tuple[str, str, int, Callable[[], object]]


def theirs_new() -> Any:
    return Cipher(algorithms.ChaCha20(KEY, THEIR_NONCE), mode=None).encryptor()


def peers() -> Tuple[chacha20.ChaCha20, Any]:
    return chacha20.ChaCha20(KEY, NONCE), theirs_new()


def check() -> bool:
    ours, theirs = peers()
    for size in SIZES:
        data = os.urandom(size)
        into, into_theirs = bytearray(size), bytearray(size + 63)
        ours.update_into(data, into)
        theirs.update_into(data, into_theirs)
        once = chacha20.ChaCha20(KEY, NONCE).update(data) == theirs_new().update(data)
        if not (ours.update(data) == theirs.update(data) and into == into_theirs[:size] and once):
            print("python_bench.py: the package and cryptography differ at %d B" % size)
            return False
    print("python_bench.py: the package and cryptography agree at every size")
    return True


def per_call(function: Callable[[], object], calls: int) -> float:
    """Seconds per call over ``calls`` calls."""
    started = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - started) / calls


def calibrate(function: Callable[[], object], seconds: float) -> int:
    calls = 1
    while per_call(function, calls) * calls < seconds / 4:
        calls *= 2
    return max(1, int(calls * seconds / (per_call(function, calls) * calls)))


def kept_cases() -> List[Case]:
    ours, theirs = peers()
    cases: List[Case] = []
    for size in SIZES:
        data = bytes(size)
        out, out_theirs = bytearray(size), bytearray(size + 63)
        cases += [
            ("package", "new", size, functools.partial(ours.update, data)),
            ("cryptography", "new", size, functools.partial(theirs.update, data)),
            ("package", "into", size, functools.partial(ours.update_into, data, out)),
            ("cryptography", "into", size, functools.partial(theirs.update_into, data, out_theirs)),
        ]
    return cases


def ours_once(data: bytes) -> bytes:
    return chacha20.ChaCha20(KEY, NONCE).update(data)


def theirs_once(data: bytes) -> bytes:
    result: bytes = theirs_new().update(data)
    return result


def one_shot_cases() -> List[Case]:
    cases: List[Case] = []
    for size in ONE_SHOT_SIZES:
        data = bytes(size)
        cases += [
            ("package", "once", size, functools.partial(ours_once, data)),
            ("cryptography", "once", size, functools.partial(theirs_once, data)),
        ]
    return cases


def construction_cases() -> List[Case]:
    return [
        ("ChaCha20", "make", 0, lambda: chacha20.ChaCha20(KEY, NONCE)),
        ("XChaCha20", "make", 0, lambda: chacha20.XChaCha20(KEY, NONCE24)),
        ("cryptography", "make", 0, theirs_new),
    ]


def measure(cases: List[Case], repetitions: int,
            seconds: float) -> Dict[Tuple[str, str, int], float]:
    """Median seconds per call by (peer, mode, size)."""
    calls = [calibrate(f, seconds) for *_, f in cases]
    samples: Dict[Tuple[str, str, int], List[float]] = {c[:3]: [] for c in cases}
    for _ in range(repetitions):
        for (peer, mode, size, function), n in zip(cases, calls):
            samples[(peer, mode, size)].append(per_call(function, n))
    return {key: statistics.median(values) for key, values in samples.items()}


def c_throughput(program: str, name: str, repetitions: int) -> Optional[float]:
    """Median MB/s of one benchmark of the C program, or None."""
    try:
        result = subprocess.run(
            [program, "--benchmark_filter=^%s$" % name,
             "--benchmark_repetitions=%d" % repetitions, "--benchmark_min_time=0.2",
             "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
            check=True, capture_output=True, text=True)
        for b in json.loads(result.stdout)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                return float(b["bytes_per_second"]) / 1e6
    except (OSError, subprocess.CalledProcessError, ValueError, KeyError):
        pass
    return None


def size_name(size: int) -> str:
    return "%d B" % size if size < 1024 else "%d %s" % (
        (size >> 10, "KiB") if size < 1 << 20 else (size >> 20, "MiB"))


def mb_s(seconds: Dict[Tuple[str, str, int], float], peer: str, mode: str, size: int) -> float:
    return size / seconds[(peer, mode, size)] / 1e6


def table(times: Dict[Tuple[str, str, int], float], c_rate: Optional[float]) -> str:
    lines = [
        "Kept objects:\n",
        "| size | package, new bytes MB/s | cryptography, new bytes MB/s | ratio "
        "| package, into MB/s | cryptography, into MB/s | ratio |",
        "|---|---|---|---|---|---|---|",
    ]
    for size in SIZES:
        row = [size_name(size)]
        for mode in ("new", "into"):
            ours = mb_s(times, "package", mode, size)
            theirs = mb_s(times, "cryptography", mode, size)
            row += ["{:,.0f}".format(ours), "{:,.0f}".format(theirs), "%.2f" % (ours / theirs)]
        lines.append("| " + " | ".join(row) + " |")
    lines += [
        "\nOne-shot, a new object and one update per message:\n",
        "| size | package µs | cryptography µs | ratio | package MB/s | cryptography MB/s "
        "| package, kept object µs | one-shot / kept |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for size in ONE_SHOT_SIZES:
        ours, theirs = times[("package", "once", size)], times[("cryptography", "once", size)]
        kept = times[("package", "new", size)]
        lines.append("| %s | %.2f | %.2f | %.2f | %s | %s | %.2f | %.2f |" % (
            size_name(size), ours * 1e6, theirs * 1e6, theirs / ours,
            "{:,.0f}".format(size / ours / 1e6), "{:,.0f}".format(size / theirs / 1e6),
            kept * 1e6, ours / kept))
    made = {peer: times[(peer, "make", 0)] * 1e6
            for peer in ("ChaCha20", "XChaCha20", "cryptography")}
    lines.append(
        "\nConstruction: ChaCha20 %.2f µs, XChaCha20 %.2f µs (%.2fx), cryptography's "
        "Cipher(...).encryptor() %.2f µs." % (made["ChaCha20"], made["XChaCha20"],
                                             made["XChaCha20"] / made["ChaCha20"],
                                             made["cryptography"]))
    into = mb_s(times, "package", "into", SIZES[-1])
    if c_rate:
        lines.append("\nInto a preallocated buffer at 1 MiB: %s MB/s, %.2fx the module's C "
                     "throughput in the same run (%s MB/s, chacha20_encrypt from C)."
                     % ("{:,.0f}".format(into), into / c_rate, "{:,.0f}".format(c_rate)))
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--module", required=True, help="the module file to load")
    parser.add_argument("--c-bench", help="the Google Benchmark program, for the C figure")
    parser.add_argument("--c-name", default="encrypt/module/nonce12/separate/1048576",
                        help="its benchmark of chacha20_encrypt at 1 MiB")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.1, help="per measurement")
    parser.add_argument("--table", help="write the Markdown table here too")
    parser.add_argument("--check", action="store_true", help="only check that outputs agree")
    args = parser.parse_args()

    os.environ[chacha20.ENVIRONMENT_VARIABLE] = os.path.abspath(args.module)
    if not check():
        return 1
    if args.check:
        return 0
    c_rate = c_throughput(args.c_bench, args.c_name, args.repetitions) if args.c_bench else None
    cases = kept_cases() + one_shot_cases() + construction_cases()
    text = table(measure(cases, args.repetitions, args.seconds), c_rate)
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
