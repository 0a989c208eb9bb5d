# Checks the run paths of every ELF file below the given folders, as the
# dynamic loader reads them:
#   - every entry of DT_RUNPATH and DT_RPATH starts with $ORIGIN: an empty
#     entry (a trailing or doubled colon) or a relative one is looked up from
#     the working directory, so that a libc.so.6 or libz.so.1 in the folder
#     the user runs from would be loaded; an absolute one names a folder of
#     the machine that built it;
#   - every library a file needs that is one of the checked files (the kernel
#     library, libzreps) is found through the file's own run path.
#
#   cmake -DREADELF=readelf -DFOLDERS="dir;dir" -P runpath_check.cmake
#   cmake -DREADELF=readelf -DBUILD=build/native -DPREFIX=scratch/prefix -P runpath_check.cmake
# The second form installs BUILD into a fresh PREFIX first and checks that.
cmake_minimum_required(VERSION 3.25)

if(DEFINED BUILD)
  file(REMOVE_RECURSE ${PREFIX})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                  RESULT_VARIABLE failed OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "cmake --install ${BUILD} --prefix ${PREFIX} failed: ${failed}")
  endif()
  set(FOLDERS ${PREFIX})
endif()

set(elf_files "")
set(names "")
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE found LIST_DIRECTORIES false ${folder}/*)
  foreach(path IN LISTS found)
    get_filename_component(name ${path} NAME)
    if(IS_SYMLINK ${path})
      # libzreps.so.1 and the like: a name a library is needed by.
      list(APPEND names ${name})
      continue()
    endif()
    file(READ ${path} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files ${path})
      list(APPEND names ${name})
    endif()
  endforeach()
endforeach()
list(LENGTH elf_files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no ELF files below ${FOLDERS}")
endif()

set(faults "")
foreach(path IN LISTS elf_files)
  execute_process(COMMAND ${READELF} -d -W ${path} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    list(APPEND faults "${path}: readelf -d failed")
    continue()
  endif()
  get_filename_component(origin ${path} DIRECTORY)
  set(search "")
  string(REGEX MATCHALL "Library (runpath|rpath): \\[[^]\n]*\\]" paths "${dynamic}")
  foreach(line IN LISTS paths)
    string(REGEX REPLACE "^Library (runpath|rpath): \\[(.*)\\]$" "\\2" value "${line}")
    # Split by hand: a CMake list would drop the empty entries looked for here.
    set(rest "${value}")
    while(TRUE)
      string(FIND "${rest}" ":" colon)
      if(colon EQUAL -1)
        set(entry "${rest}")
      else()
        string(SUBSTRING "${rest}" 0 ${colon} entry)
        math(EXPR after "${colon} + 1")
        string(SUBSTRING "${rest}" ${after} -1 rest)
      endif()
      if(entry STREQUAL "")
        list(APPEND faults "${path}: run path [${value}] has an empty entry (the working directory)")
      elseif(NOT entry MATCHES "^(\\$ORIGIN|\\$\\{ORIGIN\\})(/|$)")
        list(APPEND faults "${path}: run path [${value}] has the entry '${entry}', not below $ORIGIN")
      else()
        string(REGEX REPLACE "^(\\$ORIGIN|\\$\\{ORIGIN\\})" "${origin}" folder "${entry}")
        list(APPEND search ${folder})
      endif()
      if(colon EQUAL -1)
        break()
      endif()
    endwhile()
  endforeach()
  string(REGEX MATCHALL "Shared library: \\[[^]\n]*\\]" needed "${dynamic}")
  foreach(line IN LISTS needed)
    string(REGEX REPLACE "^Shared library: \\[(.*)\\]$" "\\1" library "${line}")
    if(NOT library IN_LIST names)
      continue()  # the system's: found through the loader's cache
    endif()
    set(resolved FALSE)
    foreach(folder IN LISTS search)
      if(EXISTS ${folder}/${library})
        set(resolved TRUE)
        break()
      endif()
    endforeach()
    if(NOT resolved)
      list(APPEND faults "${path}: needs ${library}, which its run path (${search}) does not lead to")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "run paths of ${count} ELF files below ${FOLDERS}:\n  ${text}")
endif()
message(STATUS "run paths of ${count} ELF files below ${FOLDERS}: every entry below $ORIGIN, every library of ours found")
