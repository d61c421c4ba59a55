# Unity builds: a test program's files are compiled a few at a time as one translation unit, so
# the headers they share (GoogleTest, the standard library, the module's own) are parsed and their
# inline code generated once a batch instead of once a file (16 of the base library's test files
# took 126 s of compile time alone and 56 s in two batches). Names at file scope (anonymous
# namespaces, statics, macros) must therefore differ between the files of one program;
# -DQV_UNITY_BUILD=OFF compiles every file alone, as a one-file edit wants.
option(QV_UNITY_BUILD "Compile the test programs in unity batches" ON)
set(QV_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
function(qv_unity target)
  if(QV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
endfunction()

# qv_module(<name> [DEPS libs...] [TEST_DEPS libs...] [EXCLUDE folders...])
# Builds <dir>/src/**.cpp, except what lies in the EXCLUDE folders of src (built as libraries of
# their own), into a static library <name>, <dir>/tests/*.cpp into the test
# program <name>_tests, each <dir>/bench/*.cpp into a benchmark program and, with QV_FUZZ, each
# <dir>/fuzz/*.cpp into a libFuzzer program (a <file>.dict beside it is copied as its dictionary,
# a folder <file>.seeds beside it as its seed inputs).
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
      qv_unity(${name}_tests)
      target_link_libraries(${name}_tests PRIVATE ${name} qv_testing ${QM_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      qv_discover_tests(${name}_tests)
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
      if(IS_DIRECTORY ${fdir}/${fn}.seeds)
        file(GLOB seeds CONFIGURE_DEPENDS ${fdir}/${fn}.seeds/*)
        file(MAKE_DIRECTORY ${QV_FUZZ_DIR}/${name}_${fn}.seeds)
        foreach(seed ${seeds})
          get_filename_component(seed_name ${seed} NAME)
          configure_file(${seed} ${QV_FUZZ_DIR}/${name}_${fn}.seeds/${seed_name} COPYONLY)
        endforeach()
      endif()
    endforeach()
  endif()
endfunction()
