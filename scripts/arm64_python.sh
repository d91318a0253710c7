#!/usr/bin/env bash
# Unpacks Debian's arm64 Python (with ctypes) into ROOT, for running the
# package tests of the AArch64 wheel under qemu-aarch64 -L ROOT. apt works on
# a state of its own in ROOT.apt, so the system's dpkg and apt are untouched
# (no dpkg --add-architecture). Kept once unpacked.
#   scripts/arm64_python.sh ROOT
set -euo pipefail
root=${1:?usage: arm64_python.sh ROOT}
python=$root/usr/bin/python3.11
# The interpreter with ctypes, and libsodium, the package tests' oracle.
packages=(libc6 libffi8 zlib1g libexpat1 python3.11-minimal libpython3.11-minimal
          libpython3.11-stdlib libsodium23)
if [[ -x $python && $(cat "$root/packages" 2>/dev/null) == "${packages[*]}" ]]; then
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
echo "${packages[*]}" >"$root.part/packages"
mv "$root.part" "$root"
qemu-aarch64 -L "$root" "$python" -c 'import ctypes, platform; print("arm64 Python", platform.python_version(), platform.machine())'
