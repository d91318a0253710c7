"""Prints the wheel platform tag for module files, from the files themselves.

ELF (Linux): manylinux_2_<minor>_<machine>, the newest glibc the modules
need, read from their symbol versions (readelf), no older than the first manylinux
policy for that machine; the legacy alias goes in front where one exists, so
that pip before 20.3 accepts the wheel too. A module that needs any library
but the C library gets no tag. PE (Windows): win_amd64 or win_arm64.

    python3 wheel_platform.py [--readelf READELF] [--explain] MODULE...
"""
from __future__ import annotations

import argparse
import re
import struct
import subprocess
import sys
from typing import Dict, List, NamedTuple, Tuple

#: The oldest manylinux policy for each machine (PEP 513, 599, 600).
FIRST_POLICY: Dict[str, Tuple[int, int]] = {"x86_64": (2, 5), "aarch64": (2, 17)}
LEGACY = {(2, 5): "manylinux1", (2, 12): "manylinux2010", (2, 17): "manylinux2014"}
ELF_MACHINES = {62: "x86_64", 183: "aarch64"}
PE_MACHINES = {0x8664: "win_amd64", 0xAA64: "win_arm64"}


class Refused(Exception):
    """No tag: a module fits no platform this knows, or no manylinux policy."""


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


class Needs(NamedTuple):
    platform: str  # "linux:<machine>" or the Windows tag
    glibc: Tuple[int, int]  # (0, 0) where there is no glibc
    why: str


def elf_needs(tool: str, path: str, data: bytes) -> Needs:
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
    why = ["needs %s" % (", ".join(libraries) or "no library")]
    for version in sorted(needs, key=lambda v: [int(part) for part in v.split(".")]):
        why.append("GLIBC_%s: %s" % (version, ", ".join(sorted(needs[version])) or "-"))
    return Needs("linux:" + machine, glibc, "; ".join(why))


def module_needs(tool: str, path: str) -> Needs:
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:4] == b"\x7fELF":
        return elf_needs(tool, path, data)
    if data[:2] == b"MZ":
        (pe,) = struct.unpack("<I", data[0x3C:0x40])
        (machine,) = struct.unpack("<H", data[pe + 4:pe + 6])
        if data[pe:pe + 4] == b"PE\0\0" and machine in PE_MACHINES:
            return Needs(PE_MACHINES[machine], (0, 0), "PE machine 0x%04x" % machine)
        raise Refused("PE machine 0x%04x has no wheel tag here" % machine)
    raise Refused("neither ELF nor PE")


def platform(tool: str, paths: List[str]) -> Tuple[str, List[str]]:
    """The tag of a wheel holding all of ``paths``: the newest glibc any needs."""
    needs = {path: module_needs(tool, path) for path in paths}
    kinds = {need.platform for need in needs.values()}
    if len(kinds) != 1:
        raise Refused("modules for different platforms: %s" % ", ".join(sorted(kinds)))
    kind = kinds.pop()
    why = ["%s: %s" % (path, need.why) for path, need in needs.items()]
    if not kind.startswith("linux:"):
        return kind, why
    machine = kind[len("linux:"):]
    glibc = max(need.glibc for need in needs.values())
    tag = "manylinux_%d_%d_%s" % (glibc[0], glibc[1], machine)
    if glibc in LEGACY:
        tag = "%s_%s.%s" % (LEGACY[glibc], machine, tag)
    return tag, why


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--explain", action="store_true", help="say why, on stderr")
    parser.add_argument("modules", nargs="+")
    args = parser.parse_args()
    try:
        tag, why = platform(args.readelf, args.modules)
    except Refused as refusal:
        print("wheel_platform.py: %s" % refusal, file=sys.stderr)
        return 1
    if args.explain:
        print("\n".join(why), file=sys.stderr)
    print(tag)
    return 0


if __name__ == "__main__":
    sys.exit(main())
