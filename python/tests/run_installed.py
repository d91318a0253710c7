"""Installs the Linux wheel into a fresh virtual environment and runs the
package tests there, from a folder outside the source tree, so that they
test the installed copy and the module file shipped in it."""
from __future__ import annotations

import argparse
import glob
import os
import shutil
import subprocess
import sys


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--wheel-dir", required=True)
    parser.add_argument("--venv", required=True, help="made afresh, removed first")
    parser.add_argument("--vectors", required=True)
    parser.add_argument("--aead-vectors", required=True)
    args = parser.parse_args()

    wheels = glob.glob(os.path.join(args.wheel_dir, "*-py3-none-linux_x86_64.whl"))
    if len(wheels) != 1:
        print("run_installed.py: want one Linux wheel, found %r" % wheels, file=sys.stderr)
        return 1
    shutil.rmtree(args.venv, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", args.venv], check=True)
    python = os.path.join(args.venv, "bin", "python")
    environment = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1",
                       PYTHONDONTWRITEBYTECODE="1",  # nothing written into the source tree
                       CHACHA20_VECTORS=os.path.abspath(args.vectors),
                       CHACHA20_AEAD_VECTORS=os.path.abspath(args.aead_vectors),
                       CHACHA20_EXPECT_INSTALLED="1")
    # The tests use the module file shipped in the wheel, nothing else.
    environment.pop("CHACHA20_MODULE", None)
    environment.pop("CHACHA20POLY1305_MODULE", None)
    environment.pop("PYTHONPATH", None)
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                    wheels[0]], check=True, env=environment)

    work = os.path.join(args.venv, "run")
    os.makedirs(work)
    where = subprocess.run(
        [python, "-c", "import chacha20, sys; print(chacha20.__file__); print(sys.prefix)"],
        cwd=work, env=environment, check=True, capture_output=True, text=True,
    ).stdout.split("\n")
    if not os.path.realpath(where[0]).startswith(os.path.realpath(where[1]) + os.sep):
        print("run_installed.py: chacha20 came from %s, not the venv" % where[0],
              file=sys.stderr)
        return 1
    print("testing the installed package at %s" % os.path.dirname(where[0]))
    tests = os.path.dirname(os.path.abspath(__file__))
    return subprocess.run([python, "-m", "unittest", "discover", "-v", "-s", tests],
                          cwd=work, env=environment).returncode


if __name__ == "__main__":
    sys.exit(main())
