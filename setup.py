"""Builds the chacha20 package: the metadata is in pyproject.toml; this file
adds what setuptools cannot say there.

- The version is the one of project(chacha20 VERSION ...) in CMakeLists.txt.
- build_py builds the module files with CMake (the target
  chacha20_package_modules; CMake writes their paths to package-modules.txt)
  and puts them into the package, with _version.py. The wheels of
  `cmake --workflow --preset wheel` hand over module files built already
  (`build_py --prebuilt-modules LISTFILE`), for the other targets too.
- The wheel is py3-none-PLATFORM: the module is loaded with ctypes, so any
  Python 3 on that platform can use it.
"""
from __future__ import annotations

import os
import re
import shutil
import stat
import subprocess
from typing import Any, List, Tuple

from setuptools import setup  # type: ignore[import]
from setuptools.command.build_py import build_py  # type: ignore[import]
from setuptools.dist import Distribution  # type: ignore[import]

ROOT = os.path.dirname(os.path.abspath(__file__))
#: Where the module files go inside the package: not beside its modules,
#: where an import system could take a file named like an extension module
#: for one.
MODULE_FOLDER = os.path.join("chacha20", "native-libs")


def project_version() -> str:
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(chacha20\s+VERSION\s+([0-9.]+)", f.read())
    if not match:
        raise SystemExit("setup.py: no project(chacha20 VERSION ...) in CMakeLists.txt")
    return match.group(1)


def read_list(path: str) -> List[str]:
    with open(path, encoding="utf-8") as f:
        files = [line.strip() for line in f if line.strip()]
    if not files:
        raise SystemExit("setup.py: %s names no module file" % path)
    return files


def cmake_modules(tree: str) -> List[str]:
    """Configures and builds the module files for this host in ``tree``."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("setup.py: building the module needs CMake 3.25 or newer on PATH")
    configure = [cmake, "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                 "-DCHACHA20_BUILD_TESTS=OFF"]
    if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True)
    subprocess.run([cmake, "--build", tree, "--target", "chacha20_package_modules",
                    "--parallel"], check=True)
    return read_list(os.path.join(tree, "package-modules.txt"))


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
        if self.prebuilt_modules:
            modules = read_list(self.prebuilt_modules)
        else:
            build_temp = self.get_finalized_command("build").build_temp
            modules = cmake_modules(os.path.join(os.path.abspath(build_temp), "cmake"))
        folder = os.path.join(self.build_lib, MODULE_FOLDER)
        os.makedirs(folder, exist_ok=True)
        for module in modules:
            self.copy_file(module, os.path.join(folder, os.path.basename(module)))
        with open(os.path.join(self.build_lib, "chacha20", "_version.py"), "w",
                  encoding="utf-8") as f:
            f.write("# Written by setup.py from project(chacha20 VERSION ...).\n"
                    '__version__ = "%s"\n' % self.distribution.get_version())


class ModuleDistribution(Distribution):  # type: ignore[misc]
    """Holds a platform's machine code, so the wheel is not pure and its
    files land in the root of the wheel (platlib), not under .data."""

    def has_ext_modules(self) -> bool:
        return True


commands = {"build_py": BuildPackage}
try:
    from wheel.bdist_wheel import bdist_wheel, get_platform  # type: ignore[import]
except ImportError:  # an sdist needs no wheel package
    pass
else:

    class PlatformWheel(bdist_wheel):  # type: ignore[misc]
        """py3-none-PLATFORM. A --plat-name given is taken as it is, so that
        it may be a compressed tag set (manylinux1_x86_64.manylinux_2_5_x86_64)."""

        def get_tag(self) -> Tuple[str, str, str]:
            if self.plat_name_supplied:
                platform = self.plat_name.replace("-", "_")
            else:
                platform = get_platform(self.bdist_dir).replace("-", "_").replace(".", "_")
            return "py3", "none", platform

        def egg2dist(self, *args: Any) -> None:
            """Then, before the zip is written, the modes the zip records: 0755
            where the owner may execute (the module files), else 0644. The
            source tree's modes follow the umask of whoever unpacked it (git
            archive's tar has 0664), and must not change the wheel's bytes."""
            super().egg2dist(*args)
            for folder, _, files in os.walk(self.bdist_dir):
                for name in files:
                    path = os.path.join(folder, name)
                    os.chmod(path, 0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644)

    commands["bdist_wheel"] = PlatformWheel

setup(
    version=project_version(),
    distclass=ModuleDistribution,
    cmdclass=commands,
    # setuptools' own tree beside the CMake presets' build/<preset> trees.
    options={"build": {"build_base": os.path.join("build", "setuptools")}},
)
