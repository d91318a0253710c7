"""Builds the wheels again in a clean build tree at another path and checks
that each is byte for byte the wheel the tests ran on."""
from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import subprocess
import sys


def digests(folder: str) -> "dict[str, str]":
    result = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".whl"):
            with open(os.path.join(folder, name), "rb") as f:
                result[name] = hashlib.sha256(f.read()).hexdigest()
    return result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True, help="folder for the second build tree")
    parser.add_argument("wheel_dir", help="the wheels that the tests ran on")
    parser.add_argument("configure_args", nargs="*", help="further cmake -D arguments")
    args = parser.parse_args()

    tree = os.path.join(args.work, "another", "build-tree")
    shutil.rmtree(args.work, ignore_errors=True)
    for command in ([args.cmake, "-S", args.source, "-B", tree, "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=Release", "-DCHACHA20_BUILD_TESTS=OFF",
                     "-DCHACHA20_BUILD_WHEELS=ON"] + args.configure_args,
                    [args.cmake, "--build", tree, "--target", "chacha20_wheels"]):
        # Quiet when it works; the whole output, with CMake's reason, when not.
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        if done.returncode:
            print(done.stdout)
            print("FAIL: %s exited with %d" % (" ".join(command), done.returncode))
            return 1
    tested, again = digests(args.wheel_dir), digests(os.path.join(tree, "wheels"))
    for name in sorted(set(tested) | set(again)):
        print("%s  %s  %s" % (tested.get(name, "-" * 64), again.get(name, "-" * 64), name))
    if not tested or tested != again:
        print("FAIL: the second build's wheels differ from the tested ones")
        return 1
    print("%d wheels, byte-identical" % len(tested))
    return 0


if __name__ == "__main__":
    sys.exit(main())
