"""Installs the package from the wheel folder with pip, which picks the wheel
whose tag fits, and runs the package tests on the installed copy from a
folder outside the source tree.

Natively the install goes into a fresh virtual environment of ``--python``
(this Python by default; Debian's ``pypy3`` for the PyPy run, exit 77 if it
is not installed). The suite runs once per binding the installed package has
(CHACHA20_BINDING): the CPython extension, where the wheel holds it, and
ctypes; with ``--portable-too`` it runs once more on ctypes with
``CHACHA20_BUFFERS=copy``: results through the package's buffers and bytes
copied, as on a Python without the C API, so that both ways run on CPython.
With ``--foreign aarch64 ROOT`` pip installs the AArch64 wheel for that
platform into a folder (pip --target --platform), and the tests run with the
arm64 Python that scripts/arm64_python.sh unpacked in ROOT, under
qemu-aarch64.
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
from typing import Dict, List

# What the arm64 Python's system (Debian 12, glibc 2.36) accepts: pip takes a
# --platform literally, so each manylinux_2_x up to that glibc is named.
FOREIGN_PLATFORMS = {"aarch64": ["manylinux_2_%d_aarch64" % minor for minor in range(17, 37)]}


def pip_install(python: str, wheel_dir: str, extra: List[str], env: Dict[str, str]) -> None:
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                    "--find-links", wheel_dir] + extra + ["chacha20"], check=True, env=env)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--wheel-dir", required=True)
    parser.add_argument("--venv", required=True, help="made afresh, removed first")
    parser.add_argument("--vectors", required=True)
    parser.add_argument("--foreign", nargs=2, metavar=("MACHINE", "ROOT"))
    parser.add_argument("--aead-vectors", required=True)
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter of the virtual environment")
    parser.add_argument("--portable-too", action="store_true",
                        help="run the suite again with results made the portable way")
    args = parser.parse_args()
    if shutil.which(args.python) is None:
        print("run_installed.py: %s is not installed; skipped" % args.python)
        return 77

    shutil.rmtree(args.venv, ignore_errors=True)
    environment = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1",
                       PIP_ROOT_USER_ACTION="ignore",
                       PYTHONDONTWRITEBYTECODE="1",  # nothing written into the source tree
                       CHACHA20_VECTORS=os.path.abspath(args.vectors),
                       CHACHA20_AEAD_VECTORS=os.path.abspath(args.aead_vectors),
                       CHACHA20_EXPECT_INSTALLED="1")
    # The tests use the module file shipped in the wheel, nothing else.
    environment.pop("CHACHA20_MODULE", None)
    environment.pop("CHACHA20POLY1305_MODULE", None)
    environment.pop("PYTHONPATH", None)
    wheel_dir = os.path.abspath(args.wheel_dir)
    if args.foreign:
        machine, root = args.foreign
        target = os.path.join(args.venv, "site-packages")
        pip_install(sys.executable, wheel_dir,
                    ["--target", target, "--only-binary=:all:"]
                    + ["--platform=" + tag for tag in FOREIGN_PLATFORMS[machine]], environment)
        root = os.path.abspath(root)
        python = [os.path.join(root, "usr", "bin", "python3")]  # runs qemu
        environment["PYTHONPATH"] = target
        environment["CHACHA20_UNDER_EMULATOR"] = machine  # tests too slow there may step aside
        prefix = target
    else:
        subprocess.run([args.python, "-m", "venv", args.venv], check=True)
        python = [os.path.join(args.venv, "bin", "python")]
        pip_install(python[0], wheel_dir, [], environment)
        prefix = args.venv

    work = os.path.join(args.venv, "run")
    os.makedirs(work)
    where = subprocess.run(
        python + ["-c", "import chacha20, platform; from chacha20 import _loader; "
                  "print(chacha20.__file__); print(_loader.find_module()); "
                  "print(platform.machine()); print(platform.python_implementation()); "
                  "print(chacha20.backend)"],
        cwd=work, env=environment, check=True, capture_output=True, text=True,
    ).stdout.split("\n")
    if not os.path.realpath(where[0]).startswith(os.path.realpath(prefix) + os.sep):
        print("run_installed.py: chacha20 came from %s, not %s" % (where[0], prefix),
              file=sys.stderr)
        return 1
    print("testing the installed package at %s on %s (%s), module %s"
          % (os.path.dirname(where[0]), where[2], where[3], os.path.basename(where[1])))
    tests = os.path.dirname(os.path.abspath(__file__))
    # Each binding the install has: the extension where the wheel holds one
    # (the default then), and ctypes always; the suite checks that the
    # binding in use is the one asked for. And which way the package is to
    # make results (test_buffers checks it): CPython's C API, or the portable
    # way, which PyPy has no other than.
    fill = "fill" if where[3] == "CPython" else "copy"
    runs = [dict(environment, CHACHA20_BINDING=binding, CHACHA20_EXPECT_BUFFERS=fill)
            for binding in (["extension"] if where[4] == "extension" else []) + ["ctypes"]]
    if args.portable_too:
        runs.append(dict(environment, CHACHA20_BINDING="ctypes", CHACHA20_BUFFERS="copy",
                         CHACHA20_EXPECT_BUFFERS="copy"))
    for run in runs:
        print("running the suite on the %s binding, results made the %s way"
              % (run["CHACHA20_BINDING"], run["CHACHA20_EXPECT_BUFFERS"]), flush=True)
        status = subprocess.run(python + ["-m", "unittest", "discover", "-v", "-s", tests],
                                cwd=work, env=run).returncode
        if status:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
