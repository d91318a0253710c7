"""The build backend of pyproject.toml: setuptools lays out, chacha20_wheel
zips.

setuptools before 70.1 needs the ``wheel`` package to make a wheel, and a
fresh venv, or a Python that a version manager built, may have setuptools
without it. So setup.py (which builds the native files with CMake) only
lays out the package (``egg_info``, ``build_py``), and chacha20_wheel.py
zips it: a source build needs setuptools (61 or newer) and nothing else.
The sdist is setuptools' own.

``build_editable`` (``pip install -e .``) builds the native files the same
way and puts them into the source package (``native-libs/``, and the
extension beside the package's modules), where the package looks for them,
in place of any that an earlier build left; the wheel then holds a .pth
file that puts the source tree's ``python/`` folder on sys.path. After a
change to the C or C++ code, run it again.

The release wheels (``cmake --workflow --preset wheel``) come from this
file run as a script, with native files built already:

    python3 chacha20_backend.py --modules LIST [--extension FILE]
                                --work DIR --out DIR [--readelf READELF]

writes the ``py3-none`` wheel of the modules LIST names (one path a line)
and, with ``--extension``, the ``cp311-abi3`` wheel that adds it.
"""
from __future__ import annotations

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
from typing import Any, Dict, List, Optional, Tuple

from setuptools import build_meta  # type: ignore[import]

import chacha20_wheel

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "chacha20"
NATIVE = os.path.join(PACKAGE, "native-libs")

build_sdist = build_meta.build_sdist


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


get_requires_for_build_editable = get_requires_for_build_wheel


class Layout:
    """The package as setup.py's egg_info and build_py lay it out in a folder:
    its files, the native ones among them, and the project's metadata."""

    def __init__(self, work: str, modules: Optional[str] = None) -> None:
        self.lib = os.path.join(work, "lib")
        command = [sys.executable, "setup.py", "-q", "egg_info", "--egg-base", work]
        if modules:  # a release wheel: setuptools' files in the work folder too
            command += ["build", "--build-base", os.path.join(work, "build")]
        command += ["build_py", "--build-lib", self.lib]
        if modules:
            command += ["--prebuilt-modules", modules]
        subprocess.run(command, check=True, cwd=ROOT)
        (info,) = glob.glob(os.path.join(work, "*.egg-info"))
        with open(os.path.join(info, "PKG-INFO"), "rb") as f:
            self.metadata = f.read()
        entry_points = os.path.join(info, "entry_points.txt")
        self.entry_points = None
        if os.path.exists(entry_points):
            with open(entry_points, "rb") as f:
                self.entry_points = f.read()
        self.files = chacha20_wheel.read_tree(self.lib)

    def native(self) -> List[str]:
        return [os.path.join(self.lib, n) for n, _ in self.files if chacha20_wheel.is_native(n)]

    def has_extension(self) -> bool:
        return any(n == chacha20_wheel.EXTENSION for n, _ in self.files)

    def write(self, out_dir: str, platform: str, files: chacha20_wheel.Files,
              extension: bool) -> str:
        return chacha20_wheel.write(out_dir, ROOT, self.metadata, files, platform, extension,
                                    self.entry_points)


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    with tempfile.TemporaryDirectory() as work:
        layout = Layout(work)
        platform = chacha20_wheel.platform_tag(layout.native(), "readelf", strict=False)
        return layout.write(wheel_directory, platform, layout.files, layout.has_extension())


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    with tempfile.TemporaryDirectory() as work:
        layout = Layout(work)
        source = os.path.join(ROOT, "python")
        # What an earlier build put there goes first: a file this build no
        # longer makes must not be loaded in its place.
        shutil.rmtree(os.path.join(source, NATIVE), ignore_errors=True)
        for stale in glob.glob(os.path.join(source, chacha20_wheel.EXTENSION)):
            os.remove(stale)
        for name, _ in layout.files:
            if chacha20_wheel.is_native(name):
                os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
                shutil.copy2(os.path.join(layout.lib, name), os.path.join(source, name))
        platform = chacha20_wheel.platform_tag(layout.native(), "readelf", strict=False)
        # Tagged as the wheel of those files would be: the .pth serves them alone.
        pth = [("__editable__.%s.pth" % PACKAGE, (source + "\n").encode("utf-8"))]
        return layout.write(wheel_directory, platform, pth, layout.has_extension())


def main() -> int:
    parser = argparse.ArgumentParser(description="The release wheels, of native files built already.")
    parser.add_argument("--modules", required=True, help="file listing the module files, one a line")
    parser.add_argument("--extension", help="the extension module file, for a cp311-abi3 wheel")
    parser.add_argument("--work", required=True, help="setuptools' working folder, made afresh")
    parser.add_argument("--out", required=True, help="where the wheels go")
    parser.add_argument("--readelf", default="readelf")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    os.makedirs(args.out, exist_ok=True)
    layout = Layout(os.path.abspath(args.work), os.path.abspath(args.modules))
    wheels: List[Tuple[chacha20_wheel.Files, List[str], bool]] = [
        (layout.files, layout.native(), False)]
    if args.extension:
        with open(args.extension, "rb") as f:
            extension = (chacha20_wheel.EXTENSION, f.read())
        wheels.append((layout.files + [extension], layout.native() + [args.extension], True))
    for files, native, abi3 in wheels:
        platform = chacha20_wheel.platform_tag(native, args.readelf, strict=True)
        name = layout.write(args.out, platform, files, abi3)
        print("wheel: " + os.path.join(args.out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
