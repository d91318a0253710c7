"""The one wheel writer: ``pip install .`` (through chacha20_backend's hooks)
and the release wheels (``cmake --workflow --preset wheel``) both zip their
wheels here, from a folder laid out as the package is installed.

- The tag: ``cp311-abi3-PLATFORM`` when the folder holds the CPython
  extension (``chacha20/_extension.abi3.so``, stable ABI of 3.11), else
  ``py3-none-PLATFORM``: the ctypes modules alone suit any Python 3.8 or
  later on the platform. PLATFORM is read from the native files themselves
  (cmake/wheel_platform.py); a source build where that tool finds no manylinux
  tag (another processor, or a module that needs a library besides libc)
  takes the interpreter's own platform, which pip accepts on that host
  alone; a release wheel is refused instead.
- The bytes: entries in sorted order, the .dist-info last; every entry
  dated SOURCE_DATE_EPOCH, or else the release date kept beside the version
  in CMakeLists.txt; modes 0755 for native files and 0644 for the rest,
  whatever the umask of the tree; so two builds of one tree give one wheel.
- RECORD: every file with its sha256 and size, and RECORD itself unhashed.
"""
from __future__ import annotations

import base64
import calendar
import hashlib
import os
import re
import sys
import sysconfig
import time
import zipfile
from typing import List, Optional, Tuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "cmake"))
import wheel_platform  # noqa: E402  (cmake/wheel_platform.py, the tag tool)

#: The extension module's file in the package, when it was built.
EXTENSION = "chacha20/_extension.abi3.so"
#: The wheel's interpreter and ABI tags, with and without the extension.
EXTENSION_TAG = ("cp311", "abi3")
PURE_TAG = ("py3", "none")

Files = List[Tuple[str, bytes]]


def release_epoch(root: str) -> int:
    """SOURCE_DATE_EPOCH, or midnight UTC of CHACHA20_RELEASE_DATE in
    ``root``/CMakeLists.txt; never before 1980, which zip cannot date."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    else:
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            match = re.search(r"set\(CHACHA20_RELEASE_DATE\s+(\d{4}-\d\d-\d\d)\)", f.read())
        if not match:
            raise SystemExit("chacha20_wheel.py: no CHACHA20_RELEASE_DATE in CMakeLists.txt")
        epoch = calendar.timegm(time.strptime(match[1], "%Y-%m-%d"))
    return max(epoch, 315532800)


def is_native(name: str) -> bool:
    return name.endswith((".so", ".pyd"))


def read_tree(lib: str) -> Files:
    """Every file under ``lib``, as (name in the wheel, bytes)."""
    files = []
    for folder, _, names in os.walk(lib):
        for n in names:
            path = os.path.join(folder, n)
            with open(path, "rb") as f:
                files.append((os.path.relpath(path, lib).replace(os.sep, "/"), f.read()))
    return files


def platform_tag(native_paths: List[str], readelf: str, strict: bool) -> str:
    """The platform tag of the native files; with ``strict`` (a release wheel)
    a file that fits no manylinux policy stops the build."""
    try:
        tag, why = wheel_platform.platform(readelf, native_paths)
    except (wheel_platform.Refused, OSError) as refusal:
        if strict:
            raise SystemExit("chacha20_wheel.py: no platform tag for %s: %s"
                             % (", ".join(native_paths), refusal)) from None
        tag = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        print("chacha20_wheel.py: %s; the wheel is tagged %s, for this host alone"
              % (refusal, tag), file=sys.stderr)
        return tag
    print("chacha20_wheel.py: %s, from\n  %s" % (tag, "\n  ".join(why)), file=sys.stderr)
    return tag


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d" % (name, digest.decode("ascii"), len(data))


def write(out_dir: str, root: str, metadata: bytes, files: Files, platform: str,
          extension: bool, entry_points: Optional[bytes] = None) -> str:
    """The wheel of ``files`` (name in the wheel, bytes) and the project's
    PKG-INFO ``metadata``, tagged for ``platform`` and, with ``extension``,
    CPython 3.11's stable ABI, into ``out_dir``; returns its file name."""
    fields = dict(line.split(": ", 1) for line in metadata.decode("utf-8").split("\n")
                  if ": " in line and not line.startswith(" "))
    name, version = fields["Name"], fields["Version"]
    python, abi = EXTENSION_TAG if extension else PURE_TAG
    tags = ["%s-%s-%s" % (python, abi, p) for p in platform.split(".")]
    dist_info = "%s-%s.dist-info" % (name, version)
    wheel = ("Wheel-Version: 1.0\nGenerator: chacha20_wheel\nRoot-Is-Purelib: false\n"
             + "".join("Tag: %s\n" % tag for tag in tags)).encode("ascii")
    with open(os.path.join(root, "LICENSE"), "rb") as f:
        info = [(dist_info + "/LICENSE", f.read()), (dist_info + "/METADATA", metadata),
                (dist_info + "/WHEEL", wheel)]
    if entry_points:
        info.append((dist_info + "/entry_points.txt", entry_points))
    entries = sorted(files) + info
    record = [record_line(n, d) for n, d in entries] + [dist_info + "/RECORD,,"]
    entries.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))

    date = time.gmtime(release_epoch(root))[:6]
    file_name = "%s-%s-%s-%s-%s.whl" % (name, version, python, abi, platform)
    path = os.path.join(out_dir, file_name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data in entries:
            member = zipfile.ZipInfo(entry, date_time=date)
            member.compress_type = zipfile.ZIP_DEFLATED
            member.create_system = 3  # Unix, so that the modes below count
            member.external_attr = (0o100755 if is_native(entry) else 0o100644) << 16
            archive.writestr(member, data)
    return file_name
