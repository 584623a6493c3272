# GoogleTest programs under CTest, one CTest test a suite instead of one a
# test: a sanitized test program spends a good part of a second starting
# before it runs anything, and thousands of one-test processes spent most of
# the test run that way.
#
# When the program is built, it lists its tests under the filter, and each
# suite's listed tests become one CTest test named `<prefix><Suite>` that runs
# exactly those tests (`--gtest_filter=Suite.A:Suite.B:…`). A suite that the
# filter splits (some of its tests in another call's list) is named
# `<prefix><Suite>.<first test>+<more>`, so that the parts stay apart. A failed
# test fails its suite's CTest test, and the output that
# `--output-on-failure` shows names it in GoogleTest's `[  FAILED  ]` lines.
#
# Each suite's process is supervised by gtest_group_listener.cpp, compiled
# into the program: every test gets the whole per-test time limit (the
# QM_TEST_TIMEOUT environment variable, seconds, 300 unless set), and the one
# that overruns it is named and ends the run; a suite whose every test skips
# reports "Skipped" to CTest, as one skipped test did. The CTest test's own
# limit is that time for each of its tests.
#
# The listener registers itself from a static initialiser: an object library,
# so that its object is linked into each program whole, and the programs'
# own sources and their unity batches stay as they are.
add_library(qm_gtest_group_listener OBJECT ${CMAKE_CURRENT_LIST_DIR}/gtest_group_listener.cpp)
target_link_libraries(qm_gtest_group_listener PRIVATE GTest::gtest qm_warnings)

# The listener's own check: a program of suites that pass, skip, fail and
# hang, run as CTest runs a suite.
add_executable(qm_gtest_group_fixture ${CMAKE_CURRENT_LIST_DIR}/tests/gtest_group_fixture.cpp)
target_link_libraries(qm_gtest_group_fixture PRIVATE qm_gtest_group_listener GTest::gtest_main qm_warnings)
add_test(NAME gtest_groups.listener
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:qm_gtest_group_fixture>
          -P ${CMAKE_CURRENT_LIST_DIR}/tests/gtest_group_listener_check.cmake)
set_tests_properties(gtest_groups.listener PROPERTIES LABELS unit RESOURCE_GROUPS cpu:1)

# qm_gtest_groups(<target> [TEST_FILTER <filter>] [TEST_PREFIX <prefix>]
#                 [TEST_LIST <variable>] [PROPERTIES <name> <value>…]
#                 [WAITING_SUITES <suite>…] [DISCOVERY_TIMEOUT <seconds>])
# TEST_LIST names the variable that holds the suite tests' names when CTest
# reads the tests, for qm_label_discovered_tests; PROPERTIES are set on each.
# Each suite's test takes a processor slot (test_labels.cmake) but those of
# WAITING_SUITES, which qm_waiting_suites describes.
function(qm_gtest_groups target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_FILTER;TEST_PREFIX;TEST_LIST;DISCOVERY_TIMEOUT"
                        "PROPERTIES;WAITING_SUITES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qm_gtest_groups: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TEST_LIST)
    set(arg_TEST_LIST ${target}_TESTS)
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()
  get_property(listener_added TARGET ${target} PROPERTY QM_GTEST_GROUP_LISTENER)
  if(NOT listener_added)
    target_link_libraries(${target} PRIVATE qm_gtest_group_listener)
    set_property(TARGET ${target} PROPERTY QM_GTEST_GROUP_LISTENER ON)
  endif()
  get_property(counter TARGET ${target} PROPERTY QM_GTEST_GROUP_COUNTER)
  if(NOT counter)
    set(counter 0)
  endif()
  math(EXPR counter "${counter} + 1")
  set_property(TARGET ${target} PROPERTY QM_GTEST_GROUP_COUNTER ${counter})

  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_${counter}")
  set(tests_file "${base}_tests.cmake")
  set(include_file "${base}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "PROGRAM=$<TARGET_FILE:${target}>"
            -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "FILTER=${arg_TEST_FILTER}"
            -D "PREFIX=${arg_TEST_PREFIX}"
            -D "TEST_LIST=${arg_TEST_LIST}"
            -D "PROPERTIES=${arg_PROPERTIES}"
            -D "WAITING_SUITES=${arg_WAITING_SUITES}"
            -D "DISCOVERY_TIMEOUT=${arg_DISCOVERY_TIMEOUT}"
            -D "CTEST_FILE=${tests_file}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest_groups_add.cmake"
    VERBATIM)
  # The listing runs again when the script that writes it changes.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest_groups_add.cmake")
  # A program that was not built shows as `<target>_NOT_BUILT`, which
  # scripts/test looks for in the ThreadSanitizer build.
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
