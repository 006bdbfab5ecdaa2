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
configure_file(cmake/packdiff.pc.in ${CMAKE_CURRENT_BINARY_DIR}/packdiff.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packdiff.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(PACKDIFF_BUILD_CLI)
  install(TARGETS packdiff_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES cli/packdiff.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
