# qv_discover_tests(<target>)
# Registers a GoogleTest program's tests with CTest once it is built. Each test that took
# QV_TEST_ALONE seconds or more in testing/test_costs.txt (the two-core run's times) runs alone
# in its own process; the other tests of one suite run several to a process. A start of a test
# program under the sanitizers costs 0.3-1.1 s of CPU (the loader, the sanitizers' shadow memory
# and globals, the leak check at exit), more than most quick tests themselves, and each test in a
# process of its own paid it 1,800 times a run; with two tests a core the suite is bound by CPU,
# so every start saved is time saved.
set(QV_TEST_GROUP 20 CACHE STRING "Quick tests of one suite run in one process, at most")
set(QV_TEST_ALONE 5 CACHE STRING "Tests that took this many seconds or more run alone")
function(qv_discover_tests target)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_ctest.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${file}"
    COMMAND "${CMAKE_COMMAND}" -D "PROGRAM=$<TARGET_FILE:${target}>" -D "OUT=${file}"
            -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D "COSTS=${PROJECT_SOURCE_DIR}/testing/test_costs.txt"
            -D "REAL_CLOCK=${PROJECT_SOURCE_DIR}/testing/real_clock_tests.txt"
            -D "GROUP=${QV_TEST_GROUP}" -D "ALONE=${QV_TEST_ALONE}" -P "${PROJECT_SOURCE_DIR}/cmake/QvTestGroups.cmake"
    VERBATIM)
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include}"
       "if(EXISTS \"${file}\")\n  include(\"${file}\")\nelse()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
