# Cross build for 32-bit ARM Linux (Debian armhf), the tested stand-in for
# Android armeabi-v7a: size_t, long and off_t are 32 bits wide.  The armhf
# libraries (libbz2, GoogleTest, the C++ runtime) come from Debian's multiarch
# packages; tests run under qemu-arm.  _FILE_OFFSET_BITS is deliberately left
# alone, so off_t stays 32-bit as on 32-bit Android.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PACKDIFF_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PACKDIFF_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PACKDIFF_ARMHF_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PACKDIFF_ARMHF_TRIPLE})
# GCC notes, for every std::vector iterator passed by value, that the ARM
# calling convention for such types changed in GCC 7.1; nothing here links
# with code that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Multiarch: armhf libraries live in /usr/lib/arm-linux-gnueabihf, the cross
# runtime in /usr/arm-linux-gnueabihf.  Headers, libraries and CMake package
# files are looked up only there (the host's x86-64 ones are ignored); build
# tools such as javac come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${PACKDIFF_ARMHF_TRIPLE} /)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under user-mode emulation.  The armhf dynamic loader
# and libraries are installed in the host's root by multiarch, so qemu needs
# no separate prefix for them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
