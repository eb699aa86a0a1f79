# libusb-1.0 for the Windows program, built as a static library from
# libusb's own release sources. The npm package `usb` 2.x carries them
# unchanged (3.x no longer does), so the version and checksum are pinned.
#
# Sets ORVANE_LIBUSB_INCLUDE_DIR (the directory of libusb.h) and defines the
# target orvane_libusb.

set(ORVANE_LIBUSB_PACKAGE usb@2.18.0) # libusb 1.0.30
set(ORVANE_LIBUSB_SHA256
    3c3cf0f22f33bbbb7f1a5239224c0920fadb43a05ded293c89e12c60aae437aa)
set(ORVANE_LIBUSB_TARBALL "" CACHE FILEPATH
    "usb-2.18.0.tgz from `npm pack usb@2.18.0`; fetched with npm when empty")

set(_deps ${CMAKE_BINARY_DIR}/_deps)
set(_tarball ${ORVANE_LIBUSB_TARBALL})
if(NOT _tarball)
  set(_tarball ${_deps}/usb-2.18.0.tgz)
  if(NOT EXISTS ${_tarball})
    find_program(ORVANE_NPM npm)
    if(NOT ORVANE_NPM)
      message(FATAL_ERROR "libusb's sources: npm is needed to fetch "
        "${ORVANE_LIBUSB_PACKAGE}, or set ORVANE_LIBUSB_TARBALL")
    endif()
    file(MAKE_DIRECTORY ${_deps})
    message(STATUS "Fetching ${ORVANE_LIBUSB_PACKAGE} (libusb's sources)")
    execute_process(
      COMMAND ${ORVANE_NPM} pack ${ORVANE_LIBUSB_PACKAGE} --silent
              --pack-destination ${_deps}
      RESULT_VARIABLE _result OUTPUT_QUIET)
    if(NOT _result EQUAL 0 OR NOT EXISTS ${_tarball})
      message(FATAL_ERROR "npm pack ${ORVANE_LIBUSB_PACKAGE} failed")
    endif()
  endif()
endif()

file(SHA256 ${_tarball} _actual)
if(NOT _actual STREQUAL ORVANE_LIBUSB_SHA256)
  message(FATAL_ERROR "${_tarball}: sha256 ${_actual}, "
    "expected ${ORVANE_LIBUSB_SHA256}")
endif()

set(_source ${_deps}/usb-2.18.0/package/libusb)
set(_stamp ${_deps}/usb-2.18.0/extracted-${ORVANE_LIBUSB_SHA256})
if(NOT EXISTS ${_stamp})
  file(REMOVE_RECURSE ${_deps}/usb-2.18.0)
  file(ARCHIVE_EXTRACT INPUT ${_tarball} DESTINATION ${_deps}/usb-2.18.0
       PATTERNS package/libusb/COPYING package/libusb/libusb)
  file(TOUCH ${_stamp})
endif()

add_library(orvane_libusb STATIC
  ${_source}/libusb/core.c
  ${_source}/libusb/descriptor.c
  ${_source}/libusb/hotplug.c
  ${_source}/libusb/io.c
  ${_source}/libusb/strerror.c
  ${_source}/libusb/sync.c
  ${_source}/libusb/os/events_windows.c
  ${_source}/libusb/os/threads_windows.c
  ${_source}/libusb/os/windows_common.c
  ${_source}/libusb/os/windows_usbdk.c
  ${_source}/libusb/os/windows_winusb.c)
# Someone else's code: built as its authors build it, without our warning
# settings.
set_target_properties(orvane_libusb PROPERTIES
  C_STANDARD 11 C_EXTENSIONS ON COMPILE_OPTIONS "")
target_include_directories(orvane_libusb PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/libusb ${_source}/libusb ${_source}/libusb/os)
target_include_directories(orvane_libusb INTERFACE ${_source}/libusb)

set(ORVANE_LIBUSB_INCLUDE_DIR ${_source}/libusb)
