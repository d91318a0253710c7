#!/bin/bash
# Runs a Windows program under wine: wine-run.sh PREFIX PROGRAM [ARGUMENT...]
# Creates the wine prefix PREFIX on first use, under a lock, so that tests
# started at once do not race on it. Non-interactive and headless: no debug
# channels, no Mono or Gecko installers, no desktop menu entries.
#
# The program's exit status is passed on unchanged. A failure of wine itself
# to start a program is reported on stderr, never silently.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

say() { echo "wine-run.sh: $*" >&2; }

# Debian's wineserver wrapper starts the server with -p0: a session is torn
# down the instant its last program exits (so between the warm-up below and
# the program after it, whenever nothing else runs), and a program started
# while the teardown runs can fail to start. So the server is started here,
# to outlive its last program by 30 s, and the tests of a run share one
# session; if one is running already, this exits with status 2.
start_server() {
    status=0
    # Not holding the lock: the server outlives this script.
    wineserver -p30 </dev/null >/dev/null 2>&1 9>&- || status=$?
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
        if ! { wine wineboot --init && wineserver --wait; } >"$prefix.log" 2>&1; then
            say "could not create the wine prefix $prefix:"
            cat "$prefix.log" >&2
            exit 1
        fi
        touch "$prefix/.ready"
    fi
    start_server
) 9>"$prefix.lock"

# The first program of a wine session starts wine's services, which inherit
# its output and keep it open until the session ends: ctest would wait for
# them. A program of no interest starts them instead, with its output in a
# file. It is named by its Windows path, which wine loads at once: given a
# bare name, wine hands it to start.exe, whose ShellExecuteEx lookup and
# second process now and then fail under load ("ShellExecuteEx failed:
# Internal error", status 1). It runs nothing of the program under test, so
# if wine fails to start it all the same, it is safe to try again.
warmup='C:\windows\system32\cmd.exe'
warmup_log=$(mktemp "$prefix.warmup.XXXXXX")
attempts=3
attempt=1
until wine "$warmup" /c exit </dev/null >"$warmup_log" 2>&1; do
    status=$?
    say "wine failed to start a program (warm-up 'cmd.exe /c exit', attempt $attempt of $attempts, exit status $status); its output:"
    sed 's/^/    /' "$warmup_log" >&2
    if [ "$attempt" -ge "$attempts" ]; then
        rm -f "$warmup_log"
        say "giving up: wine cannot start programs in $prefix"
        exit 1
    fi
    attempt=$((attempt + 1))
    sleep 2
    start_server
done
rm -f "$warmup_log"

# Not exec: a program that wine itself ended (a signal, not an exit status),
# or that failed without printing a byte, says so here rather than failing
# without a word. Its output still streams as it runs, and a copy is kept to
# tell whether there was any: a GoogleTest program always prints its banner,
# so none at all means wine never ran it. The program is never run again.
output=$(mktemp "$prefix.output.XXXXXX")
trap 'rm -f "$output"' EXIT
set +e
wine "$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -gt 128 ]; then
    say "$1 ended with status $status: above 128, that is signal $((status - 128)) if wine itself was killed"
elif [ "$status" -ne 0 ] && [ ! -s "$output" ]; then
    say "$1 exited with status $status without any output: wine itself failed to start or run it"
fi
exit "$status"
