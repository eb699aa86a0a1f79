# The link alone, for the tests that drive it transfer by transfer.
set(ORVANE_PROBE_DIR ${CMAKE_BINARY_DIR}/probe)
add_executable(link_probe tests/web/link_probe.cpp)
target_link_libraries(link_probe PRIVATE orvane_device)
target_compile_definitions(link_probe PRIVATE
  ORVANE_VID=${ORVANE_VID} ORVANE_PID=${ORVANE_PID})
set_target_properties(link_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${ORVANE_PROBE_DIR})
target_link_options(link_probe PRIVATE
  -sASYNCIFY
  -sMODULARIZE=1
  -sEXPORT_NAME=createProbe
  -sENVIRONMENT=web
  -sEXPORTED_RUNTIME_METHODS=ccall)
add_custom_command(OUTPUT ${ORVANE_PROBE_DIR}/index.html
  COMMAND ${CMAKE_COMMAND} -E copy
    ${PROJECT_SOURCE_DIR}/tests/web/probe.html ${ORVANE_PROBE_DIR}/index.html
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/web/probe.html)
add_custom_target(probe ALL DEPENDS ${ORVANE_PROBE_DIR}/index.html link_probe)
