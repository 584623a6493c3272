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
