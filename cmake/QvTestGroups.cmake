# Run after a test program is built (cmake -P): lists its tests and writes the CTest file that
# registers them. PROGRAM, OUT, WORKDIR, COSTS (CTest cost data: name, runs, seconds) and GROUP
# come from qv_discover_tests. A test named in COSTS is registered alone under its own name; the
# other tests of a suite go in groups of at most GROUP, registered as "<suite>/quick<n>" with a
# filter naming each of them. A disabled test is registered as disabled, as GoogleTest names it.
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${result}\n${listing}")
endif()

set(costly "")
if(EXISTS "${COSTS}")
  file(STRINGS "${COSTS}" cost_lines)
  foreach(line IN LISTS cost_lines)
    if(line MATCHES "^---")
      break()
    endif()
    if(line MATCHES "^([^ ]+) ")
      list(APPEND costly "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

set(out "")
set(suite "")
set(group "")
set(group_number 0)
set(timeout 300)

macro(flush_group)
  list(LENGTH group n)
  if(n GREATER 0)
    math(EXPR group_number "${group_number} + 1")
    string(REPLACE ";" ":" filter "${group}")
    set(name "${suite_name}/quick${group_number}")
    string(APPEND out
           "add_test([=[${name}]=] \"${PROGRAM}\" [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" "
           "TIMEOUT ${timeout} COST ${n})\n")
  endif()
  set(group "")
endmacro()

# Comments (a parameter's printed value) go before the listing is cut into lines: they may hold
# any character, a list separator among them.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[^ ]")
    flush_group()
    set(group_number 0)
    string(STRIP "${line}" suite)
    string(REGEX REPLACE "\\.$" "" suite_name "${suite}")
    string(REGEX REPLACE "(^|/)DISABLED_" "\\1" suite_name "${suite_name}")
  elseif(line MATCHES "^ +[^ ]")
    string(STRIP "${line}" test)
    set(full "${suite}${test}")
    string(REGEX REPLACE "(^|/)DISABLED_" "\\1" shown_suite "${suite}")
    string(REGEX REPLACE "^DISABLED_" "" shown_test "${test}")
    set(shown "${shown_suite}${shown_test}")
    if(NOT full STREQUAL shown)
      string(APPEND out
             "add_test([=[${shown}]=] \"${PROGRAM}\" [==[--gtest_filter=${full}]==] --gtest_also_run_disabled_tests)\n"
             "set_tests_properties([=[${shown}]=] PROPERTIES DISABLED TRUE)\n")
    elseif(shown IN_LIST costly)
      string(APPEND out
             "add_test([=[${shown}]=] \"${PROGRAM}\" [==[--gtest_filter=${full}]==])\n"
             "set_tests_properties([=[${shown}]=] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" "
             "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT ${timeout})\n")
    else()
      list(APPEND group "${full}")
      list(LENGTH group n)
      if(n GREATER_EQUAL GROUP)
        flush_group()
      endif()
    endif()
  endif()
endforeach()
flush_group()
file(WRITE "${OUT}" "${out}")
