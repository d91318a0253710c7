#!/usr/bin/env bash
# Unpacks Debian's arm64 Python (with ctypes) into ROOT, for running the
# package tests of the AArch64 wheel under qemu-aarch64, and its headers, for
# building the AArch64 extension module against; and writes
# ROOT/usr/bin/python3, a host script that runs it there. apt works on a state
# of its own in ROOT.apt, so the system's dpkg and apt are untouched (no dpkg
# --add-architecture). Kept once unpacked.
#   scripts/arm64_python.sh ROOT
set -euo pipefail
root=$(realpath -m "${1:?usage: arm64_python.sh ROOT}")
python=$root/usr/bin/python3.11
# The interpreter with ctypes, libsodium, the package tests' oracle, and the
# headers (Python.h, and the arm64 pyconfig.h in usr/include/aarch64-linux-gnu).
packages=(libc6 libffi8 zlib1g libexpat1 python3.11-minimal libpython3.11-minimal
          libpython3.11-stdlib libsodium23 libpython3.11-dev)
if [[ -x $root/usr/bin/python3 && $(cat "$root/packages" 2>/dev/null) == "${packages[*]}" ]]; then
  echo "arm64_python.sh: $python is there"
  exit 0
fi
state=$root.apt
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
apt=(apt-get -q -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
     -o Dir::State::status=/dev/null -o APT::Architecture=arm64 -o APT::Architectures=arm64
     -o APT::Sandbox::User=root)
"${apt[@]}" update >/dev/null
rm -rf "$state/debs" "$root.part" "$root" && mkdir -p "$state/debs"
(cd "$state/debs" && "${apt[@]}" download "${packages[@]}")
for deb in "$state"/debs/*.deb; do dpkg-deb -x "$deb" "$root.part"; done
mv "$root.part" "$root"
# qemu's -0 makes the script Python's argv[0] and so its sys.executable: a
# test that starts sys.executable gets qemu again (no binfmt_misc is needed).
printf '#!/bin/sh\nexec qemu-aarch64 -L "%s" -0 "$0" "%s" "$@"\n' "$root" "$python" \
  >"$root/usr/bin/python3"
chmod +x "$root/usr/bin/python3"
echo "${packages[*]}" >"$root/packages"
"$root/usr/bin/python3" -c 'import ctypes, platform; print("arm64 Python", platform.python_version(), platform.machine())'
