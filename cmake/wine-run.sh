#!/bin/bash
# Runs a Windows program under wine: wine-run.sh PREFIX PROGRAM [ARGUMENT...]
# Creates the wine prefix PREFIX on first use, under a lock, so that tests
# started at once do not race on it. Non-interactive and headless: no Mono or
# Gecko installers, no desktop menu entries, and of wine's debug output only
# its errors, which say why wine failed when it does.
#
# The program's exit status is passed on unchanged, but for one failure of
# wine after the program has ended (see below). Every failure of wine is
# reported on stderr, in lines that begin "wine-run.sh:".
set -eu
prefix=$1
shift
program=$1
# "-all" first: Debian's wine wrapper prints a hint about 32-bit wine
# unless WINEDEBUG begins so.
export WINEPREFIX="$prefix" WINEDEBUG=-all,err+all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

say() { echo "wine-run.sh: $*" >&2; }

# Debian's wine has no preloader: its loader is an executable fixed at
# 0x7d000000, and Linux may start that executable's heap anywhere in the GiB
# above it. One process in some thousands gets a heap just below
# 0x7ffe0000, where Windows programs expect the shared user data page, and
# wine ends it at start with status 1 ("failed to map the shared user data:
# c0000018"). Without address randomisation the heap starts right after the
# loader, 48 MiB below that page, in every process.
run_wine() { setarch -R wine "$@"; }

# wineserver reports a client it had to end (a protocol error: the client's
# exit status is then 1) on its own stderr, which goes to this file.
server_log="$prefix.server.log"

# Debian's wineserver wrapper starts the server with -p0: a session is torn
# down the instant its last program exits (so between the warm-up below and
# the program after it, whenever nothing else runs), and a program started
# while the teardown runs can fail to start. So the server is started here,
# to outlive its last program by 30 s, and the tests of a run share one
# session; if one is running already, this exits with status 2.
start_server() {
    status=0
    # Not holding the lock: the server outlives this script.
    wineserver -p30 </dev/null >/dev/null 2>>"$server_log" 9>&- || status=$?
    if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
        say "wineserver failed to start (exit status $status)"
        exit 1
    fi
}

mkdir -p "$(dirname "$prefix")"
(
    flock 9
    if [ ! -e "$prefix/.ready" ]; then
        # wineboot leaves services running for a while; the first tests
        # start on a settled prefix once its wineserver has exited.
        if ! { run_wine wineboot --init && wineserver --wait; } >"$prefix.log" 2>&1; then
            say "could not create the wine prefix $prefix:"
            cat "$prefix.log" >&2
            exit 1
        fi
        touch "$prefix/.ready"
    fi
    start_server
) 9>"$prefix.lock"

run_dir=$(mktemp -d "$prefix.run.XXXXXX")
trap 'rm -rf "$run_dir"' EXIT

# The first program of a wine session starts wine's services, which inherit
# its output and keep it open until the session ends: ctest would wait for
# them. A program of no interest starts them instead, with its output in a
# file. It is named by its Windows path, which wine loads at once: given a
# bare name, wine hands it to start.exe, whose ShellExecuteEx lookup and
# second process now and then fail under load ("ShellExecuteEx failed:
# Internal error", status 1). It runs nothing of the program under test, so
# if wine fails to start it all the same, it is safe to try again.
warmup='C:\windows\system32\cmd.exe'
attempts=3
attempt=1
until run_wine "$warmup" /c exit </dev/null >"$run_dir/warmup" 2>&1; do
    status=$?
    say "wine failed to start a program (warm-up 'cmd.exe /c exit', attempt $attempt of $attempts, exit status $status); its output:"
    sed 's/^/    /' "$run_dir/warmup" >&2
    if [ "$attempt" -ge "$attempts" ]; then
        say "giving up: wine cannot start programs in $prefix"
        exit 1
    fi
    attempt=$((attempt + 1))
    sleep 2
    start_server
done

# Prints what wineserver logged since offset $1 of its log, if anything.
show_server_log() {
    if [ -s "$server_log" ] && [ "$(stat -c %s "$server_log")" -gt "$1" ]; then
        say "wineserver reported meanwhile:"
        tail -c +$(($1 + 1)) "$server_log" | sed 's/^/    /' >&2
    fi
}

# Each test program writes the file CHACHA20_LAUNCH_MARKER names before any
# other code of its own runs (tests/launch_marker.cpp): a program that ends
# without it was never started by wine. It also writes GoogleTest's report,
# which holds its verdict should wine fail after it has ended. Paths go
# through drive Z:, which wine maps to /.
export CHACHA20_LAUNCH_MARKER="Z:$run_dir/started" GTEST_OUTPUT="xml:Z:$run_dir/report.xml"
log_offset=$(stat -c %s "$server_log" 2>/dev/null || echo 0)
# Not exec: the output streams as it runs, and a copy is kept.
set +e
run_wine "$@" 2>&1 | tee "$run_dir/output"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -eq 0 ]; then
    exit 0
fi
if [ ! -e "$run_dir/started" ]; then
    say "wine never started $program (exit status $status): none of its code ran"
fi
show_server_log "$log_offset"
report_count() { # the value of attribute $1 of the report's <testsuites>
    sed -n "s/.*<testsuites [^>]*\\b$1=\"\\([0-9]*\\)\".*/\\1/p" "$run_dir/report.xml" 2>/dev/null | head -n 1
}
# Seen about once in 17,000 wine processes: the program ends, and then glibc's
# exit handlers in wine's own process fail an assertion, with status 127. When
# the program's report is complete and says that every test passed, that is
# its verdict.
if [ "$status" -eq 127 ] && grep -q 'Inconsistency detected by ld.so: dl-fini.c' "$run_dir/output"; then
    tests=$(report_count tests)
    failures=$(report_count failures)
    errors=$(report_count errors)
    if [ -n "$tests" ] && [ "$tests" -gt 0 ] && [ "$failures" = 0 ] && [ "$errors" = 0 ]; then
        say "wine's process failed in glibc's exit handlers after $program ended; its report says all $tests tests passed, so it passes"
        exit 0
    fi
fi
if [ "$status" -gt 128 ]; then
    say "$program ended with status $status: above 128, that is signal $((status - 128)) if wine itself was killed"
fi
exit "$status"
