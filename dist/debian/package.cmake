# `cpack -G DEB` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr:
# orvane (programs, udev rule, shared library), liborvane-dev (header,
# pkg-config file, CMake package, static archive) and python3-orvane (the
# Python module).

set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Orvane tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs dev python)

set(ORVANE_PACKAGE_MAINTAINER "Orvane tools developers <orvane-tools@example.org>"
  CACHE STRING "The Maintainer field of the packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "tools for the Orvane FPGA board
update writes a new FPGA core and menu ROM into the board's flash; orvane
shows what the board holds, backs up, writes, verifies and restores any
core slot, starts cores and moves data in and out of the device memory.
.
The package also holds the board's udev rule, which lets the user at the
seat and the group plugdev open the board, the device library that both
programs use, and a Wireshark dissector for the board's reports in USB
captures such as orvane --record makes.")
# The dissector is of use only with one of them.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS "tshark | wireshark")
# Dependencies from the binaries; the programs' own library is in the package.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm
  ${CMAKE_CURRENT_LIST_DIR}/triggers)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "device library for the Orvane FPGA board - development files
The library opens the Orvane FPGA board over USB and drives its command
set: flash reading, writing and verifying, core slot images, device
memory, starting cores.
.
This package holds the header orvane.h, the pkg-config file, the CMake
package (find_package(Orvane)) and the static archive.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "orvane (= ${PROJECT_VERSION}), libusb-1.0-0-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-orvane)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for the Orvane FPGA board
The module orvane drives the Orvane FPGA board from Python through the
board's device library: writing cores into slots, starting them, reading
and writing device memory, backing up, verifying and restoring the flash.
.
It also holds a pytest plugin (pytest -p orvane.pytest_plugin) whose board
fixture opens the attached board for hardware-in-the-loop tests of cores,
one board for each worker with pytest-xdist, and a labgrid driver
(orvane.labgrid) for boards in a lab, attached here or to an exporter.")
# The module loads the library of the orvane package, and only that one.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "orvane (= ${PROJECT_VERSION}), python3 (>= 3.9)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest-xdist, python3-labgrid")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/python3-orvane/postinst
  ${CMAKE_CURRENT_LIST_DIR}/python3-orvane/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each package's copyright and changelog.
string(TIMESTAMP ORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_packages orvane liborvane-dev python3-orvane)
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL _packages)
  set(ORVANE_PACKAGE ${package})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in
    ${CMAKE_CURRENT_BINARY_DIR}/${package}/changelog @ONLY)
  execute_process(COMMAND gzip -9 -n -f
    ${CMAKE_CURRENT_BINARY_DIR}/${package}/changelog)
  # The module's files come only with the module (see python/).
  set(_only_when_asked "")
  if(component STREQUAL "python")
    set(_only_when_asked EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
    ${CMAKE_CURRENT_BINARY_DIR}/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component} ${_only_when_asked})
endforeach()

include(CPack)
