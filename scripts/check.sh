#!/usr/bin/env bash
# Builds and runs every test the project has. Run as root on Debian, it first
# installs the packages it needs that are missing; otherwise it names them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ gcc binutils python3 # build and host test
  git                                        # fresh clones, git archive, the release date's check
  googletest libgtest-dev libssl-dev         # test suite and its OpenSSL oracle
  g++-mingw-w64-x86-64 wine wine64           # Windows module: cross build, run
  python3-pefile                             # and check of the file
  clang libclang-rt-14-dev llvm-14           # libFuzzer, its sanitizer runtimes, llvm-cov
  valgrind                                   # memcheck, and the client-request headers
  g++-s390x-linux-gnu qemu-user              # big-endian cross build and its emulator
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu # 64-bit ARM cross build, NEON kernels
  libbenchmark-dev libsodium-dev             # the benchmark (built here, run by bench.sh); libsodium
                                             # is also the AEAD tests' second oracle
  libipsec-mb-dev                            # the AEAD benchmark's third peer, Intel's ipsec-mb
  python3-matplotlib                         # its plot
  python3-setuptools python3-venv            # the Python package's wheels, a venv to test them
  python3.11-dev                             # the headers the CPython extension is built against
  python3-pip                                # host pip installing the AArch64 wheel for qemu
  python3-build                              # and its sdist
  python3-cryptography                       # the Python benchmark's peer
  python3-mypy                               # the Python package's type check
  pypy3 pypy3-venv                           # and its suite under PyPy, from the wheel
  libsimde-dev                               # the AVX-512 kernels' portable test build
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

step() { printf '\n==== %s (at %d s)\n' "$*" "$SECONDS"; }
# Some runs are variants of a preset: its configure preset with one setting
# more, in build/NAME. Their tests run as the test presets run theirs, chosen
# by the labels that tests/CMakeLists.txt lists. (A test preset would run its
# own tree: ctest --preset ignores --test-dir where that tree exists.)
variant_tests() {
  ctest --test-dir "build/$1" --output-on-failure --no-tests=error -j 8 "${@:2}"
}

step "native suite"
cmake --workflow --preset test
step "native suite: the call over more than 4 GiB"
ctest --preset large
step "native suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset asan
step "Windows module, cross-built; its tests under wine"
cmake --workflow --preset windows
step "Windows module unoptimised (-O0); its tests under wine"
cmake --preset windows -B build/windows-O0 -DCMAKE_BUILD_TYPE=Debug # -g alone: GCC's -O0
cmake --build build/windows-O0
variant_tests windows-O0 --timeout 300
step "native suite under ThreadSanitizer (without the >4 GiB call)"
cmake --workflow --preset tsan
step "native suite and constant-time check under valgrind memcheck (without the >4 GiB call)"
cmake --workflow --preset memcheck
step "native suite as released on processors without AVX2 (qemu-x86_64: Nehalem, qemu64), and its dispatch and kernel tests with AVX2 but no AVX-512 (Haswell)"
# The memcheck build (as released: -O3, with -g), its programs under
# qemu-x86_64 in place of valgrind; QEMU_CPU names the processor. Without the
# CPython extension, whose calls are the exports these runs test.
cmake --preset memcheck -B build/no-avx2 -DCHACHA20_TEST_LAUNCHER=qemu-x86_64 \
  -DCHACHA20_PYTHON_INCLUDE_DIRS=
cmake --build build/no-avx2
QEMU_CPU=Nehalem CHACHA20_EXPECT_NO_AVX2=1 variant_tests no-avx2 -LE '^(large|host-python)$'
QEMU_CPU=qemu64 CHACHA20_EXPECT_NO_AVX2=1 CHACHA20_EXPECT_NO_SSSE3=1 \
  variant_tests no-avx2 -LE '^(large|host-python)$'
QEMU_CPU=Haswell CHACHA20_EXPECT_AVX2_WITHOUT_AVX512=1 variant_tests no-avx2 -L '^haswell$'
step "big-endian: s390x cross build, its suite under qemu-s390x"
cmake --workflow --preset s390x
step "64-bit ARM: aarch64 cross build with the NEON kernels, its suite under qemu-aarch64"
cmake --workflow --preset aarch64
step "fuzzing: each libFuzzer target for 60 s"
scripts/fuzz.sh 60
step "Python package: wheels for Linux x86-64, AArch64 and Windows; tested installed (AArch64 under qemu)"
cmake --workflow --preset wheel
step "Python package from a git archive export, no .git: its wheels built, byte for byte the tested ones"
# git stash create: a commit of the tree with its uncommitted changes, made
# without touching the tree or the stash. The ceiling keeps git from finding
# this checkout's .git above the export.
rm -rf build/source-export && mkdir -p build/source-export/tree
snapshot=$(git -c user.name=check.sh -c user.email=check.sh@localhost stash create)
git archive "${snapshot:-HEAD}" | tar -x -C build/source-export/tree
GIT_CEILING_DIRECTORIES=$PWD/build/source-export /usr/bin/python3 \
  python/tests/check_wheels_reproducible.py --cmake cmake --source build/source-export/tree \
  --work build/source-export/build build/wheel/wheels -- \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  "-DCHACHA20_WHEEL_CROSS=$(sed -n 's/^CHACHA20_WHEEL_CROSS:STRING=//p' build/wheel/CMakeCache.txt)" \
  "-DCHACHA20_PYTHON_INCLUDE_DIRS=$(sed -n 's/^CHACHA20_PYTHON_INCLUDE_DIRS:STRING=//p' build/wheel/CMakeCache.txt)" \
  "-DCHACHA20_ARM64_PYTHON=$PWD/build/wheel/arm64-python"
step "Python package from source: pip install . and the sdist, offline, in fresh venvs on a fresh clone"
/usr/bin/python3 python/tests/check_source_install.py --repo . --work build/source-install
step "the examples of README.md, docs/ and the package README, run in a fresh clone"
/usr/bin/python3 python/tests/check_docs.py --repo . --work build/docs-examples \
  README.md docs/*.md python/README.md
step "AVX-512 intrinsics kernels through SIMDe: kernel, batch-equivalence and replay tests"
cmake --workflow --preset simde
step "AVX-512 intrinsics kernels through SIMDe under the constant-time check (valgrind hides AVX-512)"
cmake --preset memcheck -B build/simde-memcheck -DCHACHA20_AVX512_SIMDE=ON
cmake --build build/simde-memcheck --target test_constant_time test_aead_constant_time \
  test_poly1305_ifma
CHACHA20_EXPECT_VALGRIND=1 variant_tests simde-memcheck -L '^simde-memcheck$'
step "native suite without the batch kernels (one block at a time)"
cmake --workflow --preset scalar
step "benchmark: built, and its peers checked against each other (no timing)"
scripts/bench.sh --check

step "all checks passed"
