# Running the tests for a target other than the build machine: the CLI as a
# command that scripts can start, the cross-build patch comparison with the
# host tool, the Java methods on a 32-bit JVM at the file-offset limit, and a
# compile of the JNI translation unit for 32-bit Android against Android's
# own <jni.h>.

# PACKDIFF_TEST_CLI: what script tests run as the packdiff tool.  CTest puts
# the emulator in front of target commands only; a script that starts the
# tool itself gets a wrapper that does the same.
if(PACKDIFF_BUILD_CLI)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emulator)
    set(PACKDIFF_TEST_CLI ${CMAKE_CURRENT_BINARY_DIR}/packdiff_emulated)
    file(GENERATE OUTPUT ${PACKDIFF_TEST_CLI}
      CONTENT "#!/bin/sh\nexec ${_emulator} \"$<TARGET_FILE:packdiff_cli>\" \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
  else()
    set(PACKDIFF_TEST_CLI $<TARGET_FILE:packdiff_cli>)
  endif()
endif()

# Cross builds: the patches this build's tool writes must equal the host
# tool's, byte for byte.  PACKDIFF_HOST_CLI names a packdiff tool built for
# the build machine (scripts/test-armhf.sh passes build/release's);
# PACKDIFF_OTHER_CLIS names more builds' tools as NAME=COMMAND (the aarch64
# set passes the armhf one), compared in the same test.
set(PACKDIFF_HOST_CLI "" CACHE FILEPATH "Host packdiff tool to compare a cross build's patches with")
set(PACKDIFF_OTHER_CLIS "" CACHE STRING "More packdiff tools to compare with, a list of NAME=COMMAND")
if(CMAKE_CROSSCOMPILING AND PACKDIFF_BUILD_CLI AND PACKDIFF_HOST_CLI)
  add_test(NAME cross_arch.same_patches
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cross_arch_test.sh
      ${CMAKE_CURRENT_BINARY_DIR}/cross_arch_work host=${PACKDIFF_HOST_CLI}
      ${CMAKE_SYSTEM_PROCESSOR}=${PACKDIFF_TEST_CLI} ${PACKDIFF_OTHER_CLIS})
  set_tests_properties(cross_arch.same_patches PROPERTIES TIMEOUT 600)
endif()

# 32-bit targets: the Java methods, in that target's JVM, given an input one
# byte past the largest 32-bit file offset.  Built and run wherever the
# other Java tests are.
if(TARGET packdiff_java_tests AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_limits_classes ${CMAKE_CURRENT_BINARY_DIR}/java-limits32-classes)
  set(_limits_sources
    ${PROJECT_SOURCE_DIR}/java/com/dranek/net/PackJNI.java
    ${PROJECT_SOURCE_DIR}/java/com/dranek/net/PackStreamJNI.java
    ${CMAKE_CURRENT_SOURCE_DIR}/java/Limits32Test.java)
  add_custom_command(OUTPUT ${_limits_classes}/Limits32Test.class
    COMMAND ${Java_JAVAC_EXECUTABLE} -Xlint:all -Werror -d ${_limits_classes} ${_limits_sources}
    DEPENDS ${_limits_sources}
    COMMENT "Compiling the Java 32-bit limit test")
  add_custom_target(packdiff_java_limits32 ALL DEPENDS ${_limits_classes}/Limits32Test.class)
  add_test(NAME java.limits32
    COMMAND ${PACKDIFF_JAVA_RUNNER} -Xcheck:jni -Djava.library.path=$<TARGET_FILE_DIR:packdiff>
            -cp ${_limits_classes} Limits32Test)
  set_tests_properties(java.limits32 PROPERTIES TIMEOUT 300)
endif()

# armeabi-v7a: pack_jni.cc includes only <jni.h> and the bridge's header, so
# clang can compile it for Android with the jni.h of Debian's
# android-libnativehelper-dev, without an NDK.  The one C++ header it needs
# through the bridge, <cstdint>, is stood in for by a two-line header over
# clang's freestanding <stdint.h>, since there is no Android C++ library here.
find_program(PACKDIFF_CLANGXX NAMES clang++ clang++-14)
find_path(PACKDIFF_ANDROID_JNI_INCLUDE_DIR jni.h
  PATHS /usr/include/android/nativehelper NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(PACKDIFF_BUILD_JNI AND NOT (PACKDIFF_CLANGXX AND PACKDIFF_ANDROID_JNI_INCLUDE_DIR))
  packdiff_skipped_test(android.armv7a_jni_compile
    "needs clang++ and Android's jni.h (Debian's android-libnativehelper-dev)")
elseif(PACKDIFF_BUILD_JNI)
  set(_shim ${CMAKE_CURRENT_BINARY_DIR}/android_shim)
  file(WRITE ${_shim}/cstdint
    "#include <stdint.h>\nnamespace std { using ::int32_t; using ::int64_t; using ::uint8_t; }\n")
  add_test(NAME android.armv7a_jni_compile
    COMMAND ${PACKDIFF_CLANGXX} --target=armv7a-linux-androideabi21 -std=c++20
      -ffreestanding -nostdinc++ -nostdlibinc -isystem ${_shim}
      -I${PACKDIFF_ANDROID_JNI_INCLUDE_DIR} -I${PROJECT_SOURCE_DIR}
      -fno-exceptions -fno-rtti -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wvla
      -Werror -c ${PROJECT_SOURCE_DIR}/jni/pack_jni.cc
      -o ${CMAKE_CURRENT_BINARY_DIR}/pack_jni_armv7a_android.o)
endif()
