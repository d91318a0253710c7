# Cross build for 64-bit ARM Linux (AArch64) with Debian's g++-aarch64-linux-gnu.
# Test programs run under qemu-aarch64 (qemu-user), which finds the target's C
# and C++ runtimes in the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CHACHA20_AARCH64_SYSROOT "/usr/aarch64-linux-gnu" CACHE PATH
  "Target libraries for qemu-aarch64")
set(CMAKE_FIND_ROOT_PATH "${CHACHA20_AARCH64_SYSROOT}")
# Target libraries beyond those runtimes (the benchmark's Google Benchmark,
# OpenSSL, libsodium) come from Debian's arm64 packages, laid out as multiarch:
# "/" once they are installed beside the native ones (dpkg --add-architecture
# arm64), or a directory they were unpacked into. Off by default.
set(CHACHA20_AARCH64_MULTIARCH_ROOT "" CACHE PATH
  "Root of arm64 multiarch packages (usr/lib/aarch64-linux-gnu) for the benchmark")
if(CHACHA20_AARCH64_MULTIARCH_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH "${CHACHA20_AARCH64_MULTIARCH_ROOT}")
  # The cross compiler does not search the arch-specific headers (OpenSSL's
  # configuration.h) of a multiarch tree.
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    "${CHACHA20_AARCH64_MULTIARCH_ROOT}/usr/include/aarch64-linux-gnu")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${CHACHA20_AARCH64_SYSROOT}")
