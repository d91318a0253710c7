"""Installs the package from source as a user would, offline: in a fresh clone
of the repository, `pip install --no-build-isolation .` into one fresh venv,
and the sdist built from that clone into another; each installed copy must
import and reproduce RFC 8439's encryption example.

The venvs see Debian's setuptools and wheel (--system-site-packages);
setup.py builds the module with CMake from the clone or the sdist's tarball.

    python3 check_source_install.py --repo REPO --work DIR
"""
from __future__ import annotations

import argparse
import glob
import os
import shutil
import subprocess
import sys
from typing import Dict

# RFC 8439, section 2.4.2: the first 16 bytes of the ciphertext.
CHECK = """
import chacha20, sys
key, nonce = bytes(range(32)), bytes.fromhex("000000000000004a00000000")
out = chacha20.ChaCha20(key, nonce, counter=1).update(b"Ladies and Gentlemen of the class of '99")
assert out[:16].hex() == "6e2e359a2568f98041ba0728dd0d6981", out.hex()
assert chacha20.find_module().startswith(sys.prefix), chacha20.find_module()
print("chacha20", chacha20.__version__, "from", chacha20.__file__)
"""


def install_and_check(python: str, venv: str, what: str, cwd: str, env: Dict[str, str]) -> None:
    subprocess.run([python, "-m", "venv", "--system-site-packages", venv], check=True)
    pip = [os.path.join(venv, "bin", "python"), "-m", "pip"]
    subprocess.run(pip + ["install", "--no-build-isolation", "--no-index", what],
                   check=True, cwd=cwd, env=env)
    # From an empty folder, so that nothing of the clone can be imported instead.
    empty = os.path.join(venv, "run")
    os.makedirs(empty)
    subprocess.run([os.path.join(venv, "bin", "python"), "-c", CHECK], check=True, cwd=empty,
                   env=env)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True, help="the git repository to clone")
    parser.add_argument("--work", required=True, help="made afresh, removed first")
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="Python with setuptools, wheel and build (Debian's)")
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    clone = os.path.join(work, "clone")
    subprocess.run(["git", "clone", "--quiet", "--no-local", os.path.abspath(args.repo), clone],
                   check=True)
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1",
               PIP_ROOT_USER_ACTION="ignore")
    for name in ("PYTHONPATH", "CHACHA20_MODULE", "SOURCE_DATE_EPOCH"):
        env.pop(name, None)

    print("== pip install --no-build-isolation . in a fresh clone", flush=True)
    install_and_check(args.python, os.path.join(work, "venv-tree"), ".", clone, env)

    print("== the sdist of the clone", flush=True)
    subprocess.run([args.python, "-m", "build", "--sdist", "--no-isolation", "--outdir", "dist",
                    "."], check=True, cwd=clone, env=env)
    sdists = glob.glob(os.path.join(clone, "dist", "chacha20-*.tar.gz"))
    if len(sdists) != 1:
        print("check_source_install.py: want one sdist, found %r" % sdists, file=sys.stderr)
        return 1
    listing = subprocess.run(["tar", "tzf", sdists[0]], check=True, capture_output=True,
                             text=True).stdout.split()
    if not any(name.endswith("/LICENSE") and name.count("/") == 1 for name in listing):
        print("check_source_install.py: no LICENSE in %s" % sdists[0], file=sys.stderr)
        return 1
    install_and_check(args.python, os.path.join(work, "venv-sdist"),
                      os.path.relpath(sdists[0], clone), clone, env)
    print("source install and sdist install: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
