"""Checks the two wheels: names, tags, version, and that each holds the
package and exactly its own platform's two module files."""
from __future__ import annotations

import argparse
import os
import sys
import zipfile

PLATFORMS = {
    "linux_x86_64": (".cpython-38-x86_64-linux-gnu.so", b"\x7fELF"),
    "win_amd64": (".cp38-win_amd64.pyd", b"MZ"),
}
MODULES = ("_chacha20", "_chacha20poly1305")
# The package's own files, as in the source tree; the module file ships in
# native-libs/, where no import system looks.
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chacha20")
PACKAGE = {n for n in os.listdir(SOURCE) if n.endswith(".py") or n == "py.typed"}
NATIVE = "native-libs/"


def check(path: str, platform: str, version: str) -> "list[str]":
    suffix, magic = PLATFORMS[platform]
    modules = {NATIVE + stem + suffix for stem in MODULES}
    problems = []
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        package = {n.split("/", 1)[1] for n in names if n.startswith("chacha20/")}
        wanted = PACKAGE | modules
        if package != wanted:
            problems.append("package files %s" % sorted(package ^ wanted))
        else:
            for module in sorted(modules):
                if not wheel.read("chacha20/" + module).startswith(magic):
                    problems.append("%s is not a %s file" % (module, platform))
            if ('__version__ = "%s"' % version) not in wheel.read("chacha20/_version.py").decode():
                problems.append("_version.py does not say %s" % version)
        info = "chacha20-%s.dist-info/WHEEL" % version
        if info not in names:
            problems.append("no %s" % info)
        else:
            text = wheel.read(info).decode()
            for line in ("Tag: py3-none-%s" % platform, "Root-Is-Purelib: false"):
                if line not in text.splitlines():
                    problems.append("WHEEL lacks %r" % line)
    return problems


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("wheel_dir")
    args = parser.parse_args()
    failed = False
    for platform in PLATFORMS:
        name = "chacha20-%s-py3-none-%s.whl" % (args.version, platform)
        path = os.path.join(args.wheel_dir, name)
        problems = check(path, platform, args.version) if os.path.isfile(path) else ["missing"]
        print("%s: %s" % (name, "; ".join(problems) or "ok"))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
