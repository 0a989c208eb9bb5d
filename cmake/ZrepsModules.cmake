# Helpers shared by the build of modules, tests and fuzz targets.

# Modules carry their Windows names on every platform: ZREPSF32.DLL and so on.
function(zreps_name_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".DLL" OUTPUT_NAME ${target})
endfunction()

# A filter module from the objects of its parts: they are static libraries, and
# linking them would leave out the entries, which nothing inside the module
# calls. On Windows the module definition file gives the exports and their
# ordinals; elsewhere zreps_module_attach plays the loader's notifications.
#
#   zreps_filter_module(ZREPSF32 DEFINITIONS zrepsf32/ZREPSF32.def PARTS zreps_frame ...)
function(zreps_filter_module name)
  cmake_parse_arguments(MODULE "" "DEFINITIONS" "PARTS;LIBRARIES" ${ARGN})
  add_library(${name} SHARED)
  foreach(part IN LISTS MODULE_PARTS)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${part}>)
  endforeach()
  zreps_name_module(${name})
  target_link_libraries(${name} PRIVATE ZRBASE32 ${MODULE_LIBRARIES})
  if(WIN32)
    target_sources(${name} PRIVATE ${MODULE_DEFINITIONS})
    target_link_options(${name} PRIVATE -Wl,--kill-at)
  else()
    target_link_libraries(${name} PRIVATE zreps_module_attach zreps_winservices)
    # A library linked in statically (zlib) shows none of its symbols.
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,libz.a ${ZREPS_NO_UNDEFINED})
  endif()
endfunction()

# Headers are reached by paths that start with their folder ("frame/kernel.h"),
# but there is no include path that shows the whole tree. Each library gets a
# staging folder of its own in the build tree that holds links to its own
# sources alone, and that folder is its public include path: code sees the
# headers of the libraries it links, and an include of any other folder fails
# to compile.
#
# zreps_expose(target folder...) links whole source folders ("frame",
# "platform/kernel"); zreps_expose(target FILES file...) links single files
# ("frame/kernel.h"). PRIVATE keeps the path to the target itself.
function(zreps_expose target)
  cmake_parse_arguments(EXPOSE "PRIVATE" "" "FILES" ${ARGN})
  set(stage ${PROJECT_BINARY_DIR}/include/${target})
  foreach(item IN LISTS EXPOSE_UNPARSED_ARGUMENTS EXPOSE_FILES)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${item})
      message(FATAL_ERROR "zreps_expose(${target}): ${item} is not in the source tree")
    endif()
    get_filename_component(parent ${stage}/${item} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${item} ${stage}/${item} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  elseif(EXPOSE_PRIVATE OR type STREQUAL "EXECUTABLE")
    set(scope PRIVATE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${stage}>)
endfunction()

# Each module is made of its own folders and the shared frame alone: a folder
# of zrepsf32/ that names a library of zrepsx32/ (or the other way round) stops
# the configuration, so that neither module's code can include the other's.
function(zreps_keep_modules_apart lib folder)
  foreach(module zrepsf32 zrepsx32)
    if(folder MATCHES "^${module}/")
      foreach(used IN LISTS ARGN)
        if(used MATCHES "^zreps[fx]32_" AND NOT used MATCHES "^${module}_")
          message(FATAL_ERROR "${lib} (${folder}) uses ${used}: one module's folders may not use the other's")
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# The folder of the calling CMakeLists.txt, relative to the source root.
function(zreps_folder_name out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# Test programs find the modules they load in ZREPS_BIN_DIR, which is also
# their working directory, and files of the source tree below ZREPS_SOURCE_DIR
# (compact_writer's tests take Ghostscript's capture prolog from there); under
# a cross build they run in Wine with a prefix of the build's own. With
# ZRBASE32_MISUSE=abort a misuse of the kernel ends the program that makes it
# (platform/kernel/kernel_host.h).
function(zreps_test_environment out)
  set(env "ZREPS_BIN_DIR=${ZREPS_BIN_DIR}" "ZREPS_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "ZRBASE32_MISUSE=abort")
  if(CMAKE_CROSSCOMPILING)
    list(APPEND env "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

# One CTest entry for a program that is not a GoogleTest program.
function(zreps_add_test target)
  add_test(NAME ${target} COMMAND ${target} ${ARGN})
  zreps_test_environment(env)
  set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}" WORKING_DIRECTORY ${ZREPS_BIN_DIR})
endfunction()

# A GoogleTest program from the given sources, with one CTest entry per test
# case so that `ctest -j` spreads a long suite over the cores. Every case is
# checked for kernel blocks, handles and palettes left behind (host/testing's
# test main).
#
# A folder whose cases include long ones sets ZREPS_TEST_COST before it makes
# its tests: `ctest -j` then starts them first when it has no timings of an
# earlier run (a clean build), instead of one long case ending the run alone.
function(zreps_gtest target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE zreps_test_main)
  zreps_test_environment(env)
  set(cost "")
  if(DEFINED ZREPS_TEST_COST)
    set(cost COST ${ZREPS_TEST_COST})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Listing the cases of a Windows program at build time would need Wine in
    # the build; the program is one entry instead.
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}" WORKING_DIRECTORY ${ZREPS_BIN_DIR} ${cost})
  else()
    # The cases carry names of their own; a parameter's bytes would only blur
    # them. The discovery passes a property one value long, so the cases get
    # ZREPS_SOURCE_DIR alone: they run in ZREPS_BIN_DIR, their own folder,
    # which is where they look for modules when ZREPS_BIN_DIR is not set.
    gtest_discover_tests(${target} NO_PRETTY_VALUES WORKING_DIRECTORY ${ZREPS_BIN_DIR}
                         PROPERTIES ENVIRONMENT "ZREPS_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${cost} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# A folder of the module's own code, as a static library `lib` of every .cpp
# that is not a test or a fuzz target, whose headers are reached as
# "<folder>/<name>.h" by the libraries that link it:
#
#   zreps_module_folder(zrepsf32_writer DEPENDS zreps_frame)
#
# DEPENDS names the libraries the folder's code may use, and nothing else is
# visible to it. The folder's *_test.cpp files make one test program,
# `<lib>_tests`; each *_fuzz.cpp makes a libFuzzer program (fuzz builds) or a
# corpus replay program run as a test (other builds), over the inputs kept in
# fuzz_corpus/<name>/ beside it. Tests and fuzz targets link the folder's
# library, the test host and TEST_DEPENDS.
function(zreps_module_folder lib)
  cmake_parse_arguments(FOLDER "" "" "DEPENDS;TEST_DEPENDS" ${ARGN})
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
  zreps_folder_name(folder)
  zreps_keep_modules_apart(${lib} ${folder} ${FOLDER_DEPENDS} ${FOLDER_TEST_DEPENDS})
  if(code)
    add_library(${lib} STATIC ${code})
    target_link_libraries(${lib} PUBLIC ${FOLDER_DEPENDS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${FOLDER_DEPENDS})
  endif()
  zreps_expose(${lib} ${folder})

  set(test_links ${lib} ${FOLDER_TEST_DEPENDS} zreps_testhost)
  if(ZREPS_TESTS AND tests AND NOT ZREPS_FUZZ)
    zreps_gtest(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${test_links})
  endif()

  foreach(fuzzer IN LISTS fuzzers)
    get_filename_component(name ${fuzzer} NAME_WE)
    if(ZREPS_FUZZ)
      add_executable(${name} ${fuzzer})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name} PRIVATE ${test_links})
    elseif(ZREPS_TESTS)
      add_executable(${name}_replay ${fuzzer} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
      target_link_libraries(${name}_replay PRIVATE ${test_links})
      zreps_add_test(${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name})
    endif()
  endforeach()
endfunction()
