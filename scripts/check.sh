#!/usr/bin/env bash
# Builds and runs every test the project has. Run as root on Debian, it first
# installs the packages it needs that are missing; otherwise it names them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ gcc binutils python3 # build and host test
  googletest libgtest-dev libssl-dev         # test suite and its OpenSSL oracle
  libbenchmark-dev libsodium-dev             # the benchmark (built here, run by bench.sh)
  python3-matplotlib                         # its plot
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "check.sh: installing missing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "check.sh: missing Debian packages: ${missing[*]}"
    echo "check.sh: install them with: sudo apt-get install ${missing[*]}"
    exit 1
  fi
fi

step() { printf '\n==== %s\n' "$*"; }

step "native suite"
cmake --workflow --preset test
step "native suite: the call over more than 4 GiB"
ctest --preset large
step "native suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset asan
step "native suite without the batch kernels (one block at a time)"
cmake --workflow --preset scalar
step "benchmark: built, and its peers checked against each other (no timing)"
scripts/bench.sh --check

step "all checks passed"
