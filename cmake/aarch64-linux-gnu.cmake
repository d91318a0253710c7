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
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${CHACHA20_AARCH64_SYSROOT}")
