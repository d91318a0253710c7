#!/usr/bin/env python3
"""Turns aead_bench's JSON into a Markdown table: medians of the
repetitions, cycles per byte from the clock that the run's chain of dependent
adds measured, and the module's speed as a ratio to OpenSSL's and
libsodium's (above 1: the module is faster)."""
import argparse
import json
import re
from typing import Dict, List, Tuple

SIZES = [64, 256, 1024, 4096, 16384, 65536, 1 << 20]


def size_label(n: int) -> str:
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB" if n >= 1024 else f"{n} B"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--table", required=True)
    args = parser.parse_args()
    with open(args.results, encoding="utf-8") as f:
        data = json.load(f)
    rate: Dict[Tuple[str, str, str, int], float] = {}
    clocks: List[float] = []
    repetitions = 1
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        repetitions = b["repetitions"]
        m = re.match(r"(seal|open)/(\w+)/(\w+)/(\d+)$", b["run_name"])
        if m:
            rate[(m[1], m[2], m[3], int(m[4]))] = b["bytes_per_second"]
        elif b["run_name"].startswith("calibrate/dependent_adds"):
            clocks.append(b["items_per_second"])  # one add a cycle
    hz = sum(clocks) / len(clocks)
    context = data["context"]

    def cpb(key: Tuple[str, str, str, int]) -> str:
        return f"{hz / rate[key]:.2f}" if key in rate else "-"

    def ratio(op: str, form: str, peer: str, size: int) -> str:
        ours, theirs = rate.get((op, form, "module", size)), rate.get((op, form, peer, size))
        return f"{ours / theirs:.2f}x" if ours and theirs else "-"

    lines = [
        f"Measured on {context.get('cpu_model', 'unknown CPU')} "
        f"({context.get('num_cpus')} CPUs), {context.get('date', '')[:10]}, in one process run; "
        f"medians of {repetitions} repetitions, from CPU time; cycles from the clock that a "
        f"chain of dependent adds measured: {hz / 1e9:.2f} GHz. In place, 12 bytes of AAD. "
        "Ratios are the module's speed over the peer's.", ""]
    for op in ("seal", "open"):
        lines += [f"**{op}**", "",
                  "| size | module c/B | OpenSSL c/B | / OpenSSL | libsodium c/B | / libsodium "
                  "| XChaCha module c/B | libsodium c/B | / libsodium |",
                  "|---|---|---|---|---|---|---|---|---|"]
        for size in SIZES:
            ietf, x = "chacha20poly1305", "xchacha20poly1305"
            lines.append(" | ".join([
                f"| {size_label(size)}", cpb((op, ietf, "module", size)),
                cpb((op, ietf, "openssl", size)), ratio(op, ietf, "openssl", size),
                cpb((op, ietf, "libsodium", size)), ratio(op, ietf, "libsodium", size),
                cpb((op, x, "module", size)), cpb((op, x, "libsodium", size)),
                ratio(op, x, "libsodium", size)]) + " |")
        lines.append("")
    with open(args.table, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
