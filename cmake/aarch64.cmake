# Cross build for 64-bit ARM Linux (Debian arm64), the tested stand-in for
# Android arm64-v8a: LP64 like x86-64, but ARMv8 code, and the library is
# linked for 16 KB pages as 64-bit Android requires.  The arm64 libraries
# (libbz2, GoogleTest, the C++ runtime) come from Debian's multiarch
# packages; tests run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PACKDIFF_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${PACKDIFF_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PACKDIFF_AARCH64_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PACKDIFF_AARCH64_TRIPLE})

# Multiarch: arm64 libraries live in /usr/lib/aarch64-linux-gnu, the cross
# runtime in /usr/aarch64-linux-gnu.  Headers, libraries and CMake package
# files are looked up only there (the host's x86-64 ones are ignored); build
# tools such as javac come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${PACKDIFF_AARCH64_TRIPLE} /)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under user-mode emulation.  The arm64 dynamic loader
# and libraries are installed in the host's root by multiarch, so qemu needs
# no separate prefix for them (a -L prefix of /usr/aarch64-linux-gnu would
# load the cross runtime's libc next to multiarch libraries built against
# another one).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
