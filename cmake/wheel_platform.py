"""Prints the wheel platform tag for a module file, from the file itself.

ELF (Linux): manylinux_2_<minor>_<machine>, the glibc the module needs, read
from its symbol versions (readelf), but no older than the first manylinux
policy for that machine; the legacy alias goes in front where one exists, so
that pip before 20.3 accepts the wheel too. A module that needs any library
but the C library gets no tag. PE (Windows): win_amd64 or win_arm64.

    python3 wheel_platform.py [--readelf READELF] [--explain] MODULE
"""
from __future__ import annotations

import argparse
import re
import struct
import subprocess
import sys
from typing import Dict, List, Tuple

#: The oldest manylinux policy for each machine (PEP 513, 599, 600).
FIRST_POLICY: Dict[str, Tuple[int, int]] = {"x86_64": (2, 5), "aarch64": (2, 17)}
LEGACY = {(2, 5): "manylinux1", (2, 12): "manylinux2010", (2, 17): "manylinux2014"}
ELF_MACHINES = {62: "x86_64", 183: "aarch64"}
PE_MACHINES = {0x8664: "win_amd64", 0xAA64: "win_arm64"}


class Refused(Exception):
    pass


def readelf(tool: str, flag: str, path: str) -> str:
    return subprocess.run([tool, "-W", flag, path], check=True, capture_output=True,
                          text=True).stdout


def glibc_needs(tool: str, path: str) -> Dict[str, List[str]]:
    """Each GLIBC_x.y[.z] version the module binds to, with the symbols bound to it."""
    needs: Dict[str, List[str]] = {}
    for line in readelf(tool, "--dyn-syms", path).splitlines():
        match = re.search(r" UND (\S+)@GLIBC_([0-9.]+)", line)
        if match:
            needs.setdefault(match[2], []).append(match[1])
    # Versions required without a symbol (readelf -V lists them all).
    for match in re.finditer(r"Name: GLIBC_([0-9.]+)", readelf(tool, "-V", path)):
        needs.setdefault(match[1], [])
    return needs


def major_minor(version: str) -> Tuple[int, int]:
    parts = [int(part) for part in version.split(".")]
    return parts[0], parts[1]


def elf_platform(tool: str, path: str, data: bytes) -> Tuple[str, str]:
    little = data[5] == 1
    (machine_number,) = struct.unpack("<H" if little else ">H", data[18:20])
    machine = ELF_MACHINES.get(machine_number)
    if data[4] != 2 or machine is None:
        raise Refused("ELF machine %d (class %d) has no manylinux policy here"
                      % (machine_number, data[4]))
    libraries = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]",
                           readelf(tool, "-d", path))
    others = [name for name in libraries if name != "libc.so.6"]
    if others:
        raise Refused("needs %s besides the C library" % ", ".join(others))
    needs = glibc_needs(tool, path)
    glibc = max([FIRST_POLICY[machine]] + [major_minor(version) for version in needs])
    tag = "manylinux_%d_%d_%s" % (glibc[0], glibc[1], machine)
    if glibc in LEGACY:
        tag = "%s_%s.%s" % (LEGACY[glibc], machine, tag)
    why = ["needs %s" % (", ".join(libraries) or "no library")]
    for version in sorted(needs, key=lambda v: [int(part) for part in v.split(".")]):
        why.append("GLIBC_%s: %s" % (version, ", ".join(sorted(needs[version])) or "-"))
    return tag, "; ".join(why)


def platform(tool: str, path: str) -> Tuple[str, str]:
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:4] == b"\x7fELF":
        return elf_platform(tool, path, data)
    if data[:2] == b"MZ":
        (pe,) = struct.unpack("<I", data[0x3C:0x40])
        (machine,) = struct.unpack("<H", data[pe + 4:pe + 6])
        if data[pe:pe + 4] == b"PE\0\0" and machine in PE_MACHINES:
            return PE_MACHINES[machine], "PE machine 0x%04x" % machine
        raise Refused("PE machine 0x%04x has no wheel tag here" % machine)
    raise Refused("neither ELF nor PE")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--explain", action="store_true", help="say why, on stderr")
    parser.add_argument("module")
    args = parser.parse_args()
    try:
        tag, why = platform(args.readelf, args.module)
    except Refused as refusal:
        print("wheel_platform.py: %s: %s" % (args.module, refusal), file=sys.stderr)
        return 1
    if args.explain:
        print("%s: %s" % (tag, why), file=sys.stderr)
    print(tag)
    return 0


if __name__ == "__main__":
    sys.exit(main())
