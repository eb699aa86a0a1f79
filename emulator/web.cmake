# The board model as a WebAssembly module for the browser tests' stand-in
# of navigator.usb. Test-only: built beside the site, never into it.
set(ORVANE_STANDIN_DIR ${CMAKE_BINARY_DIR}/standin)

add_executable(board emulator/web_board.cpp emulator/board.cpp
  emulator/board_options.cpp emulator/capture.cpp emulator/replay.cpp
  emulator/replay_transfers.cpp emulator/link_timing.cpp
  device/capture_format.cpp)
target_include_directories(board PRIVATE emulator device
  ${LIBUSB_INCLUDE_DIRS})
target_compile_definitions(board PRIVATE
  ORVANE_VID=${ORVANE_VID} ORVANE_PID=${ORVANE_PID})
set_target_properties(board PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${ORVANE_STANDIN_DIR} SUFFIX ".mjs")
target_link_options(board PRIVATE
  -sMODULARIZE=1
  -sEXPORT_ES6=1
  -sEXPORT_NAME=createBoard
  -sENVIRONMENT=web
  -sDYNAMIC_EXECUTION=0
  -sALLOW_MEMORY_GROWTH=1
  -sINITIAL_MEMORY=33554432
  -sEXPORTED_FUNCTIONS=_malloc,_free
  -sEXPORTED_RUNTIME_METHODS=ccall)

add_custom_command(OUTPUT ${ORVANE_STANDIN_DIR}/standin.js
  COMMAND ${CMAKE_COMMAND} -E copy
    ${PROJECT_SOURCE_DIR}/emulator/web_standin.js
    ${ORVANE_STANDIN_DIR}/standin.js
  DEPENDS ${PROJECT_SOURCE_DIR}/emulator/web_standin.js)
add_custom_target(standin ALL DEPENDS ${ORVANE_STANDIN_DIR}/standin.js board)
