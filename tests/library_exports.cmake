# The shared library exports exactly the functions and variables that the
# public header declares: nothing internal leaks, nothing declared is missing.
#   cmake -DLIBRARY=liborvane.so -DHEADER=orvane.h -DNM=nm -P library_exports.cmake

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/header_declarations.cmake)
orvane_header_declarations("${HEADER}" declared variables)
list(LENGTH declared count)

execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(exported "")
foreach(line IN LISTS symbols)
  if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
    set(name "${CMAKE_MATCH_1}")
    # A sanitizer build adds its own markers beside instrumented globals.
    if(NOT name MATCHES "^__(odr_asan|asan|ubsan|sancov)")
      list(APPEND exported "${name}")
    endif()
  endif()
endforeach()

set(leaked ${exported})
list(REMOVE_ITEM leaked ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
if(leaked OR missing)
  list(JOIN leaked " " leaked)
  list(JOIN missing " " missing)
  message(FATAL_ERROR "exported but not in the header: ${leaked}\n"
    "declared but not exported: ${missing}")
endif()
message(STATUS "${count} symbols, all declared in the header")
