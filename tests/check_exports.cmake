# Fails unless LIBRARY exports exactly the intended dynamic symbols (besides
# the toolchain's own, which are not defined in the text section).
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
  # "address type name": code and data symbols that we define.
  if(line MATCHES "^[0-9a-fA-F]+ [TtDdBbRrVvWw] (.+)$")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
list(FILTER exported EXCLUDE REGEX "^(_init|_fini|_edata|_end|__bss_start)$")
list(SORT exported)
set(intended Java_com_dranek_net_PackJNI_bsdiff Java_com_dranek_net_PackJNI_pack
  Java_com_dranek_net_PackStreamJNI_pack bsdiff bspatch bspatch_stream)
if(NOT exported STREQUAL intended)
  message(FATAL_ERROR "exported: ${exported}\nintended: ${intended}")
endif()
message(STATUS "exports: ${exported}")
