# Fails unless every LOAD segment of LIBRARY is aligned to at least 16 KB,
# so that kernels with 16 KB pages (64-bit Android) can map it.
execute_process(COMMAND ${READELF} -lW ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -lW failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(loads 0)
foreach(line IN LISTS lines)
  # Type Offset VirtAddr PhysAddr FileSiz MemSiz Flags Align (Flags may hold
  # spaces, Align is the last field).
  if(line MATCHES "^ *LOAD .* (0x[0-9a-fA-F]+)$")
    math(EXPR align "${CMAKE_MATCH_1}")
    math(EXPR loads "${loads} + 1")
    if(align LESS 16384)
      message(FATAL_ERROR "LOAD segment aligned to ${CMAKE_MATCH_1}, below 0x4000:\n${line}")
    endif()
  endif()
endforeach()
if(loads EQUAL 0)
  message(FATAL_ERROR "no LOAD segment in the program headers of ${LIBRARY}:\n${listing}")
endif()
message(STATUS "${loads} LOAD segments, each aligned to at least 0x4000")
