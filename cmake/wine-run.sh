#!/bin/sh
# Runs a Windows program under wine: wine-run.sh PREFIX PROGRAM [ARGUMENT...]
# Creates the wine prefix PREFIX on first use, under a lock, so that tests
# started at once do not race on it. Non-interactive and headless: no debug
# channels, no Mono or Gecko installers, no desktop menu entries.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
(
    flock 9
    if [ ! -e "$prefix/.ready" ]; then
        # wineboot leaves services running for a while; the first tests
        # start on a settled prefix once its wineserver has exited.
        if ! { wine wineboot --init && wineserver --wait; } >"$prefix.log" 2>&1; then
            cat "$prefix.log" >&2
            exit 1
        fi
        touch "$prefix/.ready"
    fi
) 9>"$prefix.lock"

# The first program of a wine session starts the wineserver and wine's
# services, which inherit its output and keep it open until the session ends:
# ctest would wait for them. A program of no interest starts them instead.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
exec wine "$@"
