"""Builds the module twice more from clean build trees at two different
paths and checks that both files are byte for byte the tested one, and that
no build path is written into it."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--cmake", required=True)
parser.add_argument("--generator", required=True)
parser.add_argument("--source", required=True)
parser.add_argument("--work", required=True, help="directory for the two build trees")
parser.add_argument("--target", default="chacha20_module", help="the module's CMake target")
parser.add_argument("module", help="the module file that the test suite ran on")
parser.add_argument("configure_args", nargs="*", help="further cmake -D arguments")
args = parser.parse_args()

name = os.path.basename(args.module)
# Different depths and lengths, so that a path in the binary would differ.
trees = [os.path.join(args.work, "one"), os.path.join(args.work, "another", "build-tree")]
files = {"tested": args.module}
for tree in trees:
    shutil.rmtree(tree, ignore_errors=True)
    subprocess.run([args.cmake, "-S", args.source, "-B", tree, "-G", args.generator,
                    "-DCHACHA20_BUILD_TESTS=OFF"] + args.configure_args,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([args.cmake, "--build", tree, "--target", args.target], check=True,
                   stdout=subprocess.DEVNULL)
    files[tree] = os.path.join(tree, name)

contents = {}
for label, path in files.items():
    with open(path, "rb") as f:
        contents[label] = f.read()
    print("%s  %d bytes  %s" % (hashlib.sha256(contents[label]).hexdigest(),
                                len(contents[label]), label))

failures = []
if len(set(contents.values())) != 1:
    failures.append("the builds differ")
paths = [os.path.abspath(args.source), os.path.dirname(os.path.abspath(args.module))] + trees
for path in paths:
    for label, data in contents.items():
        if path.encode() in data:
            failures.append("%s contains the path %s" % (label, path))
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
