# The Windows build's own tests, and the cases of the shared program tests
# that the Windows program runs without keys.

# The host layer: Sleep and _getch, outside the virtual clock.
add_executable(windows_host_test windows_host_test.cpp
  ${PROJECT_SOURCE_DIR}/device/sleep_windows.cpp
  ${PROJECT_SOURCE_DIR}/updater/host_windows.cpp)
target_include_directories(windows_host_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(windows_host_test PRIVATE test_support GTest::gtest)
gtest_discover_tests(windows_host_test DISCOVERY_MODE PRE_TEST)

orvane_library_test(windows_link_test windows_link_test.cpp)

# orvane.dll loaded by name at run time, as the Python module loads it.
add_executable(windows_dll_test windows_dll_test.cpp)
target_include_directories(windows_dll_test PRIVATE ${PROJECT_SOURCE_DIR}/device)
target_link_libraries(windows_dll_test PRIVATE GTest::gtest_main)
target_compile_definitions(windows_dll_test PRIVATE
  ORVANE_DLL="$<TARGET_FILE:orvane_dll>")
add_dependencies(windows_dll_test orvane_dll)
gtest_discover_tests(windows_dll_test DISCOVERY_MODE PRE_TEST)

# update-inproc.exe and update.exe as processes, with keys typed on a
# console where the run needs them.
add_executable(windows_program_test windows_program_test.cpp)
target_link_libraries(windows_program_test PRIVATE test_support
  GTest::gtest_main)
target_compile_definitions(windows_program_test PRIVATE
  UPDATE_INPROC="$<TARGET_FILE:update-inproc>"
  UPDATE_EXE="$<TARGET_FILE:update>"
  ORVANE_EXE="$<TARGET_FILE:orvane>"
  ORVANE_INPROC="$<TARGET_FILE:orvane-inproc>")
add_dependencies(windows_program_test update-inproc update orvane
  orvane-inproc)
gtest_discover_tests(windows_program_test DISCOVERY_MODE PRE_TEST)

# Cases of the shared tests for the Windows build. Those left out check what
# only the Linux program does: the request rule (a short request fails), the
# pointer notation of glibc, file names that differ only in case, and
# answers read from standard input.
set(ORVANE_WINDOWS_CASES_link_test
  "-ExchangeTest.ShortRequestIsReported:LinkTest.PrintUsbErrorShowsTheOpenHandles")
set(ORVANE_WINDOWS_CASES_startup_test
  "StartupTest.OptionsSetTheLevelLastOneWins:StartupTest.AnyOtherArgumentPrintsUsageAtOnce:StartupTest.ScanFailures:StartupTest.LinkFailuresEndAfterKeyWait:StartupTest.VersionAndCardLinesAtVerboseLevel:StartupTest.AnyAnswerButLowerCaseUEndsAtOnce")
set(ORVANE_WINDOWS_CASES_library_sweep_test
  "-LibrarySweep.EveryOperationFailsOnAFaultAtEveryTransfer")
