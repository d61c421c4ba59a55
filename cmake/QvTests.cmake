# qv_discover_tests(<target>)
# Registers a GoogleTest program's tests with CTest once it is built. Each test that took 2 s or
# more in testing/test_costs.txt (the two-core run's times) runs alone in its own process, as
# before; the quick tests of one suite run a few to a process. A start of a test program under
# the sanitizers costs 0.3-1.1 s of CPU (the loader, the sanitizers' shadow memory and globals,
# the leak check at exit), more than most quick tests themselves, and each test in a process of
# its own paid it 1,800 times a run.
set(QV_TEST_GROUP 10 CACHE STRING "Quick tests of one suite run in one process, at most")
function(qv_discover_tests target)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_ctest.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${file}"
    COMMAND "${CMAKE_COMMAND}" -D "PROGRAM=$<TARGET_FILE:${target}>" -D "OUT=${file}"
            -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D "COSTS=${PROJECT_SOURCE_DIR}/testing/test_costs.txt"
            -D "GROUP=${QV_TEST_GROUP}" -P "${PROJECT_SOURCE_DIR}/cmake/QvTestGroups.cmake"
    VERBATIM)
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include}"
       "if(EXISTS \"${file}\")\n  include(\"${file}\")\nelse()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
