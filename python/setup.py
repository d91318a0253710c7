"""Builds a wheel of the chacha20 package with one platform's module file.

Run by the build (cmake --workflow --preset wheel) in a staging folder that
holds the package, the module file and _version.py; not meant for a source
checkout, where the module file is missing.
"""
from __future__ import annotations

import os
import re

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(HERE, "chacha20", "_version.py"), encoding="utf-8") as f:
    match = re.search(r'__version__ = "([^"]+)"', f.read())
assert match, "chacha20/_version.py has no __version__"


class ModuleDistribution(Distribution):
    """Holds a platform's machine code, so the wheel is not pure and its
    files land in the root of the wheel (platlib), not under .data."""

    def has_ext_modules(self) -> bool:
        return True


class PlatformWheel(bdist_wheel):
    """py3-none-PLATFORM: any Python 3, no CPython ABI (the module is loaded
    with ctypes, not imported), one platform's machine code."""

    def get_tag(self) -> "tuple[str, str, str]":
        return "py3", "none", self.plat_name.replace("-", "_").replace(".", "_")


setup(
    name="chacha20",
    version=match.group(1),
    description="ChaCha20, XChaCha20 and HChaCha20 over the _chacha20 module, through ctypes",
    packages=["chacha20"],
    package_data={
        "chacha20": ["py.typed", "native-libs/_chacha20.*", "native-libs/_chacha20poly1305.*"]
    },
    python_requires=">=3.8",
    zip_safe=False,
    distclass=ModuleDistribution,
    cmdclass={"bdist_wheel": PlatformWheel},
)
