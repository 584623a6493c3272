# Fails when the test program PROGRAM lists, under the gtest filter FILTER
# (the patterns of its `threads` label), a test that the reading of its
# sources (the files named in SOURCES, one a line) does not find: the build
# with QM_THREAD_TESTS_ONLY would leave that test's source out, and the test
# would never run under ThreadSanitizer.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/gtest_source_tests.cmake)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${FILTER}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}).")
endif()

file(STRINGS "${SOURCES}" paths)
# Plain names are looked up as they are; those of parameterised tests, whose
# "*" stands for the parameter, as patterns.
set(exact "")
set(regexes "")
foreach(path IN LISTS paths)
  qm_tests_of_source(names "${path}")
  foreach(name IN LISTS names)
    if(NOT name MATCHES "\\*")
      list(APPEND exact "${name}")
      continue()
    endif()
    string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" rx "${name}")
    string(REPLACE "*" "[^/]*" rx "${rx}")
    list(APPEND regexes "^${rx}$")
  endforeach()
endforeach()

string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(missing "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "[ ]+#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)$")
    math(EXPR count "${count} + 1")
    set(hit FALSE)
    if("${suite}.${CMAKE_MATCH_1}" IN_LIST exact)
      set(hit TRUE)
    else()
      qm_matches_any(hit "${suite}.${CMAKE_MATCH_1}" ${regexes})
    endif()
    if(NOT hit)
      list(APPEND missing "${suite}.${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()

if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "These tests carry the label threads, but reading the sources does not find them, so the "
    "ThreadSanitizer build would leave them out:\n  ${text}\nDefine each with TEST, TEST_F or TEST_P and its "
    "suite and name as plain words.")
endif()
message(STATUS "${count} tests labelled threads, each found in its source.")
