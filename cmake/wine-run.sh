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
        if ! wine wineboot --init >"$prefix.log" 2>&1; then
            cat "$prefix.log" >&2
            exit 1
        fi
        touch "$prefix/.ready"
    fi
) 9>"$prefix.lock"

exec wine "$@"
