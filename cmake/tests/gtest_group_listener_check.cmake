# cmake -DPROGRAM=<gtest_group_fixture> -P gtest_group_listener_check.cmake
#
# Runs the fixture program as CTest runs a suite's tests (QM_GTEST_GROUP
# set) and checks the exit status and output of each case.
cmake_minimum_required(VERSION 3.25)

set(failures "")
# Runs PROGRAM with the filter and the environment assignments that follow;
# `status` must match the regular expression `want_status`, and the output
# must match `want_output`.
function(check_case label filter want_status want_output)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARGN} "${PROGRAM}" "--gtest_filter=${filter}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  set(text "${out}${err}")
  if(NOT status MATCHES "^(${want_status})$")
    list(APPEND failures "${label}: exit status '${status}', expected '${want_status}'\n${text}")
  elseif(NOT text MATCHES "${want_output}")
    list(APPEND failures "${label}: the output does not match '${want_output}'\n${text}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(limit QM_TEST_TIMEOUT=2)
check_case("passing suite" "Passes.One" 0 "PASSED" QM_GTEST_GROUP=1 ${limit})
check_case("every test skipped" "Skips.One:Skips.Two" 77 "SKIPPED" QM_GTEST_GROUP=2 ${limit})
check_case("some skipped, some passed" "Skips.*:Passes.*" 0 "PASSED  \\] 1 test" QM_GTEST_GROUP=3 ${limit})
check_case("skipped and failed" "Skips.*:Fails.*" 1 "FAILED  \\] Fails.One" QM_GTEST_GROUP=3 ${limit})
check_case("hung test" "Passes.*:Hangs.*" "1|[^0-9].*"
  "ran 2 s in test Hangs.Forever without finishing" QM_GTEST_GROUP=2 ${limit})
check_case("environment of children" "Environment.*" 0 "PASSED" QM_GTEST_GROUP=1 ${limit})
# A filter that selects fewer tests than it names leaves some unrun.
check_case("a name the filter misses" "Passes.One:Passes.Missing" 1 "names 2 tests, but the program selected 1"
  QM_GTEST_GROUP=2 ${limit})
check_case("no count" "Passes.One" 1 "QM_GTEST_GROUP is not a number of tests" QM_GTEST_GROUP= ${limit})
# Run directly, the program behaves as GoogleTest's own.
check_case("skipped outside CTest" "Skips.*" 0 "SKIPPED")

if(failures)
  list(JOIN failures "\n\n" text)
  message(FATAL_ERROR "${text}")
endif()
