# Helpers shared by the build of modules, tests and fuzz targets.

# Modules carry their Windows names on every platform: ZREPSF32.DLL and so on.
function(zreps_name_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".DLL" OUTPUT_NAME ${target})
endfunction()

# One CTest entry per test program; under a cross build the program runs in Wine
# with a prefix of the build's own.
function(zreps_add_test target)
  add_test(NAME ${target} COMMAND ${target} ${ARGN})
  set(env "")
  if(CMAKE_CROSSCOMPILING)
    list(APPEND env "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
  endif()
  list(APPEND env "ZREPS_BIN_DIR=${ZREPS_BIN_DIR}" "ZREPS_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}" WORKING_DIRECTORY ${ZREPS_BIN_DIR})
endfunction()

# A GoogleTest program from the given sources.
function(zreps_gtest target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main)
  zreps_add_test(${target})
endfunction()

# A folder of the module's own code: every .cpp that is not a test or a fuzz
# target goes into the object library `lib`; the folder's *_test.cpp files make
# one test program, `<lib>_tests`; each *_fuzz.cpp makes a libFuzzer program
# (fuzz builds) or a corpus replay program run as a test (other builds), over
# the inputs kept in fuzz_corpus/<name>/ beside it.
function(zreps_module_folder lib)
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(code "")
  set(tests "")
  set(fuzzers "")
  foreach(source IN LISTS all_sources)
    if(source MATCHES "_test\\.cpp$")
      list(APPEND tests ${source})
    elseif(source MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${source})
    else()
      list(APPEND code ${source})
    endif()
  endforeach()
  add_library(${lib} OBJECT ${code})
  if(WIN32)
    target_compile_definitions(${lib} PRIVATE ZREPS_MODULE_CODE)
  endif()

  if(ZREPS_TESTS AND tests AND NOT ZREPS_FUZZ)
    zreps_gtest(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE zreps_core zreps_testhost)
  endif()

  foreach(fuzzer IN LISTS fuzzers)
    get_filename_component(name ${fuzzer} NAME_WE)
    if(ZREPS_FUZZ)
      add_executable(${name} ${fuzzer})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name} PRIVATE zreps_core zreps_testhost)
    elseif(ZREPS_TESTS)
      add_executable(${name}_replay ${fuzzer} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
      target_link_libraries(${name}_replay PRIVATE zreps_core zreps_testhost)
      zreps_add_test(${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name})
    endif()
  endforeach()
endfunction()
