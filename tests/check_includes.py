"""Checks the include graph of src/ against the library's layers.

src/ has a folder per primitive and construction, and the C headers that
hosts include at its top:

  src/*.h         the C interface (chacha20.h, chacha20poly1305.h, ...):
                  installed as they are, so they include only each other
  common/         the floor: byte order, wipes and the stack-wipe table,
                  register clearing, CPU features, AVX-512 intrinsics
  chacha20/       the cipher and the exports of _chacha20, kernels/ beneath
  poly1305/       the MAC, scalar and vector
  aead/           ChaCha20-Poly1305 and XChaCha20-Poly1305 and their exports
  secretstream/   libsodium's secretstream and its exports

A layer includes only from the layers below it: chacha20 and poly1305 stand
on common alone and know nothing of each other; aead uses both, and
secretstream uses both and aead's construction header beside them: its
messages are the AEAD's with another layout, and ride the AEAD's paths (its
chunks, its one-pass kernels). aead knows nothing of secretstream. Into
another primitive's folder a file includes only that primitive's header for
the others (chacha20/chacha20_state.h, poly1305/poly1305.h,
aead/aead_construction.h); all of common/ and the C interface are open to
all.

Every `#include "..."` must resolve within src/: from the including file's
folder, or as a path from src/. The file-level graph must have no cycle.
"""
import argparse
import re
import sys
from pathlib import Path
from typing import Dict, List, Set

# What each layer may include, besides its own folder.
ALLOWED: Dict[str, Set[str]] = {
    "api": set(),
    "common": set(),
    "chacha20": {"common", "api"},
    "poly1305": {"common", "api"},
    "aead": {"common", "api", "chacha20", "poly1305"},
    "secretstream": {"common", "api", "chacha20", "poly1305", "aead"},
}
# The one header of a primitive that the other layers may include; common
# and the C interface are open as a whole.
EXPORTED: Dict[str, str] = {
    "chacha20": "chacha20/chacha20_state.h",
    "poly1305": "poly1305/poly1305.h",
    "aead": "aead/aead_construction.h",
    "secretstream": "secretstream/secretstream_construction.h",
}
# The headers of always-inlined steps that the AEAD's one-pass kernels take
# from the primitives beneath it (the cipher's rounds in general registers and
# in the row layout, Poly1305's scalar and IFMA steps): open to aead alone,
# whose stitched code runs them side by side in one function.
STEPS: Dict[str, Set[str]] = {
    "aead": {"chacha20/chacha20_rounds.h", "chacha20/kernels/chacha20_rows_avx512.h",
             "poly1305/poly1305_scalar.h", "poly1305/poly1305_ifma.h",
             "poly1305/poly1305_ifma_steps.h"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".h", ".cpp", ".c")


def layer_of(path: str) -> str:
    """The layer of a file given by its path from src/."""
    return path.split("/", 1)[0] if "/" in path else "api"


def resolve(src: Path, including: Path, name: str) -> str:
    """The included file's path from src/, or "" where it is not in src/."""
    for base in (including.parent, src):
        candidate = (base / name).resolve()
        if candidate.is_file() and src in candidate.parents:
            return candidate.relative_to(src).as_posix()
    return ""


def find_cycle(graph: Dict[str, List[str]]) -> List[str]:
    """One cycle of the graph as a list of files, or [] where there is none."""
    state: Dict[str, int] = {}  # 1: on the current path, 2: done
    path: List[str] = []

    def visit(node: str) -> List[str]:
        state[node] = 1
        path.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return []

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return []


def check(src: Path) -> List[str]:
    """Every breach of the rules above, one line each."""
    src = src.resolve()
    failures: List[str] = []
    graph: Dict[str, List[str]] = {}
    files = sorted(p for p in src.rglob("*") if p.suffix in SOURCES and p.is_file())
    if not files:
        return ["no sources under %s" % src]
    for path in files:
        here = path.relative_to(src).as_posix()
        layer = layer_of(here)
        if layer not in ALLOWED:
            failures.append("%s: in no layer (a new folder needs its place here)" % here)
            continue
        graph[here] = []
        for name in INCLUDE.findall(path.read_text()):
            target = resolve(src, path, name)
            if not target:
                failures.append('%s: "%s" does not resolve within src/' % (here, name))
                continue
            graph[here].append(target)
            other = layer_of(target)
            if other == layer:
                continue
            if other not in ALLOWED[layer]:
                failures.append('%s: "%s" reaches layer %s, which %s may not include'
                                % (here, name, other, layer))
            elif (other in EXPORTED and target != EXPORTED[other]
                  and target not in STEPS.get(layer, set())):
                failures.append('%s: "%s" is internal to %s; include %s instead'
                                % (here, name, other, EXPORTED[other]))
    cycle = find_cycle(graph)
    if cycle:
        failures.append("include cycle: " + " -> ".join(cycle))
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("src", type=Path, help="the library's src/ folder")
    args = parser.parse_args()
    failures = check(args.src)
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("check_includes: every include of %s resolves, none crosses a layer's bounds, "
              "no cycle" % args.src)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
