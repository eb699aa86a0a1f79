# The shared library exports exactly the functions and variables that the
# public header declares: nothing internal leaks, nothing declared is missing.
#   cmake -DLIBRARY=liborvane.so -DHEADER=orvane.h -DNM=nm -P library_exports.cmake

file(READ "${HEADER}" text)
# Comments, preprocessor lines, type definitions and the extern "C" braces
# declare no symbols.
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
string(REGEX REPLACE "//[^\n]*" "" text "${text}")
string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\n" text "${text}")
string(REGEX REPLACE "typedef[ \t\n]+struct[^{;]*{[^}]*}[^;]*;" "" text
       "${text}")
string(REGEX REPLACE "typedef[^;]*;" "" text "${text}")
string(REGEX REPLACE "extern[ \t]+\"C\"[ \t\n]*{" "" text "${text}")
string(REPLACE "}" "" text "${text}")
string(REPLACE "\n" " " text "${text}")
# CMake lists split on ';', which is also where C declarations end.
set(declared "")
foreach(statement IN LISTS text)
  string(STRIP "${statement}" statement)
  if(statement STREQUAL "")
    continue()
  endif()
  if(statement MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
    list(APPEND declared "${CMAKE_MATCH_1}")
  elseif(statement MATCHES "^extern[ \t].*[ \t*]([A-Za-z_][A-Za-z0-9_]*)$")
    list(APPEND declared "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "${HEADER}: cannot read the declaration `${statement}`")
  endif()
endforeach()
list(LENGTH declared count)
if(count LESS 10)
  message(FATAL_ERROR "${HEADER}: only ${count} declarations found")
endif()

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
