#!/usr/bin/env python3
"""Turns the benchmark's JSON into a Markdown table and a PNG plot.

Medians of the repetitions; every throughput also as a ratio to OpenSSL with
a kept context, at the same size, nonce form and placement, and the main ones
in cycles per byte, from the clock that the run's chain of dependent adds
measured (the machine has no performance counters).
"""
import argparse
import json
import re
from collections import defaultdict

PEERS = [  # name in the benchmark, label
    ("module", "chacha20 module"),
    ("module_scalar", "module, scalar-only build"),
    ("module_per_message", "module, init+encrypt+destroy"),
    ("openssl_kept", "OpenSSL, kept context"),
    ("openssl_noavx512", "OpenSSL, kept, AVX-512 masked"),
    ("openssl_reinit", "OpenSSL, re-initialised"),
    ("libsodium", "libsodium"),
    ("plain_reference", "plain reference"),
]
SIZES = [64, 128, 192, 256, 320, 384, 448, 512, 768, 1024, 2048, 4096, 16384, 1 << 20]
# The sizes of the tables of every peer and the plot; the targets and the
# forced kernels have them all.
MAIN_SIZES = [64, 256, 512, 1024, 4096, 16384, 1 << 20]


def size_label(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB" if n >= 1024 else f"{n} B"


def load(paths):
    """The first file's context; the benchmarks of all (a second run may hold
    OpenSSL with some of its paths masked)."""
    data = json.load(open(paths[0]))
    for path in paths[1:]:
        data["benchmarks"] += json.load(open(path))["benchmarks"]
    # Matplotlib hides legend labels that begin with an underscore, hence
    # "chacha20 module" rather than the module's own name.
    rate = {}  # (peer, nonce, placement, size) -> bytes per second
    nanos = {}  # other benchmarks -> ns per call
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        data["context"]["repetitions"] = b["repetitions"]
        name = b["run_name"]
        m = re.match(r"encrypt/(\w+)/nonce(\d+)/(\w+)/(\d+)$", name)
        if m:
            rate[(m[1], int(m[2]), m[3], int(m[4]))] = b["bytes_per_second"]
        elif name.startswith("calibrate/dependent_adds"):
            # One add a cycle: adds per second is the clock in Hz.
            data["context"].setdefault("clocks_hz", []).append(b["items_per_second"])
        else:
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            nanos[name] = b["real_time"] * scale
    clocks = data["context"].get("clocks_hz")
    if clocks:
        data["context"]["clock_hz"] = sum(clocks) / len(clocks)
    return data["context"], rate, nanos


def machine(context):
    family = f", {context['cpu_family']}" if "cpu_family" in context else ""
    return (f"{context.get('cpu_model', 'unknown CPU')}{family} ({context.get('num_cpus')} CPUs, "
            f"{context.get('mhz_per_cpu')} MHz nominal)")


def cycles_per_byte(context, bytes_per_second):
    return context["clock_hz"] / bytes_per_second


def targets(context, rate, nanos):
    """Ratios and cycles per byte at each size for both nonce forms, separate buffers."""
    ghz = context["clock_hz"] / 1e9
    out = [f"**Targets** — cycles from the clock that a chain of dependent adds measured, its"
           f" repetitions spread over the run like all others: {ghz:.2f} GHz; c/B with separate"
           " buffers", "",
           "| size | nonce | module c/B | OpenSSL kept c/B | / OpenSSL, kept | in place"
           " | / OpenSSL, AVX-512 masked | libsodium c/B | / libsodium"
           " | init+encrypt+destroy / libsodium |", "|---|---|---|---|---|---|---|---|---|---|"]
    for size in SIZES:
        for nonce in (12, 8):
            get = lambda peer, place="separate": rate.get((peer, nonce, place, size))
            mine, ossl, sod, msg = (get("module"), get("openssl_kept"), get("libsodium"),
                                    get("module_per_message"))
            if None in (mine, ossl, sod):
                continue
            inplace = get("module", "inplace") / get("openssl_kept", "inplace")
            masked = get("openssl_noavx512")
            masked = "—" if masked is None else f"{mine / masked:.2f}x"
            out.append(f"| {size_label(size)} | {nonce} | {cycles_per_byte(context, mine):.2f}"
                       f" | {cycles_per_byte(context, ossl):.2f} | {mine / ossl:.2f}x"
                       f" | {inplace:.2f}x | {masked}"
                       f" | {cycles_per_byte(context, sod):.2f} | {mine / sod:.2f}x"
                       f" | {'—' if msg is None else f'{msg / sod:.2f}x'} |")
    out += ["", "**Cost of a call** — kept context, 12-byte nonce; a 1-byte call uses buffered"
            " keystream 63 times in 64", "", "| call | module ns | cycles | OpenSSL, kept ns | cycles |",
            "|---|---|---|---|---|"]
    for length in (0, 1, 64):
        mine, ossl = nanos.get(f"call/module/{length}"), nanos.get(f"call/openssl_kept/{length}")
        if mine is None or ossl is None:
            continue
        out.append(f"| {length} B | {mine:.1f} | {mine * ghz:.0f} | {ossl:.1f} | {ossl * ghz:.0f} |")
    extra = [(name, nanos.get(f"call/{name}")) for name in ("module/init_destroy", "calloc_free")]
    out += [f"| {name.replace('module/', '').replace('_', ' + ')} | {ns:.1f} | {ns * ghz:.0f} | | |"
            for name, ns in extra if ns is not None]
    return out + [""]


def kernels(context, rate):
    """Cycles per byte of each kernel forced, 12-byte nonce, separate buffers."""
    names = sorted({peer for peer, *_ in rate if peer.startswith("kernel_")},
                   key=lambda p: (p != "kernel_scalar", p))
    if not names or "clock_hz" not in context:
        return []
    out = ["**Each kernel forced** — cycles per byte, 12-byte nonce, separate buffers (the"
           " module's choice and OpenSSL beside them); `scalar` is one block at a time", "",
           "| size | " + " | ".join(n[len("kernel_"):] for n in names) + " | module | OpenSSL |",
           "|---|" + "---|" * (len(names) + 2)]
    for size in SIZES:
        cells = [rate.get((peer, 12, "separate", size)) for peer in names + ["module", "openssl_kept"]]
        out.append(f"| {size_label(size)} | " + " | ".join(
            "—" if r is None else f"{cycles_per_byte(context, r):.2f}" for r in cells) + " |")
    return out + [""]


def summary(rate):
    """The figures the targets are stated in, for each nonce form and placement."""
    out = ["**Summary** — the module's throughput as a ratio to each peer, at the same size,"
           " nonce form and placement (min .. max over the four forms), and the scalar-only"
           " build against the plain reference", "",
           "| size | module MB/s, 12-byte nonce | / OpenSSL, kept | / OpenSSL, re-initialised"
           " | / libsodium | scalar-only / plain reference |", "|---|---|---|---|---|---|"]
    forms = [(n, p) for n in (12, 8) for p in ("separate", "inplace")]

    def span(num, den):
        ratios = [rate[(num, n, p, size)] / rate[(den, n, p, size)] for n, p in forms
                  if (num, n, p, size) in rate and (den, n, p, size) in rate]
        return f"{min(ratios):.2f} .. {max(ratios):.2f}" if ratios else "—"

    for size in MAIN_SIZES:
        mine = rate.get(("module", 12, "separate", size))
        out.append(f"| {size_label(size)} | {mine / 1e6:,.0f} | {span('module', 'openssl_kept')}"
                   f" | {span('module', 'openssl_reinit')} | {span('module', 'libsodium')}"
                   f" | {span('module_scalar', 'plain_reference')} |")
    return out + [""]


def table(context, rate, nanos):
    out = [f"Measured on {machine(context)}, {context.get('date', '')[:10]}, in one process run;"
           f" medians of {context.get('repetitions', '?')} repetitions. Throughput in MB/s"
           " (10^6 bytes per second), from CPU time.", ""]
    if "clock_hz" in context:
        out += targets(context, rate, nanos)
        out += kernels(context, rate)
    out += summary(rate)
    for nonce, placement in [(12, "separate"), (8, "separate"), (12, "inplace"), (8, "inplace")]:
        out.append(f"**{nonce}-byte nonce, {'in place' if placement == 'inplace' else 'separate buffers'}**"
                   " — MB/s (ratio to OpenSSL with a kept context)")
        out.append("")
        out.append("| size | " + " | ".join(label for _, label in PEERS) + " |")
        out.append("|---|" + "---|" * len(PEERS))
        for size in MAIN_SIZES:
            base = rate.get(("openssl_kept", nonce, placement, size))
            cells = []
            for peer, _ in PEERS:
                r = rate.get((peer, nonce, placement, size))
                cells.append("—" if r is None else f"{r / 1e6:,.0f} ({r / base:.2f}x)")
            out.append(f"| {size_label(size)} | " + " | ".join(cells) + " |")
        out.append("")
    out.append("**Other calls** — ns per call (seek produces one block)")
    out.append("")
    out.append("| call | ns |")
    out.append("|---|---|")
    for name, ns in sorted(nanos.items()):
        if name.startswith("call/"):
            continue
        out.append(f"| `{name}` | {ns:,.0f} |")
    return "\n".join(out) + "\n"


def plot(context, rate, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(12, 8.5), sharex=True, sharey=True)
    for ax, (nonce, placement) in zip(axes.flat, [(12, "separate"), (12, "inplace"),
                                                   (8, "separate"), (8, "inplace")]):
        for peer, label in PEERS:
            ys = [rate.get((peer, nonce, placement, s)) for s in SIZES]
            if all(y is None for y in ys):
                continue
            style = "-o" if peer.startswith("module") else "--s"
            ax.plot(SIZES, [None if y is None else y / 1e6 for y in ys], style, label=label)
        ax.set_xscale("log", base=2)
        ticks = [64, 256, 1024, 4096, 16384, 1 << 20]
        ax.set_xticks(ticks, [size_label(s) for s in ticks])
        where = "in place" if placement == "inplace" else "separate buffers"
        ax.set_title(f"{nonce}-byte nonce, {where}")
        ax.grid(True, alpha=0.3)
    for ax in axes[:, 0]:
        ax.set_ylabel("MB/s (median)")
    for ax in axes[1, :]:
        ax.set_xlabel("message size")
    axes[0, 0].legend(fontsize=8)
    fig.suptitle(f"chacha20_encrypt throughput, one process run — {machine(context)}")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("json", nargs="+")
    ap.add_argument("--table", required=True)
    ap.add_argument("--plot", required=True)
    args = ap.parse_args()
    context, rate, nanos = load(args.json)
    with open(args.table, "w") as f:
        f.write(table(context, rate, nanos))
    plot(context, rate, args.plot)
    print(open(args.table).read())


if __name__ == "__main__":
    main()
