# Locates <jni.h> and <jni_md.h> without needing a JVM to link against: the
# library only includes the headers, and the virtual machine that loads it
# provides the functions.  Works for cross builds, whose find root would
# otherwise hide the build machine's JDK.
set(_jdk_hints)
if(DEFINED ENV{JAVA_HOME})
  list(APPEND _jdk_hints $ENV{JAVA_HOME}/include)
endif()
file(GLOB _jvm_includes /usr/lib/jvm/*/include)
list(APPEND _jdk_hints ${_jvm_includes})
find_path(PACKDIFF_JNI_INCLUDE_DIR jni.h HINTS ${_jdk_hints} NO_CMAKE_FIND_ROOT_PATH)
find_path(PACKDIFF_JNI_MD_INCLUDE_DIR jni_md.h
  HINTS ${PACKDIFF_JNI_INCLUDE_DIR}/linux ${PACKDIFF_JNI_INCLUDE_DIR}
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT PACKDIFF_JNI_INCLUDE_DIR OR NOT PACKDIFF_JNI_MD_INCLUDE_DIR)
  message(FATAL_ERROR "jni.h not found: install a JDK or set JAVA_HOME")
endif()
