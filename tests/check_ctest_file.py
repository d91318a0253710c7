"""Checks, in the CTest file that CMake generated, that the named tests run
their command directly, not through the cross-compiling emulator: a native
program run under wine has its exit status dropped, so a test of that kind
could never fail. Also that the named must-fail tests are marked WILL_FAIL.

check_ctest_file.py CTEST_FILE EMULATOR --native NAME... [--will-fail NAME...]
"""
import argparse
import re
import sys
from pathlib import Path
from typing import Dict, List


def read_tests(ctest_file: Path) -> Dict[str, List[str]]:
    """Each test's command, and its properties as one string."""
    text = ctest_file.read_text()
    tests: Dict[str, List[str]] = {}
    for name, args in re.findall(r"^add_test\(\[=\[(.*?)\]=\] (.*)\)$", text, re.M):
        tests[name] = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
    for name, properties in re.findall(
            r"^set_tests_properties\(\[=\[(.*?)\]=\] PROPERTIES (.*)\)$", text, re.M):
        tests.setdefault(name, []).append("PROPERTIES " + properties)
    return tests


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("ctest_file", type=Path)
    parser.add_argument("emulator", help="the emulator's program, as CMake writes it")
    parser.add_argument("--native", nargs="+", default=[])
    parser.add_argument("--will-fail", nargs="+", default=[])
    args = parser.parse_args()
    tests = read_tests(args.ctest_file)
    failures = []
    for name in args.native + args.will_fail:
        if name not in tests:
            failures.append("%s is not in %s" % (name, args.ctest_file))
    for name in args.native:
        command = [a for a in tests.get(name, []) if not a.startswith("PROPERTIES ")]
        print("%s: %s" % (name, " ".join(command)))
        if command and Path(command[0]).name == Path(args.emulator).name:
            failures.append("%s runs under the emulator %s" % (name, command[0]))
    for name in args.will_fail:
        properties = " ".join(a for a in tests.get(name, []) if a.startswith("PROPERTIES "))
        if not re.search(r'\bWILL_FAIL "(TRUE|ON|1)"', properties):
            failures.append("%s is not marked WILL_FAIL" % name)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
