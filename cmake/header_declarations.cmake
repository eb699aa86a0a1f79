# The names a C header declares: orvane_header_declarations(HEADER ALL
# VARIABLES) sets ALL to every function and variable, VARIABLES to the
# variables among them. For the check of the shared library's exports and
# for the export list of the Windows DLL.
function(orvane_header_declarations header all_out variables_out)
  file(READ "${header}" text)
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
  set(variables "")
  foreach(statement IN LISTS text)
    string(STRIP "${statement}" statement)
    if(statement STREQUAL "")
      continue()
    endif()
    if(statement MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
      list(APPEND declared "${CMAKE_MATCH_1}")
    elseif(statement MATCHES "^extern[ \t].*[ \t*]([A-Za-z_][A-Za-z0-9_]*)$")
      list(APPEND declared "${CMAKE_MATCH_1}")
      list(APPEND variables "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "${header}: cannot read the declaration `${statement}`")
    endif()
  endforeach()
  list(LENGTH declared count)
  if(count LESS 10)
    message(FATAL_ERROR "${header}: only ${count} declarations found")
  endif()
  set(${all_out} "${declared}" PARENT_SCOPE)
  set(${variables_out} "${variables}" PARENT_SCOPE)
endfunction()
