"""Checks the wheel tag tool (cmake/wheel_platform.py) on small x86-64 modules
built here, whose needs are known, rather than only on the project's own:

- one that binds only symbols of x86-64 glibc's first version, GLIBC_2.2.5;
- one that calls memcpy, which x86-64 glibc versions at GLIBC_2.14 (built with
  -fno-builtin, so the call stays a call): the pair is manylinux_2_14, the
  newest glibc either needs, in either order;
- modules that need a library besides the C library, even one of glibc's
  own: libm (a call of cos) and libstdc++ (built with g++): each refused,
  alone and in a pair.

    python3 check_wheel_platform.py --tool TOOL --cc CC --cxx CXX --readelf READELF --work DIR
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from typing import List, Sequence, Tuple

SOURCES = {
    "old.c": "#include <string.h>\n"
             "size_t old_length(const char *s) { return strlen(s); }\n",
    "memcpy.c": "#include <string.h>\n"
                "void copy(void *to, const void *from, size_t n) { memcpy(to, from, n); }\n",
    "needs_cxx.cpp": "#include <string>\n"
                     "extern \"C\" size_t cxx_length(const char *s) { return std::string(s).size(); }\n",
    "needs_libm.c": "#include <math.h>\n"
                    "double cosine(double x) { return cos(x); }\n",
}
#: Modules that need a library besides libc: source, C++ or not, the
#: linker's options, the library the refusal must name.
REFUSED: List[Tuple[str, bool, List[str], str]] = [
    ("needs_cxx.cpp", True, [], "libstdc++.so.6"),
    ("needs_libm.c", False, ["-lm"], "libm.so.6"),
]


def build(compiler: str, source: str, work: str, libraries: Sequence[str] = ()) -> str:
    path = os.path.join(work, source)
    with open(path, "w", encoding="utf-8") as f:
        f.write(SOURCES[source])
    module = os.path.splitext(path)[0] + ".so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-fno-builtin", "-o", module, path]
                   + list(libraries), check=True)
    return module


def needed(readelf: str, module: str) -> List[str]:
    dynamic = subprocess.run([readelf, "-W", "-d", module], check=True, capture_output=True,
                             text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)


def tag(tool: str, readelf: str, modules: List[str]) -> Tuple[int, str, str]:
    run = subprocess.run([sys.executable, tool, "--readelf", readelf] + modules,
                         capture_output=True, text=True)
    return run.returncode, run.stdout.strip(), run.stderr.strip()


def main() -> int:
    parser = argparse.ArgumentParser()
    for option in ("--tool", "--cc", "--cxx", "--readelf", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    old = build(args.cc, "old.c", args.work)
    new = build(args.cc, "memcpy.c", args.work)

    failures = []
    # The premise: the second module binds memcpy at GLIBC_2.14.
    symbols = subprocess.run([args.readelf, "-W", "--dyn-syms", new], check=True,
                             capture_output=True, text=True).stdout
    if "memcpy@GLIBC_2.14" not in symbols:
        failures.append("%s does not bind memcpy@GLIBC_2.14:\n%s" % (new, symbols))
    expected = [
        ([old], "manylinux1_x86_64.manylinux_2_5_x86_64"),
        ([old, new], "manylinux_2_14_x86_64"),
        ([new, old], "manylinux_2_14_x86_64"),
    ]
    for modules, want in expected:
        status, out, err = tag(args.tool, args.readelf, modules)
        names = " ".join(os.path.basename(m) for m in modules)
        if (status, out) != (0, want):
            failures.append("%s: %r (status %d, %s), not %r" % (names, out, status, err, want))
    for source, cxx, libraries, library in REFUSED:
        module = build(args.cxx if cxx else args.cc, source, args.work, libraries)
        if library not in needed(args.readelf, module):  # the premise
            failures.append("%s does not need %s: %s"
                            % (source, library, needed(args.readelf, module)))
        for modules in ([module], [old, module]):
            status, out, err = tag(args.tool, args.readelf, modules)
            names = " ".join(os.path.basename(m) for m in modules)
            if status == 0 or out or library not in err:
                failures.append("%s needs %s, yet: status %d, tag %r, %r"
                                % (names, library, status, out, err))
    for failure in failures:
        print("check_wheel_platform.py: " + failure, file=sys.stderr)
    if not failures:
        print("wheel_platform.py: the newest glibc of a pair; %s refused"
              % ", ".join(library for _, _, _, library in REFUSED))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
