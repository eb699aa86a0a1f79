# Writes a manual page with the project's version in its title line,
# compressed as distributions install them.
#   cmake -DIN=update.1 -DOUT=update.1.gz -DVERSION=0.1.0 -P man_page.cmake
file(READ "${IN}" page)
# .TH TITLE SECTION DATE "PROGRAM VERSION" ...: the fourth field.
string(REGEX REPLACE
  "^(\\.TH +[^ ]+ +[^ ]+ +(\"[^\"]*\"|[^ \"]+) +\"[A-Za-z-]+) [^\"]*\""
  "\\1 ${VERSION}\"" page "${page}")
string(REGEX MATCH "^\\.TH [^\n]* ${VERSION}\"" title "${page}")
if(NOT title)
  message(FATAL_ERROR "${IN}: no .TH line with a program and version")
endif()
get_filename_component(name "${OUT}" NAME_WLE)
set(plain "${OUT}.tmp/${name}")
file(WRITE "${plain}" "${page}")
find_program(GZIP gzip REQUIRED)
# -n: no name or time stamp, so that the same page gives the same bytes.
execute_process(COMMAND "${GZIP}" -9 -n -c "${plain}" OUTPUT_FILE "${OUT}"
  RESULT_VARIABLE result)
file(REMOVE_RECURSE "${OUT}.tmp")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
