"""Installs the package from source as a user would, offline: in a fresh clone
of the repository, `pip install --no-build-isolation .` into a fresh venv
that sees Debian's packages (--system-site-packages), the same into a venv
that has only what venv gives it (pip and setuptools, no wheel package, as
with a Python of a version manager), `pip install --no-build-isolation -e .`
(editable) into a third, and the sdist built from that clone into a fourth;
each installed copy must import and reproduce RFC 8439's encryption example,
with the module files of its install (the clone's, for the editable one).

The wheels that pip builds from the clone and from the sdist (`pip wheel`,
then installed) must carry the platform tag of their native files and a
RECORD true to every file (check_wheels.py's checks), and hold the CPython
extension (tag cp311-abi3), which the build says it builds; the venv with
setuptools alone is given no headers (CHACHA20_PYTHON_INCLUDE names an
empty folder), and its build must say so and install the ctypes package
alone (py3-none). The editable install is built twice, with stale module
files planted between: the second build must leave only its own.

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
import zipfile
from typing import Dict, List

from check_wheels import parse_name, record_problems, tag_problems

# RFC 8439, section 2.4.2: the first 16 bytes of the ciphertext.
CHECK = """
import chacha20, os, sys
from chacha20 import _loader
key, nonce = bytes(range(32)), bytes.fromhex("000000000000004a00000000")
out = chacha20.ChaCha20(key, nonce, counter=1).update(b"Ladies and Gentlemen of the class of '99")
assert out[:16].hex() == "6e2e359a2568f98041ba0728dd0d6981", out.hex()
where, binding = sys.argv[1:]
files = [chacha20.__file__, _loader.find_module(),
         _loader.find_module(stem="_chacha20poly1305", variable=_loader.AEAD_ENVIRONMENT_VARIABLE)]
if binding == "extension":
    from chacha20 import _extension
    files.append(_extension.__file__)
for path in files:
    assert os.path.realpath(path).startswith(where + os.sep), (path, where)
assert chacha20.backend == binding, (chacha20.backend, binding)
print("chacha20", chacha20.__version__, "from", chacha20.__file__, "binding", binding)
"""


PIP = ["-m", "pip", "--no-input"]
OFFLINE = ["--no-build-isolation", "--no-index"]


class Failed(Exception):
    pass


def make_venv(python: str, venv: str, system_site: bool = True) -> str:
    subprocess.run([python, "-m", "venv", venv] + ["--system-site-packages"] * system_site,
                   check=True)
    return os.path.join(venv, "bin", "python")


def check_installed(venv_python: str, venv: str, env: Dict[str, str], where: str = "",
                    binding: str = "extension") -> None:
    """The check from an empty folder, so that nothing of the clone can be
    imported instead; the package, its module files and its extension must
    come from ``where`` (by default the venv), and the package's binding be
    ``binding``."""
    empty = os.path.join(venv, "run")
    os.makedirs(empty, exist_ok=True)
    subprocess.run([venv_python, "-c", CHECK, where or os.path.realpath(venv), binding],
                   check=True, cwd=empty, env=env)
    # The console script, beside python -m chacha20.
    subprocess.run([os.path.join(venv, "bin", "chacha20"), "--version"], check=True, cwd=empty,
                   env=env)


#: What the build says where it builds the extension, and where it cannot.
BUILDS_EXTENSION = "setup.py: building the CPython extension with the headers in"
NO_HEADERS = "setup.py: no Python.h in"


def pip(venv_python: str, arguments: List[str], cwd: str, env: Dict[str, str],
        says: str) -> None:
    """pip, verbose, whose output (the build's) must hold ``says``."""
    run = subprocess.run([venv_python] + PIP + ["-v"] + arguments, cwd=cwd, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode:
        print(run.stdout)
        raise Failed("pip %s exited with %d" % (" ".join(arguments), run.returncode))
    if says not in run.stdout:
        print(run.stdout)
        raise Failed("pip %s did not say %r" % (" ".join(arguments), says))


def built_wheel(venv_python: str, source: str, cwd: str, out: str, env: Dict[str, str]) -> str:
    """``pip wheel`` of ``source``, with the extension: the wheel's path, once
    its tag and RECORD have passed check_wheels.py's checks."""
    pip(venv_python, ["wheel", "--no-deps", "-w", out] + OFFLINE + [source], cwd, env,
        BUILDS_EXTENSION)
    (wheel,) = glob.glob(os.path.join(out, "chacha20-*.whl"))
    parsed = parse_name(os.path.basename(wheel))
    if parsed is None or parsed[1:3] != ("cp311", "abi3"):
        raise Failed("%s is no chacha20 wheel with the extension" % wheel)
    with zipfile.ZipFile(wheel) as archive:
        problems = tag_problems(archive, *parsed[1:], "readelf") + record_problems(archive)
    if problems:
        raise Failed("%s:\n  %s" % (os.path.basename(wheel), "\n  ".join(problems)))
    print("%s: tag and RECORD ok" % os.path.basename(wheel), flush=True)
    return wheel


def install_and_check(python: str, venv: str, what: List[str], cwd: str, env: Dict[str, str],
                      system_site: bool = True, where: str = "",
                      says: str = BUILDS_EXTENSION) -> str:
    """``pip install what`` into a new venv, its build saying ``says``, then
    the check; returns the venv's python."""
    venv_python = make_venv(python, venv, system_site)
    if not system_site:  # the case it stands for: setuptools without wheel
        subprocess.run([venv_python, "-c", "import setuptools\ntry:\n import wheel\n"
                        "except ImportError: pass\nelse: raise SystemExit('wheel is there')"],
                       check=True, env=env)
    pip(venv_python, ["install"] + OFFLINE + what, cwd, env, says)
    check_installed(venv_python, venv, env, where,
                    "ctypes" if says == NO_HEADERS else "extension")
    return venv_python


def installed_tags(venv: str) -> List[str]:
    """The Tag lines of the installed chacha20's WHEEL file."""
    (wheel,) = glob.glob(os.path.join(venv, "lib", "python*", "site-packages",
                                      "chacha20-*.dist-info", "WHEEL"))
    with open(wheel, encoding="utf-8") as f:
        return [line[len("Tag: "):].strip() for line in f if line.startswith("Tag: ")]


def wheel_install_and_check(python: str, venv: str, source: str, cwd: str,
                            env: Dict[str, str]) -> None:
    """The wheel of ``source``, checked, then installed into a new venv and checked."""
    venv_python = make_venv(python, venv)
    wheel = built_wheel(venv_python, source, cwd, os.path.join(venv, "wheel"), env)
    subprocess.run([venv_python] + PIP + ["install", "--no-index", "--no-deps", wheel],
                   check=True, env=env)
    check_installed(venv_python, venv, env)


def rebuild_editable(venv_python: str, venv: str, clone: str, env: Dict[str, str]) -> None:
    """Plants stale module files where the editable build puts its own (one
    that sorts before the real one, which the loader would take), builds
    again, and wants only this build's files there."""
    native = os.path.join(clone, "python", "chacha20", "native-libs")
    stale = ["_chacha20.0-stale.so", "_chacha20poly1305.0-stale.so", "leftover.so"]
    for name in stale:
        with open(os.path.join(native, name), "wb") as f:
            f.write(b"stale")
    pip(venv_python, ["install"] + OFFLINE + ["-e", "."], clone, env, BUILDS_EXTENSION)
    found = sorted(os.listdir(native))
    stems = sorted(name.split(".")[0] for name in found)
    if set(found) & set(stale) or stems != ["_chacha20", "_chacha20poly1305"]:
        raise Failed("after an editable rebuild native-libs holds %s" % found)
    check_installed(venv_python, venv, env, os.path.realpath(clone))


def check_sdist(python: str, work: str, clone: str, env: Dict[str, str]) -> None:
    """The sdist of the clone, with its LICENSE; its wheel, checked, installed."""
    subprocess.run([python, "-m", "build", "--sdist", "--no-isolation", "--outdir", "dist",
                    "."], check=True, cwd=clone, env=env)
    sdists = glob.glob(os.path.join(clone, "dist", "chacha20-*.tar.gz"))
    if len(sdists) != 1:
        raise Failed("want one sdist, found %r" % sdists)
    listing = subprocess.run(["tar", "tzf", sdists[0]], check=True, capture_output=True,
                             text=True).stdout.split()
    if not any(name.endswith("/LICENSE") and name.count("/") == 1 for name in listing):
        raise Failed("no LICENSE in %s" % sdists[0])
    wheel_install_and_check(python, os.path.join(work, "venv-sdist"),
                            os.path.relpath(sdists[0], clone), clone, env)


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
    for name in ("PYTHONPATH", "CHACHA20_MODULE", "SOURCE_DATE_EPOCH", "CHACHA20_PYTHON_INCLUDE"):
        env.pop(name, None)

    try:
        print("== pip wheel --no-build-isolation . in a fresh clone, checked, installed",
              flush=True)
        wheel_install_and_check(args.python, os.path.join(work, "venv-tree"), ".", clone, env)
        print("== pip install --no-build-isolation . in a venv with setuptools alone, no "
              "headers", flush=True)
        no_headers = os.path.join(work, "no-headers")
        os.makedirs(no_headers)
        bare = os.path.join(work, "venv-bare")
        install_and_check(args.python, bare, ["."], clone,
                          dict(env, CHACHA20_PYTHON_INCLUDE=no_headers), system_site=False,
                          says=NO_HEADERS)
        if not all(tag.startswith("py3-none-") for tag in installed_tags(bare)):
            raise Failed("built without headers, yet tagged %s" % installed_tags(bare))
        print("== pip install --no-build-isolation -e . (editable), twice", flush=True)
        editable = os.path.join(work, "venv-editable")
        venv_python = install_and_check(args.python, editable, ["-e", "."], clone, env,
                                        where=os.path.realpath(clone))
        rebuild_editable(venv_python, editable, clone, env)
        print("== the sdist of the clone: its wheel, checked, installed", flush=True)
        check_sdist(args.python, work, clone, env)
    except Failed as failure:
        print("check_source_install.py: %s" % failure, file=sys.stderr)
        return 1
    print("source installs (wheel, setuptools alone, editable twice) and sdist install: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
