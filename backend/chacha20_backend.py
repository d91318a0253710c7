"""The build backend of pyproject.toml: setuptools builds, this file packs.

setuptools before 70.1 needs the ``wheel`` package to make a wheel, and a
fresh venv, or a Python that a version manager built, may have setuptools
without it. So here setup.py (which builds the module files with CMake)
only lays out the package, and this file zips it as a wheel itself: a
source build needs setuptools (61 or newer) and nothing else, installed or
not. The sdist is setuptools' own.

``build_editable`` (``pip install -e .``) builds the module files the same
way and copies them into the source package's ``native-libs/``, where the
package looks for them; the wheel then holds a .pth file that puts the
source tree's ``python/`` folder on sys.path. After a change to the C++
code, run it again.

The release wheels (``cmake --workflow --preset wheel``) come from setup.py
bdist_wheel: cmake/build_wheel.cmake.
"""
from __future__ import annotations

import base64
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from typing import Any, Dict, List, Optional, Tuple

from setuptools import build_meta  # type: ignore[import]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "chacha20"
NATIVE = os.path.join(PACKAGE, "native-libs")

build_sdist = build_meta.build_sdist


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


get_requires_for_build_editable = get_requires_for_build_wheel


def _lay_out(work: str) -> Tuple[str, str]:
    """Runs setup.py's egg_info and build_py into ``work``: the folder that
    holds the package as it is installed, and the PKG-INFO of the project."""
    lib = os.path.join(work, "lib")
    subprocess.run([sys.executable, "setup.py", "-q", "egg_info", "--egg-base", work,
                    "build_py", "--build-lib", lib], check=True, cwd=ROOT)
    (info,) = glob.glob(os.path.join(work, "*.egg-info", "PKG-INFO"))
    return lib, info


def _metadata(info: str) -> Tuple[str, str, bytes]:
    with open(info, "rb") as f:
        metadata = f.read()
    fields = dict(line.split(": ", 1) for line in metadata.decode("utf-8").split("\n")
                  if ": " in line and not line.startswith(" "))
    return fields["Name"], fields["Version"], metadata


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d" % (name, digest.decode("ascii"), len(data))


def _pack(wheel_directory: str, info: str, files: List[Tuple[str, bytes]]) -> str:
    """A py3-none-PLATFORM wheel of ``files`` (name in the wheel, bytes) and
    the project's metadata; returns its file name."""
    name, version, metadata = _metadata(info)
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    tag = "py3-none-" + platform
    dist_info = "%s-%s.dist-info" % (name, version)
    wheel = ("Wheel-Version: 1.0\nGenerator: chacha20_backend\nRoot-Is-Purelib: false\n"
             "Tag: %s\n" % tag).encode("ascii")
    with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
        license_text = f.read()
    files = files + [(dist_info + "/METADATA", metadata), (dist_info + "/WHEEL", wheel),
                     (dist_info + "/LICENSE", license_text)]
    # The console script ([project.scripts]), which pip makes from this file.
    entry_points = os.path.join(os.path.dirname(info), "entry_points.txt")
    if os.path.exists(entry_points):
        with open(entry_points, "rb") as f:
            files.append((dist_info + "/entry_points.txt", f.read()))
    record = [_record_line(n, d) for n, d in files] + [dist_info + "/RECORD,,"]
    files.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    file_name = "%s-%s-%s.whl" % (name, version, tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, file_name), "w",
                         zipfile.ZIP_DEFLATED) as archive:
        for entry, data in files:
            archive.writestr(entry, data)
    return file_name


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    with tempfile.TemporaryDirectory() as work:
        lib, info = _lay_out(work)
        files = []
        for folder, _, names in sorted(os.walk(lib)):
            for n in sorted(names):
                path = os.path.join(folder, n)
                with open(path, "rb") as f:
                    files.append((os.path.relpath(path, lib).replace(os.sep, "/"), f.read()))
        return _pack(wheel_directory, info, files)


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    with tempfile.TemporaryDirectory() as work:
        lib, info = _lay_out(work)
        native = os.path.join(ROOT, "python", NATIVE)
        shutil.rmtree(native, ignore_errors=True)
        shutil.copytree(os.path.join(lib, NATIVE), native)
        source = os.path.join(ROOT, "python")
        return _pack(wheel_directory, info,
                     [("__editable__.%s.pth" % PACKAGE, (source + "\n").encode("utf-8"))])
