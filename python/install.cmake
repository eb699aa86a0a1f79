# Run at install time (component `python`): the module as pip installs it,
# built by setuptools from a copy of the sources (pip builds in the tree it
# is given) and unpacked from the wheel. Needs ORVANE_PYTHON_SOURCE,
# ORVANE_PYTHON_WORK, ORVANE_PYTHON_VERSION and ORVANE_PYTHON_DIR.
file(REMOVE_RECURSE "${ORVANE_PYTHON_WORK}")
file(COPY "${ORVANE_PYTHON_SOURCE}/src" "${ORVANE_PYTHON_SOURCE}/pyproject.toml"
  DESTINATION "${ORVANE_PYTHON_WORK}/source"
  PATTERN __pycache__ EXCLUDE PATTERN *.egg-info EXCLUDE)
# Debian's Python, with its setuptools and wheel; no index is asked.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
    PYTHONDONTWRITEBYTECODE=1
    /usr/bin/python3 -m pip wheel -q --no-build-isolation --no-deps
    -w "${ORVANE_PYTHON_WORK}" "${ORVANE_PYTHON_WORK}/source"
  RESULT_VARIABLE result)
set(wheel "${ORVANE_PYTHON_WORK}/orvane-${ORVANE_PYTHON_VERSION}-py3-none-any.whl")
if(NOT result EQUAL 0 OR NOT EXISTS "${wheel}")
  message(FATAL_ERROR "building the Python module's wheel failed (needs "
    "python3-pip, python3-setuptools and python3-wheel)")
endif()
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ORVANE_PYTHON_DIR}")
message(STATUS "Installing: the Python module into ${target}")
file(ARCHIVE_EXTRACT INPUT "${wheel}" DESTINATION "${target}")
