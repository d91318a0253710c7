"""Compares the frames of the functions that may spill secrets with the stack
their caller wipes after them.

The table is src/common/stack_wipe_sizes.h: `constexpr size_t NAME_stack_wipe = N;`
for each function NAME. The frames come from GCC's -fstack-usage files of the
library's sources compiled at each optimisation level checked. A wipe must
cover the function's frame, the realignment of a dynamic frame and the red
zone below the stack pointer that the ABI lets a function use, with a margin
to spare; a function without a wipe may keep only a small frame. Every
function of a kernel's source file must be in the table.
"""
import argparse
import re
import sys
from pathlib import Path
from typing import Dict, List, Tuple

REALIGNMENT = 32  # a dynamic frame realigned for 32-byte vectors
# Callee-saved registers (on Win64 ten XMM registers too), the outgoing call
# area and the named buffers a kernel wipes itself, and nothing else.
UNWIPED_FRAME_LIMIT = 384


def read_table(header: Path) -> Tuple[Dict[str, int], Dict[str, int]]:
    """The wipe sizes, and the named buffers of functions that wipe their own."""
    text = header.read_text()
    table = {name: int(size) for name, size in re.findall(
        r"constexpr size_t (\w+)_stack_wipe = (\d+);", text)}
    if not table:
        sys.exit("no wipe sizes found in %s" % header)
    own = {name: int(size) for name, size in re.findall(
        r"constexpr size_t (\w+)_own_buffers = (\d+);", text)}
    return table, own


def read_frames(su_file: Path) -> List[Tuple[str, int, bool]]:
    """(function name, frame bytes, dynamic) for each function of one file."""
    frames = []
    for line in su_file.read_text().splitlines():
        location, size, kind = line.split("\t")
        signature = location.split(":", 3)[3]
        # "void {anonymous}::name(args)" or "int name(args)": the bare name.
        name = re.sub(r"<.*>", "", signature.split("(", 1)[0]).split()[-1].split("::")[-1]
        frames.append((name, int(size), kind.startswith("dynamic")))
    return frames


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", type=Path, required=True)
    parser.add_argument("--red-zone", type=int, required=True)
    parser.add_argument("--margin", type=int, default=64)
    parser.add_argument("--level", action="append", nargs="+", required=True,
                        metavar=("NAME", "OBJECT"),
                        help="an optimisation level's name and its object files")
    args = parser.parse_args()
    table, own = read_table(args.table)
    failures = []
    for level, *objects in args.level:
        seen = set()
        for obj in objects:
            su_file = Path(re.sub(r"\.(o|obj)$", ".su", obj))
            if not su_file.exists():
                failures.append("%s: no stack usage file %s" % (level, su_file))
                continue
            # The cipher's kernels and Poly1305's vector runs: every function
            # there must be in the table, so that a new one gets a wipe.
            kernel_file = ((su_file.parent.name == "kernels"
                            and not su_file.name.startswith("chacha20_dispatch"))
                           or su_file.name.startswith(("poly1305_avx2", "poly1305_ifma",
                                                       "aead_one_pass")))
            for name, frame, dynamic in read_frames(su_file):
                if name.endswith("wipe_stack"):
                    continue
                if name not in table:
                    if kernel_file:
                        failures.append("%s: %s (%s, frame %d bytes) is not in %s"
                                        % (level, name, su_file.name, frame, args.table.name))
                    continue
                seen.add(name)
                wipe = table[name]
                needed = frame + (REALIGNMENT if dynamic else 0) + args.red_zone + args.margin
                if wipe == 0:
                    limit = UNWIPED_FRAME_LIMIT + own.get(name, 0)
                    verdict = "ok" if frame <= limit else "FAIL"
                    print("%-4s %-26s frame %5d%s, no wipe (at most %d): %s"
                          % (level, name, frame, " dynamic" if dynamic else "",
                             limit, verdict))
                    if verdict != "ok":
                        failures.append("%s: %s has a %d-byte frame and no wipe"
                                        % (level, name, frame))
                    continue
                verdict = "ok" if needed <= wipe else "FAIL"
                print("%-4s %-26s frame %5d%s, wipe %5d, needs %5d: %s"
                      % (level, name, frame, " dynamic" if dynamic else "", wipe, needed,
                         verdict))
                if verdict != "ok":
                    failures.append("%s: %s's frame of %d bytes needs a wipe of %d, has %d"
                                    % (level, name, frame, needed, wipe))
        # A function of the table that this target builds nowhere is fine
        # (another processor's kernel), but print it, so a rename shows.
        for name in sorted(set(table) - seen):
            print("%-4s %-26s not built for this target" % (level, name))
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
