# qv_module(<name> [DEPS libs...] [TEST_DEPS libs...] [EXCLUDE folders...])
# Builds <dir>/src/**.cpp, except what lies in the EXCLUDE folders of src (built as libraries of
# their own), into a static library <name>, <dir>/tests/*.cpp into the test
# program <name>_tests, each <dir>/bench/*.cpp into a benchmark program and, with QV_FUZZ, each
# <dir>/fuzz/*.cpp into a libFuzzer program (a <file>.dict beside it is copied as its dictionary).

# Test programs precompile GoogleTest and the standard headers most tests include: parsing them
# took about half of a test file's compile time. One precompiled header per program (its flags
# and definitions are the program's own). Off with -DQV_PCH=OFF, and only with GCC, whose
# precompiled headers ccache caches (with the sloppiness set in the top-level CMakeLists.txt).
set(QV_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdio> <cstdlib>
    <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <random> <set>
    <sstream> <string> <thread> <vector> <fcntl.h> <poll.h> <signal.h> <unistd.h>
    <arpa/inet.h> <netinet/in.h> <sys/socket.h> <sys/stat.h> <sys/wait.h>)
function(qv_test_pch target)
  if(QV_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${target} PRIVATE ${QV_TEST_PCH_HEADERS})
  endif()
endfunction()

function(qv_module name)
  cmake_parse_arguments(QM "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  foreach(folder ${QM_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${QM_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${QM_DEPS} Threads::Threads)
  endif()

  if(QV_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} qv_testing ${QM_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      qv_test_pch(${name}_tests)
      # NO_PRETTY_VALUES: CTest names keep GoogleTest's names; a parameter printed as raw bytes
      # (addresses, padding) would otherwise make a test's name change from one listing to the next.
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
    endif()
  endif()

  if(benchmark_FOUND)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    foreach(b ${benches})
      get_filename_component(bn ${b} NAME_WE)
      add_executable(${name}_${bn} EXCLUDE_FROM_ALL ${b})
      target_link_libraries(${name}_${bn} PRIVATE ${name} benchmark::benchmark)
      set_target_properties(${name}_${bn} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_BENCH_DIR})
      add_dependencies(benchmarks ${name}_${bn})
    endforeach()
  endif()

  if(QV_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(fn ${f} NAME_WE)
      add_executable(${name}_${fn} EXCLUDE_FROM_ALL ${f})
      target_link_libraries(${name}_${fn} PRIVATE ${name})
      target_link_options(${name}_${fn} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${name}_${fn} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_FUZZ_DIR})
      add_dependencies(fuzzers ${name}_${fn})
      get_filename_component(fdir ${f} DIRECTORY)
      if(EXISTS ${fdir}/${fn}.dict)
        configure_file(${fdir}/${fn}.dict ${QV_FUZZ_DIR}/${name}_${fn}.dict COPYONLY)
      endif()
    endforeach()
  endif()
endfunction()
