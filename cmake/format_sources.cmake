# Runs clang-format over the C++ sources git tracks (files deleted from the
# working tree but not yet from the index are skipped).
#   cmake -DCLANG_FORMAT=<program> -DMODE=fix|check -P format_sources.cmake
# `fix` rewrites the files in place; `check` changes nothing and fails, naming
# each place, when a file differs from its formatted form.
execute_process(
  COMMAND git ls-files -- "*.cpp" "*.hpp"
  OUTPUT_VARIABLE listed
  RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "format: git ls-files failed")
endif()
string(REPLACE "\n" ";" listed "${listed}")
set(files)
foreach(file IN LISTS listed)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    list(APPEND files "${file}")
  endif()
endforeach()
if(NOT files)
  return()
endif()
if(MODE STREQUAL "check")
  set(flags --dry-run --Werror)
else()
  set(flags -i)
endif()
# One clang-format a core, each on its share of the files, all at once:
# execute_process starts the commands it is given together (as a pipeline,
# though none of them reads its input or writes its output).
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
list(LENGTH files count)
if(cores GREATER count)
  set(cores ${count})
endif()
set(commands)
foreach(share RANGE 1 ${cores})
  set(part)
  foreach(index RANGE ${share} ${count} ${cores})
    math(EXPR at "${index} - 1")
    list(GET files ${at} file)
    list(APPEND part "${file}")
  endforeach()
  list(APPEND commands COMMAND "${CLANG_FORMAT}" ${flags} ${part})
endforeach()
execute_process(${commands} RESULTS_VARIABLE statuses)
foreach(status IN LISTS statuses)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "format: the files above are not formatted; run the `format` target")
  endif()
endforeach()
