"""Installs the package from source as a user would, offline: in a fresh clone
of the repository, `pip install --no-build-isolation .` into a fresh venv
that sees Debian's packages (--system-site-packages), the same into a venv
that has only what venv gives it (pip and setuptools, no wheel package, as
with a Python of a version manager), `pip install --no-build-isolation -e .`
(editable) into a third, and the sdist built from that clone into a fourth;
each installed copy must import and reproduce RFC 8439's encryption example,
with the module files of its install (the clone's, for the editable one).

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
from typing import Dict, List

# RFC 8439, section 2.4.2: the first 16 bytes of the ciphertext.
CHECK = """
import chacha20, os, sys
from chacha20 import _loader
key, nonce = bytes(range(32)), bytes.fromhex("000000000000004a00000000")
out = chacha20.ChaCha20(key, nonce, counter=1).update(b"Ladies and Gentlemen of the class of '99")
assert out[:16].hex() == "6e2e359a2568f98041ba0728dd0d6981", out.hex()
where = sys.argv[1]
aead = _loader.find_module(stem="_chacha20poly1305", variable=_loader.AEAD_ENVIRONMENT_VARIABLE)
for path in (chacha20.__file__, _loader.find_module(), aead):
    assert os.path.realpath(path).startswith(where + os.sep), (path, where)
print("chacha20", chacha20.__version__, "from", chacha20.__file__)
"""


def install_and_check(python: str, venv: str, what: List[str], cwd: str, env: Dict[str, str],
                      system_site: bool = True, where: str = "") -> None:
    """``pip install what`` into a new venv, then the check from an empty
    folder; the package and its module files must come from ``where`` (by
    default the venv)."""
    subprocess.run([python, "-m", "venv", venv] + ["--system-site-packages"] * system_site,
                   check=True)
    venv_python = os.path.join(venv, "bin", "python")
    if not system_site:  # the case it stands for: setuptools without wheel
        subprocess.run([venv_python, "-c", "import setuptools\ntry:\n import wheel\n"
                        "except ImportError: pass\nelse: raise SystemExit('wheel is there')"],
                       check=True, env=env)
    subprocess.run([venv_python, "-m", "pip", "install", "--no-build-isolation", "--no-index"]
                   + what, check=True, cwd=cwd, env=env)
    # From an empty folder, so that nothing of the clone can be imported instead.
    empty = os.path.join(venv, "run")
    os.makedirs(empty)
    subprocess.run([venv_python, "-c", CHECK, where or os.path.realpath(venv)], check=True,
                   cwd=empty, env=env)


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
    install_and_check(args.python, os.path.join(work, "venv-tree"), ["."], clone, env)
    print("== the same in a venv with setuptools alone", flush=True)
    install_and_check(args.python, os.path.join(work, "venv-bare"), ["."], clone, env,
                      system_site=False)
    print("== pip install --no-build-isolation -e . (editable)", flush=True)
    install_and_check(args.python, os.path.join(work, "venv-editable"), ["-e", "."], clone, env,
                      where=os.path.realpath(clone))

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
                      [os.path.relpath(sdists[0], clone)], clone, env)
    print("source installs (plain, setuptools alone, editable) and sdist install: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
