"""Checks the release date that CMakeLists.txt keeps beside the version
(CHACHA20_RELEASE_DATE), which dates the wheels' zip entries: it is a
YYYY-MM-DD date, and in a git checkout with its history it is not older than
the day of the commit that last changed project(chacha20 VERSION ...), so that
a new version's wheels do not go out with the last release's date.

A source tarball, or a shallow clone, has no history to check against: the
check is skipped there (exit 77)."""
from __future__ import annotations

import argparse
import datetime
import os
import subprocess
import sys
from typing import Optional

SKIPPED = 77
VERSION_LINE = r"^project\(chacha20 VERSION"


def git(command: str, source: str, *args: str) -> Optional[str]:
    """The output of a git command in ``source``, or None outside a repository."""
    done = subprocess.run([command, "-C", source] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--date", required=True, help="the kept release date, YYYY-MM-DD")
    parser.add_argument("--git", default="", help="git, if there is one")
    args = parser.parse_args()

    try:
        kept = datetime.datetime.strptime(args.date, "%Y-%m-%d").date()
    except ValueError:
        print("FAIL: CHACHA20_RELEASE_DATE %r is no YYYY-MM-DD date" % args.date)
        return 1
    shallow = git(args.git, args.source, "rev-parse", "--is-shallow-repository") \
        if args.git else None
    if shallow != "false":
        print("skipped: %s is no git checkout with its history" % os.path.abspath(args.source))
        return SKIPPED
    stamp = git(args.git, args.source, "log", "-1", "--format=%ct", "-G", VERSION_LINE, "--",
                "CMakeLists.txt")
    if not stamp:
        print("FAIL: no commit sets project(chacha20 VERSION ...) in CMakeLists.txt")
        return 1
    version_set = datetime.datetime.fromtimestamp(int(stamp), datetime.timezone.utc).date()
    print("release date %s; the version last changed on %s (UTC)" % (kept, version_set))
    if kept < version_set:
        print("FAIL: the version changed after its release date: set CHACHA20_RELEASE_DATE "
              "in CMakeLists.txt to the new release's date")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
