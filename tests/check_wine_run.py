"""The decisions of cmake/wine-run.sh, run against a stand-in for wine.

check_wine_run.py LAUNCHER

The stand-in `wine` and `wineserver` on PATH play back a plan: what each
warm-up and the program do (start and pass, start and fail, end without
starting, fail in glibc's exit handlers after a report). Each case checks the
launcher's exit status, how often it started the warm-up and the program,
that each ran without address randomisation, and what the launcher said.
"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import List, NamedTuple

FAKE_WINE = r"""#!/bin/bash
# Stand-in for wine: plays back $PLAN_DIR/warmup and $PLAN_DIR/program, one
# line per start.
next_action() { # first line of plan file $1, removed from it
    local action
    action=$(head -n 1 "$PLAN_DIR/$1")
    sed -i 1d "$PLAN_DIR/$1"
    echo "$action"
}
case "$1" in
wineboot) exit 0 ;;
'C:\windows\system32\cmd.exe')
    echo "warmup $(cat /proc/self/personality)" >>"$PLAN_DIR/starts"
    [ "$(next_action warmup)" = ok ] && exit 0
    echo "wine: warm-up failed here"
    exit 1 ;;
esac
echo "program $(cat /proc/self/personality)" >>"$PLAN_DIR/starts"
marker=${CHACHA20_LAUNCH_MARKER#Z:}
report=${GTEST_OUTPUT#xml:Z:}
write_report() { # failures
    printf '<?xml version="1.0" encoding="UTF-8"?>\n' >"$report"
    printf '<testsuites tests="2" failures="%s" disabled="0" errors="0" name="AllTests">\n' \
        "$1" >>"$report"
    printf '</testsuites>\n' >>"$report"
}
dl_fini='Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion failed!'
case "$(next_action program)" in
pass) : >"$marker"; write_report 0; echo "[  PASSED  ] 2 tests."; exit 0 ;;
fail) : >"$marker"; write_report 1; echo "[  FAILED  ] 1 test"; exit 1 ;;
silent-fail) : >"$marker"; exit 1 ;;
no-start) exit 1 ;;
dl-fini-pass)
    : >"$marker"; write_report 0; echo "[  PASSED  ] 2 tests."; echo "$dl_fini" >&2; exit 127 ;;
dl-fini-fail)
    : >"$marker"; write_report 1; echo "[  FAILED  ] 1 test"; echo "$dl_fini" >&2; exit 127 ;;
dl-fini-no-report) : >"$marker"; echo "$dl_fini" >&2; exit 127 ;;
esac
echo "stand-in wine: plan used up" >&2
exit 99
"""

FAKE_WINESERVER = """#!/bin/bash
exit 0
"""


class Case(NamedTuple):
    name: str
    warmups: List[str]
    program: List[str]
    status: int
    said: List[str]
    unsaid: List[str] = []


NEVER_STARTED = "wine never started prog.exe"
CASES = [
    Case("passes", ["ok"], ["pass"], 0, [], [NEVER_STARTED]),
    Case("a failing program fails", ["ok"], ["fail"], 1, [], [NEVER_STARTED]),
    Case("so does one that fails without a word", ["ok"], ["silent-fail"], 1, [],
         [NEVER_STARTED]),
    Case("one wine never started fails and says so", ["ok"], ["no-start"], 1,
         [NEVER_STARTED + " (exit status 1): none of its code ran"]),
    Case("exit handlers fail after a full pass", ["ok"], ["dl-fini-pass"], 0,
         ["its report says all 2 tests passed"]),
    Case("exit handlers fail after a failure", ["ok"], ["dl-fini-fail"], 127, [],
         ["so it passes"]),
    Case("exit handlers fail with no report", ["ok"], ["dl-fini-no-report"], 127, [],
         ["so it passes"]),
    Case("a failed warm-up is tried again", ["fail", "ok"], ["pass"], 0,
         ["warm-up 'cmd.exe /c exit', attempt 1 of 3", "wine: warm-up failed here"]),
    Case("three failed warm-ups end the run", ["fail"] * 3, [], 1,
         ["giving up: wine cannot start programs"]),
]

# ADDR_NO_RANDOMIZE of <linux/personality.h>
NO_RANDOMISATION = 0x0040000


class WineRunDecisions(unittest.TestCase):
    launcher = ""

    def run_case(self, case: Case) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            bin_dir = work / "bin"
            bin_dir.mkdir()
            for name, text in (("wine", FAKE_WINE), ("wineserver", FAKE_WINESERVER)):
                (bin_dir / name).write_text(text)
                (bin_dir / name).chmod(0o755)
            (work / "warmup").write_text("".join(a + "\n" for a in case.warmups))
            (work / "program").write_text("".join(a + "\n" for a in case.program))
            prefix = work / "prefix"
            prefix.mkdir()
            (prefix / ".ready").touch()
            env = dict(os.environ, PLAN_DIR=str(work),
                       PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
            run = subprocess.run(["bash", self.launcher, str(prefix), "prog.exe"],
                                 env=env, capture_output=True, text=True, timeout=60)
            context = f"stdout:\n{run.stdout}\nstderr:\n{run.stderr}"
            self.assertEqual(run.returncode, case.status, context)
            starts = [line.split() for line in (work / "starts").read_text().splitlines()]
            self.assertEqual([what for what, _ in starts],
                             ["warmup"] * len(case.warmups) + ["program"] * len(case.program),
                             context)
            for what, personality in starts:
                self.assertTrue(int(personality, 16) & NO_RANDOMISATION,
                                f"{what} ran with address randomisation")
            for phrase in case.said:
                self.assertIn(phrase, run.stderr, context)
            for phrase in case.unsaid:
                self.assertNotIn(phrase, run.stderr, context)
            self.assertEqual(list(work.glob("prefix.run.*")), [], "left its files behind")

    def test_cases(self) -> None:
        for case in CASES:
            with self.subTest(case.name):
                self.run_case(case)


if __name__ == "__main__":
    WineRunDecisions.launcher = sys.argv.pop(1)
    unittest.main()
