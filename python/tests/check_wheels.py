"""Checks the wheels of the wheel folder: each one's tag is the one its native
files give (cmake/wheel_platform.py) and one this release promises, its
RECORD is true to every file, and each holds the package, its module files,
the licence and complete metadata. check_source_install.py runs the tag and
RECORD checks on the wheels of source builds.

The promised tags are pinned here: a module that starts to need a newer glibc
symbol version, or a library besides the C library, fails this check until
the promise is changed on purpose.
"""
from __future__ import annotations

import argparse
import base64
import csv
import hashlib
import io
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from typing import Dict, List, Optional, Tuple

# The module files every wheel holds, by the stem of their names.
MODULES = ("_chacha20", "_chacha20poly1305")
# The tags, as PYTHON-ABI-PLATFORM: on Linux a ctypes wheel for any Python
# 3.8 or later and one with the extension for CPython 3.11 and later, which
# pip prefers there; on Windows the ctypes one alone.
_LINUX = ("manylinux1_x86_64.manylinux_2_5_x86_64", "manylinux2014_aarch64.manylinux_2_17_aarch64")
PROMISED = ({"py3-none-" + p for p in _LINUX} | {"cp311-abi3-" + p for p in _LINUX}
            | {"py3-none-win_amd64"})
# The package's own files, as in the source tree; the module files ship in
# native-libs/, where no import system looks.
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chacha20")
PACKAGE = {n for n in os.listdir(SOURCE) if n.endswith((".py", ".pyi")) or n == "py.typed"}
MODULE_FOLDER = "chacha20/native-libs/"
#: The CPython extension, in the cp311-abi3 wheels.
EXTENSION = "chacha20/_extension.abi3.so"
METADATA = [
    "Name: chacha20",
    "License: MIT",
    "Requires-Python: >=3.8",
    "Classifier: License :: OSI Approved :: MIT License",
    "Classifier: Programming Language :: Python :: 3.8",
    "Description-Content-Type: text/markdown",
]
# The command, as pip installs it from the wheel.
CONSOLE_SCRIPT = "chacha20 = chacha20.__main__:main"
PLATFORM_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "cmake", "wheel_platform.py")


def modules_platform(readelf: str, modules: Dict[str, bytes]) -> str:
    """The tag that cmake/wheel_platform.py gives these files, and why."""
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for name, data in modules.items():
            paths.append(os.path.join(folder, os.path.basename(name)))
            with open(paths[-1], "wb") as f:
                f.write(data)
        result = subprocess.run([sys.executable, PLATFORM_SCRIPT, "--readelf", readelf,
                                 "--explain"] + paths, capture_output=True, text=True)
    if result.returncode:
        return "none (%s)" % result.stderr.strip()
    return "%s (%s)" % (result.stdout.strip(), result.stderr.strip().replace(folder + "/", ""))


def parse_name(name: str) -> Optional[Tuple[str, str, str, str]]:
    """(version, python tag, ABI tag, platform tag) of a wheel file name."""
    match = re.fullmatch(r"chacha20-([^-]+)-([^-]+)-([^-]+)-([^-]+)\.whl", name)
    return None if match is None else (match[1], match[2], match[3], match[4])


def record_problems(wheel: zipfile.ZipFile) -> List[str]:
    """RECORD must list every other file of the wheel once, each with the
    sha256 and size of its bytes, and itself without either."""
    (record_name,) = [n for n in wheel.namelist() if n.endswith(".dist-info/RECORD")]
    problems = []
    listed: Dict[str, Tuple[str, str]] = {}
    for row in csv.reader(io.StringIO(wheel.read(record_name).decode("utf-8"))):
        if len(row) != 3 or row[0] in listed:
            problems.append("RECORD line %r" % ",".join(row))
            continue
        listed[row[0]] = (row[1], row[2])
    if listed.pop(record_name, None) != ("", ""):
        problems.append("RECORD does not list itself, unhashed")
    for name in wheel.namelist():
        if name == record_name:
            continue
        data = wheel.read(name)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        want = ("sha256=" + digest.decode("ascii"), str(len(data)))
        got = listed.pop(name, None)
        if got != want:
            problems.append("RECORD has %s as %r, the file is %r" % (name, got, want))
    problems.extend("RECORD lists %s, which is not in the wheel" % n for n in sorted(listed))
    return problems


def tag_problems(wheel: zipfile.ZipFile, python: str, abi: str, platform: str,
                 readelf: str) -> List[str]:
    """The tag of the file name and of WHEEL: PLATFORM the one its native
    files give, and cp311-abi3 where it holds the extension, else py3-none."""
    names = wheel.namelist()
    native = [n for n in names if n.endswith((".so", ".pyd"))]
    problems = []
    want = ("cp311", "abi3") if EXTENSION in names else ("py3", "none")
    if (python, abi) != want:
        problems.append("tagged %s-%s, not %s-%s" % ((python, abi) + want))
    derived = modules_platform(readelf, {n: wheel.read(n) for n in native})
    if derived.split(" ")[0] != platform:
        problems.append("tagged %s, its native files are %s" % (platform, derived))
    (info,) = [n for n in names if n.endswith(".dist-info/WHEEL")]
    tags = sorted(line for line in wheel.read(info).decode().splitlines()
                  if line.startswith("Tag: "))
    expanded = sorted("Tag: %s-%s-%s" % (python, abi, p) for p in platform.split("."))
    if tags != expanded:
        problems.append("WHEEL has %s, not %s" % (tags, expanded))
    return problems


def check(path: str, version: str, readelf: str) -> List[str]:
    name = os.path.basename(path)
    parsed = parse_name(name)
    if parsed is None or parsed[0] != version:
        return ["not named chacha20-%s-PYTHON-ABI-PLATFORM.whl" % version]
    _, python, abi, platform = parsed
    problems = []
    tag = "%s-%s-%s" % (python, abi, platform)
    if tag not in PROMISED:
        problems.append("tag %s is none of %s" % (tag, sorted(PROMISED)))
    info = "chacha20-%s.dist-info/" % version
    with zipfile.ZipFile(path) as wheel:
        problems += tag_problems(wheel, python, abi, platform, readelf)
        problems += record_problems(wheel)
        names = set(wheel.namelist())
        package = {n[len("chacha20/"):] for n in names if n.startswith("chacha20/")}
        modules = {n for n in names if n.startswith(MODULE_FOLDER + "_chacha20")}
        extension = {EXTENSION[len("chacha20/"):]} & package
        if package != PACKAGE | {n[len("chacha20/"):] for n in modules} | extension or not modules:
            problems.append("package files %s" % sorted(package))
        stems = sorted(os.path.basename(n).split(".")[0] for n in modules)
        if stems != sorted(MODULES):
            problems.append("module files %s, not one each of %s" % (stems, list(MODULES)))
        if "chacha20/_version.py" in names and (
                '__version__ = "%s"' % version) not in wheel.read("chacha20/_version.py").decode():
            problems.append("_version.py does not say %s" % version)
        if info + "LICENSE" not in names:
            problems.append("no %sLICENSE" % info)
        if "Root-Is-Purelib: false" not in wheel.read(info + "WHEEL").decode().splitlines():
            problems.append("WHEEL lacks 'Root-Is-Purelib: false'")
        metadata = wheel.read(info + "METADATA").decode()
        for line in METADATA + ["Version: %s" % version]:
            if line not in metadata.splitlines():
                problems.append("METADATA lacks %r" % line)
        if "\n\n# chacha20\n" not in metadata:
            problems.append("METADATA has no long description")
        entry_points = (wheel.read(info + "entry_points.txt").decode()
                        if info + "entry_points.txt" in names else "")
        if CONSOLE_SCRIPT not in entry_points.splitlines():
            problems.append("entry_points.txt lacks %r" % CONSOLE_SCRIPT)
    return problems


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--count", type=int, required=True, help="how many wheels to expect")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("wheel_dir")
    args = parser.parse_args()
    wheels = sorted(n for n in os.listdir(args.wheel_dir) if n.endswith(".whl"))
    failed = len(wheels) != args.count
    if failed:
        print("want %d wheels, found %s" % (args.count, wheels))
    for name in wheels:
        problems = check(os.path.join(args.wheel_dir, name), args.version, args.readelf)
        print("%s: %s" % (name, "; ".join(problems) or "ok"))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
