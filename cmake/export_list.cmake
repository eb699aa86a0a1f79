# Writes the export list of the shared library, exactly what the public
# header declares: a .def file for orvane.dll (variables marked as data) or
# a version script for liborvane.so, which also keeps back what the C++
# run-time's templates would otherwise export from an unoptimised build.
#   cmake -DHEADER=orvane.h -DFORMAT=def|map -DOUT=FILE -P export_list.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/header_declarations.cmake)
orvane_header_declarations("${HEADER}" declared variables)
if(FORMAT STREQUAL "def")
  set(text "LIBRARY orvane.dll\nEXPORTS\n")
  foreach(name IN LISTS declared)
    if(name IN_LIST variables)
      string(APPEND text "  ${name} DATA\n")
    else()
      string(APPEND text "  ${name}\n")
    endif()
  endforeach()
elseif(FORMAT STREQUAL "map")
  # No version node: the symbols stay unversioned, as programs built
  # against earlier releases bind them.
  set(text "{\n  global:\n")
  foreach(name IN LISTS declared)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
else()
  message(FATAL_ERROR "FORMAT is def or map, not '${FORMAT}'")
endif()
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
