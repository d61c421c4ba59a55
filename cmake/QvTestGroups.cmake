# Run after a test program is built (cmake -P): lists its tests and writes the CTest file that
# registers them. PROGRAM, OUT, WORKDIR, COSTS (CTest cost data: name, runs, seconds), REAL_CLOCK
# (a list of test names), GROUP and ALONE come from qv_discover_tests. A test whose time in COSTS is ALONE seconds or more is
# registered alone under its own name; the other tests of a suite go in groups of at most GROUP
# tests and about GROUP_SECONDS seconds by those times (a test not in COSTS counts as half a
# second), registered as "<suite>/quick<n>" with a filter naming each of them and the group's
# time as its COST, so that ctest starts the longest first. A disabled test is registered as
# disabled, as GoogleTest names it.
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${result}\n${listing}")
endif()

set(GROUP_SECONDS 20)
# Times are kept in hundredths of a second: CMake's arithmetic is in integers.
math(EXPR alone_centi "${ALONE} * 100")
math(EXPR group_limit_centi "${GROUP_SECONDS} * 100")
set(costly "")
if(EXISTS "${COSTS}")
  file(STRINGS "${COSTS}" cost_lines)
  foreach(line IN LISTS cost_lines)
    if(line MATCHES "^---")
      break()
    endif()
    if(line MATCHES "^([^ ]+) [0-9]+ ([0-9]+)(\\.([0-9]*))?")
      set(name "${CMAKE_MATCH_1}")
      string(SUBSTRING "${CMAKE_MATCH_4}00" 0 2 hundredths)
      math(EXPR centi "${CMAKE_MATCH_2} * 100 + ${hundredths}")
      set("cost_of_${name}" ${centi})
      if(centi GREATER_EQUAL alone_centi)
        list(APPEND costly "${name}")
      endif()
    endif()
  endforeach()
endif()

# Tests that watch pictures and sound on the real clock hold two of ctest's slots (make test runs
# two tests a core, so a core's worth), so that at most one other test runs beside them on two
# cores; they always run alone.
set(real_clock "")
if(EXISTS "${REAL_CLOCK}")
  file(STRINGS "${REAL_CLOCK}" real_clock_lines)
  foreach(line IN LISTS real_clock_lines)
    if(line MATCHES "^([^ #]+)")
      list(APPEND real_clock "${CMAKE_MATCH_1}")
      list(APPEND costly "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

set(out "")
set(suite "")
set(group "")
set(group_centi 0)
set(group_number 0)
set(timeout 300)

macro(flush_group)
  list(LENGTH group n)
  if(n GREATER 0)
    math(EXPR group_number "${group_number} + 1")
    string(REPLACE ";" ":" filter "${group}")
    set(name "${suite_name}/quick${group_number}")
    math(EXPR whole "${group_centi} / 100")
    math(EXPR part "${group_centi} % 100")
    string(APPEND out
           "add_test([=[${name}]=] \"${PROGRAM}\" [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" "
           "TIMEOUT ${timeout} COST ${whole}.${part})\n")
  endif()
  set(group "")
  set(group_centi 0)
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
      set(slots "")
      if(shown IN_LIST real_clock)
        set(slots " PROCESSORS 2")
      endif()
      string(APPEND out
             "add_test([=[${shown}]=] \"${PROGRAM}\" [==[--gtest_filter=${full}]==])\n"
             "set_tests_properties([=[${shown}]=] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" "
             "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT ${timeout}${slots})\n")
    else()
      if(DEFINED "cost_of_${shown}")
        set(centi "${cost_of_${shown}}")
      else()
        set(centi 50)
      endif()
      if(group AND group_centi GREATER 0)
        math(EXPR after "${group_centi} + ${centi}")
        if(after GREATER group_limit_centi)
          flush_group()
        endif()
      endif()
      list(APPEND group "${full}")
      math(EXPR group_centi "${group_centi} + ${centi}")
      list(LENGTH group n)
      if(n GREATER_EQUAL GROUP)
        flush_group()
      endif()
    endif()
  endif()
endforeach()
flush_group()
file(WRITE "${OUT}" "${out}")
