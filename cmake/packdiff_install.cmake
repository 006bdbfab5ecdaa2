# Installation: the shared library, the header, a CMake package and a .pc file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS packdiff EXPORT packdiff-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/packdiff.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT packdiff-targets NAMESPACE packdiff::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/packdiff)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packdiff-config.cmake
  "include(\${CMAKE_CURRENT_LIST_DIR}/packdiff-targets.cmake)\n")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/packdiff-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/packdiff-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/packdiff-config-version.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/packdiff)

# packdiff.pc names its directories relative to where it is installed, so the
# tree works under whatever prefix `cmake --install --prefix` gives it: from
# lib/pkgconfig that is two levels up, from Debian's lib/<multiarch>/pkgconfig
# three.  Only an absolute library or include directory is written as it is.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PACKDIFF_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(PACKDIFF_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(PACKDIFF_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH _pc_up /prefix/${_pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" _pc_up "${_pc_up}")
  set(PACKDIFF_PC_PREFIX "\${pcfiledir}/${_pc_up}")
  set(PACKDIFF_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PACKDIFF_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# libbz2 through its own bzip2.pc where the system has one; Debian 12's
# libbz2-dev ships none, and pkg-config refuses a package whose Requires
# cannot be found, so there the library is named directly.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PACKDIFF_PC_BZIP2_MODULE QUIET bzip2)
endif()
if(PACKDIFF_PC_BZIP2_MODULE_FOUND)
  set(PACKDIFF_PC_BZIP2 "Requires.private: bzip2")
else()
  set(PACKDIFF_PC_BZIP2 "Libs.private: -lbz2")
endif()
configure_file(cmake/packdiff.pc.in ${CMAKE_CURRENT_BINARY_DIR}/packdiff.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packdiff.pc DESTINATION ${_pc_dir})
if(PACKDIFF_BUILD_CLI)
  install(TARGETS packdiff_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES cli/packdiff.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
