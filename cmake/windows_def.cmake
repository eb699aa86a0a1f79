# Writes the export list of orvane.dll: exactly what the public header
# declares, variables marked as data.
#   cmake -DHEADER=orvane.h -DOUT=orvane.def -P windows_def.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/header_declarations.cmake)
orvane_header_declarations("${HEADER}" declared variables)
set(text "LIBRARY orvane.dll\nEXPORTS\n")
foreach(name IN LISTS declared)
  if(name IN_LIST variables)
    string(APPEND text "  ${name} DATA\n")
  else()
    string(APPEND text "  ${name}\n")
  endif()
endforeach()
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
