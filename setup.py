"""Builds the chacha20 package: the metadata is in pyproject.toml; this file
adds what setuptools cannot say there.

- The version is the one of project(chacha20 VERSION ...) in CMakeLists.txt.
- build_py builds the module files with CMake (the target
  chacha20_package_modules; CMake writes their paths to package-modules.txt)
  and puts them into the package, with _version.py; and, where the
  interpreter that runs it is CPython 3.11 or later and has its headers,
  the extension module chacha20._extension (package-extension.txt), else it
  says why not and the package uses its ctypes binding alone. The
  environment variable CHACHA20_PYTHON_INCLUDE names another folder of
  headers (an empty one: no extension). The wheels of
  `cmake --workflow --preset wheel` hand over module files built already
  (`build_py --prebuilt-modules LISTFILE`), for the other targets too; the
  extension is added by backend/chacha20_backend.py.
- Wheels are zipped by backend/chacha20_wheel.py, for `pip install .` and
  the release wheels alike; setuptools makes none.
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from typing import List, Optional, Tuple

from setuptools import setup  # type: ignore[import]
from setuptools.command.build_py import build_py  # type: ignore[import]

ROOT = os.path.dirname(os.path.abspath(__file__))
#: Where the module files go inside the package: not beside its modules,
#: where an import system could take a file named like an extension module
#: for one.
MODULE_FOLDER = os.path.join("chacha20", "native-libs")
#: The extension module, beside the package's modules, where it is imported.
EXTENSION = os.path.join("chacha20", "_extension.abi3.so")


def project_version() -> str:
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(chacha20\s+VERSION\s+([0-9.]+)", f.read())
    if not match:
        raise SystemExit("setup.py: no project(chacha20 VERSION ...) in CMakeLists.txt")
    return match.group(1)


def read_list(path: str, empty: bool = False) -> List[str]:
    with open(path, encoding="utf-8") as f:
        files = [line.strip() for line in f if line.strip()]
    if not files and not empty:
        raise SystemExit("setup.py: %s names no module file" % path)
    return files


def python_headers() -> Tuple[Optional[str], str]:
    """The folder of the headers that the extension module is built against,
    or None; and why."""
    if sys.implementation.name != "cpython" or sys.version_info < (3, 11):
        return None, ("the CPython extension needs CPython 3.11 or later, not %s %d.%d"
                      % ((sys.implementation.name,) + sys.version_info[:2]))
    include = os.environ.get("CHACHA20_PYTHON_INCLUDE") or sysconfig.get_paths()["include"]
    if not os.path.isfile(os.path.join(include, "Python.h")):
        return None, ("no Python.h in %s (Debian's python3-dev has it): no CPython extension; "
                      "the package uses its ctypes binding" % include)
    return include, "building the CPython extension with the headers in %s" % include


def cmake_modules(tree: str) -> Tuple[List[str], List[str]]:
    """Configures and builds the module files for this host in ``tree``: them,
    and the extension module if one was built."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("setup.py: building the module needs CMake 3.25 or newer on PATH")
    include, why = python_headers()
    print("setup.py: " + why, file=sys.stderr, flush=True)
    configure = [cmake, "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                 "-DCHACHA20_BUILD_TESTS=OFF",
                 "-DCHACHA20_PYTHON_INCLUDE_DIRS=%s" % (include or "")]
    if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True)
    subprocess.run([cmake, "--build", tree, "--target", "chacha20_package_modules",
                    "--parallel"], check=True)
    return (read_list(os.path.join(tree, "package-modules.txt")),
            read_list(os.path.join(tree, "package-extension.txt"), empty=True))


class BuildPackage(build_py):  # type: ignore[misc]
    """The package's Python files, then its module files and _version.py."""

    user_options = build_py.user_options + [
        ("prebuilt-modules=", None, "file listing module files built already, one a line"),
    ]

    def initialize_options(self) -> None:
        super().initialize_options()
        self.prebuilt_modules = None

    def run(self) -> None:
        super().run()
        extension: List[str] = []
        if self.prebuilt_modules:
            modules = read_list(self.prebuilt_modules)
        else:
            build_temp = self.get_finalized_command("build").build_temp
            tree = os.path.join(os.path.abspath(build_temp), "cmake")
            modules, extension = cmake_modules(tree)
        folder = os.path.join(self.build_lib, MODULE_FOLDER)
        os.makedirs(folder, exist_ok=True)
        for module in modules:
            self.copy_file(module, os.path.join(folder, os.path.basename(module)))
        for built in extension:
            self.copy_file(built, os.path.join(self.build_lib, EXTENSION))
        with open(os.path.join(self.build_lib, "chacha20", "_version.py"), "w",
                  encoding="utf-8") as f:
            f.write("# Written by setup.py from project(chacha20 VERSION ...).\n"
                    '__version__ = "%s"\n' % self.distribution.get_version())


setup(
    version=project_version(),
    cmdclass={"build_py": BuildPackage},
    # setuptools' own tree beside the CMake presets' build/<preset> trees.
    options={"build": {"build_base": os.path.join("build", "setuptools")}},
)
