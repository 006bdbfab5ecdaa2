# The tests enter the build through this one file: without the tests/
# folder the project still configures and builds.
enable_testing()
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${PROJECT_BINARY_DIR}/tests)
