# cmake -DPROGRAM=<test program> -DWORKING_DIR=<dir> -DFILTER=<gtest filter> -DPREFIX=<name prefix>
#       -DTEST_LIST=<variable> -DPROPERTIES=<name;value;…> -DWAITING_SUITES=<suite;…>
#       -DDISCOVERY_TIMEOUT=<seconds>
#       -DCTEST_FILE=<file> -P gtest_groups_add.cmake
#
# Writes CTEST_FILE, which CTest reads: one test for each suite of the tests
# that PROGRAM lists under FILTER (see gtest_groups.cmake).
cmake_minimum_required(VERSION 3.25)

# Reads the listing of `--gtest_list_tests` into `suites_var` (the suites in
# their order) and, for each suite S, `tests_var_S` (its tests' names).
function(qm_read_listing listing suites_var tests_var)
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    # A typed or value-parameterised test's line ends in a comment naming
    # its parameter.
    string(REGEX REPLACE "[ ]+#.*$" "" line "${line}")
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(tests_${suite} "")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      list(APPEND tests_${suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${suites_var} "${suites}" PARENT_SCOPE)
  foreach(suite IN LISTS suites)
    set(${tests_var}_${suite} "${tests_${suite}}" PARENT_SCOPE)
  endforeach()
endfunction()

function(qm_list_tests out filter)
  set(filter_arg "")
  if(NOT filter STREQUAL "")
    set(filter_arg "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests ${filter_arg}
    WORKING_DIRECTORY "${WORKING_DIR}"
    TIMEOUT ${DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests ${filter_arg} failed (${status}):\n${listing}${errors}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# A CMake bracket argument for `text`.
function(qm_bracket out text)
  set(equals "=")
  while(text MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${text}]${equals}]" PARENT_SCOPE)
endfunction()

qm_list_tests(listing "${FILTER}")
qm_read_listing("${listing}" suites tests)
set(whole_suites "")
if(NOT FILTER STREQUAL "")
  qm_list_tests(whole_listing "")
  qm_read_listing("${whole_listing}" whole_suites whole_tests)
endif()

set(script "")
set(names "")
foreach(suite IN LISTS suites)
  set(suite_tests ${tests_${suite}})
  list(LENGTH suite_tests count)
  if(count EQUAL 0)
    continue()
  endif()
  set(name "${PREFIX}${suite}")
  if(suite IN_LIST whole_suites)
    list(LENGTH whole_tests_${suite} whole_count)
    if(whole_count GREATER count)
      list(GET suite_tests 0 first)
      math(EXPR more "${count} - 1")
      set(name "${PREFIX}${suite}.${first}+${more}")
    endif()
  endif()
  list(TRANSFORM suite_tests PREPEND "${suite}.")
  string(JOIN ":" filter ${suite_tests})
  # The listener holds each test to the per-test limit; CTest's own limit
  # is a backstop, each test's share at the longest limit scripts/test sets.
  math(EXPR timeout "${count} * 600 + 600")
  # A run without the times of an earlier one (a cold CI run) starts the
  # suites of most tests first, so that no long one starts last.
  qm_bracket(name_arg "${name}")
  qm_bracket(filter_arg "--gtest_filter=${filter}")
  qm_bracket(dir_arg "${WORKING_DIR}")
  string(APPEND script "add_test(${name_arg} \"${PROGRAM}\" ${filter_arg})\n")
  set(props "")
  foreach(value IN LISTS PROPERTIES)
    qm_bracket(value_arg "${value}")
    string(APPEND props " ${value_arg}")
  endforeach()
  string(APPEND script "set_tests_properties(${name_arg} PROPERTIES WORKING_DIRECTORY ${dir_arg}"
                       " TIMEOUT ${timeout} COST ${count} SKIP_RETURN_CODE 77 ENVIRONMENT QM_GTEST_GROUP=${count}${props})\n")
  # Each takes one of the processor slots of test_labels.cmake, but a waiting
  # suite. CTest adds a resource group at each setting, to every test of the
  # name: a suite name that more than one program has (the child helpers'
  # suites, which skip when CTest runs them) takes its slot once, in the
  # first of them.
  if(NOT suite IN_LIST WAITING_SUITES)
    qm_bracket(slotted_arg "qm_slotted_${name}")
    string(APPEND script "get_property(slotted GLOBAL PROPERTY ${slotted_arg})\n"
                         "if(NOT slotted)\n"
                         "  set_tests_properties(${name_arg} PROPERTIES RESOURCE_GROUPS cpu:1)\n"
                         "  set_property(GLOBAL PROPERTY ${slotted_arg} 1)\n"
                         "endif()\n")
  endif()
  list(APPEND names "${name}")
endforeach()

qm_bracket(names_arg "${names}")
string(APPEND script "set(${TEST_LIST} ${names_arg})\n")
file(WRITE "${CTEST_FILE}" "${script}")
