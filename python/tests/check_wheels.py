"""Checks the wheels of the wheel folder: each one's tag is the one its module
files give (cmake/wheel_platform.py) and one this release promises, and each
holds the package, its module files, the licence and complete metadata.

The promised tags are pinned here: a module that starts to need a newer glibc
symbol version, or a library besides the C library, fails this check until
the promise is changed on purpose.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import zipfile
from typing import Dict, List

# The module files every wheel holds, by the stem of their names.
MODULES = ("_chacha20", "_chacha20poly1305")
PROMISED = {
    "manylinux1_x86_64.manylinux_2_5_x86_64",
    "manylinux2014_aarch64.manylinux_2_17_aarch64",
    "win_amd64",
}
# The package's own files, as in the source tree; the module files ship in
# native-libs/, where no import system looks.
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chacha20")
PACKAGE = {n for n in os.listdir(SOURCE) if n.endswith(".py") or n == "py.typed"}
MODULE_FOLDER = "chacha20/native-libs/"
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


def check(path: str, version: str, readelf: str) -> List[str]:
    name = os.path.basename(path)
    prefix = "chacha20-%s-py3-none-" % version
    if not name.startswith(prefix) or not name.endswith(".whl"):
        return ["not named %s<platform>.whl" % prefix]
    platform = name[len(prefix):-len(".whl")]
    problems = []
    if platform not in PROMISED:
        problems.append("tag %s is none of %s" % (platform, sorted(PROMISED)))
    info = "chacha20-%s.dist-info/" % version
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        package = {n[len("chacha20/"):] for n in names if n.startswith("chacha20/")}
        modules = {n for n in names if n.startswith(MODULE_FOLDER + "_chacha20")}
        if package != PACKAGE | {n[len("chacha20/"):] for n in modules} or not modules:
            problems.append("package files %s" % sorted(package))
        stems = sorted(os.path.basename(n).split(".")[0] for n in modules)
        if stems != sorted(MODULES):
            problems.append("module files %s, not one each of %s" % (stems, list(MODULES)))
        derived = modules_platform(readelf, {name: wheel.read(name) for name in modules})
        if derived.split(" ")[0] != platform:
            problems.append("its module files are %s" % derived)
        if "chacha20/_version.py" in names and (
                '__version__ = "%s"' % version) not in wheel.read("chacha20/_version.py").decode():
            problems.append("_version.py does not say %s" % version)
        if info + "LICENSE" not in names:
            problems.append("no %sLICENSE" % info)
        wheel_lines = wheel.read(info + "WHEEL").decode().splitlines()
        tags = {"Tag: py3-none-%s" % tag for tag in platform.split(".")}
        for line in sorted(tags) + ["Root-Is-Purelib: false"]:
            if line not in wheel_lines:
                problems.append("WHEEL lacks %r" % line)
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
