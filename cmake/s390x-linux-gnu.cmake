# Cross build for 64-bit IBM Z (s390x), a big-endian target, with Debian's
# g++-s390x-linux-gnu. Test programs run under qemu-s390x (qemu-user), which
# finds the target's C and C++ runtimes in the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(CHACHA20_S390X_SYSROOT "/usr/s390x-linux-gnu" CACHE PATH "Target libraries for qemu-s390x")
set(CMAKE_FIND_ROOT_PATH "${CHACHA20_S390X_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L "${CHACHA20_S390X_SYSROOT}")
