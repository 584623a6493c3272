# Labels for the tests that qm_gtest_groups finds when the test program is
# built. Its PROPERTIES cannot carry a list, so a test cannot get two labels
# there; this sets them from CTest instead, after the discovered tests are read.

# Gives the tests of the discovered list `test_list` (the TEST_LIST name passed
# to qm_gtest_groups) every label that follows.
function(qm_label_discovered_tests test_list)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${test_list}_labels.cmake")
  file(WRITE "${script}"
    "if(${test_list})\n"
    "  set_tests_properties(\${${test_list}} PROPERTIES LABELS \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Sets the properties that follow (name value …) on the one test `test` of the
# discovered list `test_list`, when the list holds it.
function(qm_discovered_test_properties test_list test)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${test_list}_${test}_properties.cmake")
  list(JOIN ARGN " " properties)
  file(WRITE "${script}"
    "list(FIND ${test_list} \"${test}\" at)\n"
    "if(at GREATER -1)\n"
    "  set_tests_properties(${test} PROPERTIES ${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Processor slots. scripts/test gives CTest one resource, `cpu`, with a slot
# for each core it runs tests on, and more parallel tests than that: a test
# that takes a slot (RESOURCE_GROUPS cpu:1) runs only while one is free, so
# that no more of them run at once than there are cores, and a suite that
# spends its time waiting on a slow service's real seconds (one that takes
# none) runs beside them instead of holding a core idle. A plain `ctest`,
# without the resource file, runs every test as before.

# Every test added so far in the calling directory takes a slot.
function(qm_tests_take_a_core)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_tests_properties(${tests} PROPERTIES RESOURCE_GROUPS cpu:1)
  endif()
endfunction()

# qm_waiting_suites(<test_list> LABELS <label>… SUITES <suite>…)
# The SUITES of the discovered list `test_list` spend their time waiting on
# real seconds of the service double, on next to no processor time: they take
# no slot (the WAITING_SUITES of their qm_gtest_groups), start first (so that
# none starts last, beside idle cores), and carry the label `waits` beside
# LABELS, the labels they have already.
function(qm_waiting_suites test_list)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;SUITES")
  list(APPEND arg_LABELS waits)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${test_list}_waiting.cmake")
  set(text "")
  foreach(suite IN LISTS arg_SUITES)
    string(APPEND text
      "list(FIND ${test_list} \"${suite}\" at)\n"
      "if(at GREATER -1)\n"
      "  set_tests_properties(${suite} PROPERTIES COST 20000 LABELS \"${arg_LABELS}\")\n"
      "endif()\n")
  endforeach()
  file(WRITE "${script}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
