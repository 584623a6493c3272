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
