# Warning flags for the project's own targets: packdiff_warnings(target).
function(packdiff_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wvla
    $<$<COMPILE_LANGUAGE:CXX>:-Wconversion -Wsign-conversion>)
  if(PACKDIFF_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Flags for code that ends up in the library: no exceptions, no RTTI, the
# exported symbols marked by PACKDIFF_API only.
function(packdiff_library_flags target)
  packdiff_warnings(${target})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_compile_definitions(${target} PRIVATE PACKDIFF_BUILDING_LIBRARY)
endfunction()
