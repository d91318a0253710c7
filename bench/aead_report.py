#!/usr/bin/env python3
"""Turns aead_bench's JSON into Markdown tables, one for each call and
placement (in place, or between buffers): medians of the repetitions, cycles
per byte from the clock that the run's chain of dependent adds measured, and
the module's speed as a ratio to each peer's (above 1: the module is
faster)."""
import argparse
import json
import re
from typing import Dict, List, Tuple

SIZES = [64, 256, 1024, 4096, 16384, 65536, 1 << 20]
IETF, EXTENDED = "chacha20poly1305", "xchacha20poly1305"
# The peers of ChaCha20-Poly1305, as the benchmark names them and as the
# table does.
PEERS = [("openssl", "OpenSSL"), ("ipsecmb_job", "ipsec-mb job"),
         ("ipsecmb_direct", "ipsec-mb direct"), ("libsodium", "libsodium")]
PLACEMENTS = [("in_place", "in place"), ("apart", "between buffers")]

Key = Tuple[str, str, str, str, int]  # call, form, peer, placement, size


def size_label(n: int) -> str:
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB" if n >= 1024 else f"{n} B"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--table", required=True)
    args = parser.parse_args()
    with open(args.results, encoding="utf-8") as f:
        data = json.load(f)
    rate: Dict[Key, float] = {}
    clocks: List[float] = []
    repetitions = 1
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        repetitions = b["repetitions"]
        m = re.match(r"(seal|open)/(\w+)/(\w+)/(in_place|apart)/(\d+)$", b["run_name"])
        if m:
            rate[(m[1], m[2], m[3], m[4], int(m[5]))] = b["bytes_per_second"]
        elif b["run_name"].startswith("calibrate/dependent_adds"):
            clocks.append(b["items_per_second"])  # one add a cycle
    hz = sum(clocks) / len(clocks)
    context = data["context"]

    def cpb(key: Key) -> str:
        return f"{hz / rate[key]:.2f}" if key in rate else "-"

    def ratio(call: str, form: str, peer: str, placement: str, size: int) -> str:
        ours = rate.get((call, form, "module", placement, size))
        theirs = rate.get((call, form, peer, placement, size))
        return f"{ours / theirs:.2f}x" if ours and theirs else "-"

    lines = [
        f"Measured on {context.get('cpu_model', 'unknown CPU')}, "
        f"{context.get('cpu_family', '')} ({context.get('num_cpus')} CPUs), "
        f"{context.get('date', '')[:10]}, in one process run; ipsec-mb "
        f"{context.get('ipsecmb', '?')}; medians of {repetitions} repetitions in random "
        f"order, from CPU time; cycles from the clock that a chain of dependent adds "
        f"measured: {hz / 1e9:.2f} GHz. 12 bytes of AAD. Ratios are the module's speed over "
        "the peer's.", ""]
    for call in ("seal", "open"):
        for placement, placement_name in PLACEMENTS:
            header = "| size | module c/B | " + " | ".join(
                f"{name} c/B | / {name}" for _, name in PEERS) + \
                " | XChaCha module c/B | XChaCha libsodium c/B | / libsodium |"
            lines += [f"**{call}, {placement_name}**", "", header,
                      "|" + "---|" * (4 + 2 * len(PEERS) + 1)]
            for size in SIZES:
                cells = [f"| {size_label(size)}", cpb((call, IETF, "module", placement, size))]
                for peer, _ in PEERS:
                    cells += [cpb((call, IETF, peer, placement, size)),
                              ratio(call, IETF, peer, placement, size)]
                cells += [cpb((call, EXTENDED, "module", placement, size)),
                          cpb((call, EXTENDED, "libsodium", placement, size)),
                          ratio(call, EXTENDED, "libsodium", placement, size)]
                lines.append(" | ".join(cells) + " |")
            lines.append("")
    with open(args.table, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
