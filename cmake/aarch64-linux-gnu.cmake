# Builds for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), and runs what it builds under qemu-user
# (qemu-user), which finds the Arm C library and dynamic linker under
# the cross compiler's own root.  ctest runs the tests through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(syncdemos_arm64_root /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${syncdemos_arm64_root})
# Libraries and headers for Arm only; programs (the tools the build and the
# tests run) for the machine that builds.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${syncdemos_arm64_root})
