"""The Python package against python3-cryptography's ChaCha20, in one run.

For each size, both return new bytes (``update``) and write into a
preallocated buffer (``update_into``), with a 12-byte nonce on a kept
object. Figures are medians of the repetitions, the two peers timed in turn
within each repetition. The module's own C throughput at 1 MiB comes from
the Google Benchmark program (bench/chacha20_bench.cpp) run on the same
module, when it is given.

    python_bench.py --module FILE [--c-bench PROGRAM] [--table OUT.md]
    python_bench.py --module FILE --check    # outputs agree; nothing timed
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Callable, Dict, List, Optional, Tuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import chacha20  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms  # noqa: E402

SIZES = [64, 1024, 16384, 1 << 20]
KEY = bytes(range(32))
NONCE = bytes(range(12))


def peers(module: str) -> Tuple[chacha20.ChaCha20, object]:
    ours = chacha20.ChaCha20(KEY, NONCE, module=module)
    # cryptography's 16-byte nonce is the initial counter (little-endian)
    # followed by the RFC 8439 nonce.
    theirs = Cipher(algorithms.ChaCha20(KEY, bytes(4) + NONCE), mode=None).encryptor()
    return ours, theirs


def check(module: str) -> bool:
    ours, theirs = peers(module)
    for size in SIZES:
        data = os.urandom(size)
        into, into_theirs = bytearray(size), bytearray(size + 63)
        ours.update_into(data, into)
        theirs.update_into(data, into_theirs)
        if not (ours.update(data) == theirs.update(data) and into == into_theirs[:size]):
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


def measure(module: str, repetitions: int, seconds: float) -> Dict[Tuple[str, str, int], float]:
    """Median MB/s by (peer, mode, size)."""
    ours, theirs = peers(module)
    cases: List[Tuple[str, str, int, Callable[[], object]]] = []
    for size in SIZES:
        data = bytes(size)
        out, out_theirs = bytearray(size), bytearray(size + 63)
        cases += [
            ("package", "new", size, lambda d=data: ours.update(d)),
            ("cryptography", "new", size, lambda d=data: theirs.update(d)),  # type: ignore
            ("package", "into", size, lambda d=data, o=out: ours.update_into(d, o)),
            ("cryptography", "into", size,
             lambda d=data, o=out_theirs: theirs.update_into(d, o)),  # type: ignore
        ]
    calls = [calibrate(f, seconds) for *_, f in cases]
    samples: Dict[Tuple[str, str, int], List[float]] = {c[:3]: [] for c in cases}
    for _ in range(repetitions):
        for (peer, mode, size, function), n in zip(cases, calls):
            samples[(peer, mode, size)].append(size / per_call(function, n) / 1e6)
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


def table(rates: Dict[Tuple[str, str, int], float], c_rate: Optional[float]) -> str:
    lines = [
        "| size | package, new bytes MB/s | cryptography, new bytes MB/s | ratio "
        "| package, into MB/s | cryptography, into MB/s | ratio |",
        "|---|---|---|---|---|---|---|",
    ]
    for size in SIZES:
        row = [size_name(size)]
        for mode in ("new", "into"):
            ours, theirs = rates[("package", mode, size)], rates[("cryptography", mode, size)]
            row += ["{:,.0f}".format(ours), "{:,.0f}".format(theirs), "%.2f" % (ours / theirs)]
        lines.append("| " + " | ".join(row) + " |")
    into = rates[("package", "into", SIZES[-1])]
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

    if not check(args.module):
        return 1
    if args.check:
        return 0
    c_rate = c_throughput(args.c_bench, args.c_name, args.repetitions) if args.c_bench else None
    text = table(measure(args.module, args.repetitions, args.seconds), c_rate)
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
