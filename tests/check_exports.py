"""Checks the built module's dynamic symbol table, its run-time needs and its
hardening: symbols bound at load time, relocated data made read-only, and a
stack that is not executable."""
import argparse
import re
import subprocess
import sys

EXPORTS = ["PyInit__chacha20", "chacha20_destroy", "chacha20_encrypt", "chacha20_init",
           "chacha20_seek", "hchacha20"]

parser = argparse.ArgumentParser()
parser.add_argument("--nm", default="nm")
parser.add_argument("--readelf", default="readelf")
parser.add_argument("--allow", default="",
                    help="pattern of further libraries allowed (a sanitized build)")
parser.add_argument("module")
args = parser.parse_args()

nm = subprocess.run([args.nm, "-D", "--defined-only", args.module], check=True,
                    capture_output=True, text=True).stdout
print(nm, end="")
defined = sorted(line.split()[-1] for line in nm.splitlines() if line.strip())
# Each export must be a function in the text section.
functions = sorted(line.split()[-1] for line in nm.splitlines() if line.split()[1:2] == ["T"])

dynamic = subprocess.run([args.readelf, "-d", args.module], check=True,
                         capture_output=True, text=True).stdout
needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
print("NEEDED:", " ".join(needed))

segments = subprocess.run([args.readelf, "-lW", args.module], check=True,
                          capture_output=True, text=True).stdout
flags = " ".join(re.findall(r"\((?:FLAGS|FLAGS_1)\)\s+(?:Flags: )?(.*)", dynamic))
stack = re.search(r"^\s*GNU_STACK\s+(?:\S+\s+){5}(\S+(?: \S+)?)\s+0x", segments, re.M)
stack_flags = stack.group(1).replace(" ", "") if stack else ""
print("dynamic flags:", flags or "none")
print("GNU_RELRO segment:", "yes" if re.search(r"^\s*GNU_RELRO\s", segments, re.M) else "no")
print("GNU_STACK flags:", stack_flags or "no GNU_STACK segment")

failures = []
# The secret hygiene relies on load-time binding (see CMakeLists.txt).
if not re.search(r"\bBIND_NOW\b|\bNOW\b", flags):
    failures.append("symbols are bound lazily: no BIND_NOW")
if "GNU_RELRO" not in segments:
    failures.append("no GNU_RELRO segment: relocated data stays writable")
if not stack or "E" in stack_flags:
    failures.append("the stack is executable (GNU_STACK %s)" % (stack_flags or "missing"))
if defined != EXPORTS:
    failures.append("defined dynamic symbols are %s, expected %s" % (defined, EXPORTS))
if functions != EXPORTS:
    failures.append("exported functions are %s" % functions)
allowed = r"libc\.so\.\d+" + ("|" + args.allow if args.allow else "")
extra = [lib for lib in needed if not re.fullmatch(allowed, lib)]
if extra:
    failures.append("the module needs more than the C library: %s" % extra)
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
