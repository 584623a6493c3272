# The ThreadSanitizer build runs only the tests labelled `threads`. With
# QM_THREAD_TESTS_ONLY it compiles only the test sources that define such a
# test: the others would cost most of that build and never run there.
#
# A test program keeps its one list of sources; nothing needs registering. The
# sources are read at configure time for the tests they define (TEST, TEST_F,
# TEST_P and TYPED_TEST, with the prefixes of INSTANTIATE_TEST_SUITE_P), and a
# source is kept when one of its tests matches a `threads` pattern, or when it
# defines no test at all (a fixture or helper that the tests share). In the
# full build, the test `<program>.ThreadTestsAreFound` compares that reading
# with the tests the program itself lists under the same patterns, so a test
# the reading would miss fails the ordinary build instead of going untested
# under ThreadSanitizer.

include(${CMAKE_CURRENT_LIST_DIR}/gtest_source_tests.cmake)

option(QM_THREAD_TESTS_ONLY
  "Build only the test sources that define tests labelled threads (for the ThreadSanitizer build)" OFF)

# The test programs that hold tests labelled `threads`, with whatever they
# depend on: the ThreadSanitizer build builds this target only, so that
# programs no such test runs (and their front-end builds) stay out of it.
# scripts/test fails when a test program it runs was not built there.
add_custom_target(thread-tests)

# Adds the test program `target` to `thread-tests`; for a program whose tests
# all carry the label `threads` (qm_thread_test_sources adds the others).
function(qm_thread_test_program target)
  add_dependencies(thread-tests ${target})
endfunction()

# Records that the test program `target` holds no test labelled `threads`, so
# that the ThreadSanitizer build may leave it out.
set(QM_NO_THREAD_TEST_PROGRAMS_FILE "${CMAKE_BINARY_DIR}/no_thread_test_programs.txt")
file(WRITE "${QM_NO_THREAD_TEST_PROGRAMS_FILE}" "")
function(qm_no_thread_tests target)
  file(APPEND "${QM_NO_THREAD_TEST_PROGRAMS_FILE}" "${target}\n")
endfunction()

# For the test program `target` whose tests matching any of the gtest filter
# patterns that follow carry the label `threads`: with QM_THREAD_TESTS_ONLY,
# leaves it only the sources that define such tests; otherwise adds the test
# that checks the reading of its sources against the program. Call it once
# every source of the program is listed.
function(qm_thread_test_sources target)
  qm_thread_test_program(${target})
  set(regexes "")
  foreach(pattern IN LISTS ARGN)
    qm_gtest_pattern_regex(rx "${pattern}")
    list(APPEND regexes "${rx}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept "")
  set(paths "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND kept "${source}")
      continue()
    endif()
    list(APPEND paths "${path}")
    qm_tests_of_source(names "${path}")
    # A source without tests (a fixture, a helper) may serve any of them.
    if(NOT names)
      list(APPEND kept "${source}")
    endif()
    foreach(name IN LISTS names)
      qm_matches_any(hit "${name}" ${regexes})
      if(hit)
        list(APPEND kept "${source}")
        break()
      endif()
    endforeach()
  endforeach()
  if(QM_THREAD_TESTS_ONLY)
    set_property(TARGET ${target} PROPERTY SOURCES "${kept}")
    return()
  endif()
  # The check reads the sources again when it runs, so that it sees them as
  # they are built.
  set(sources_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_test_sources.txt")
  string(JOIN "\n" paths_text ${paths})
  file(CONFIGURE OUTPUT "${sources_file}" CONTENT "${paths_text}\n")
  string(JOIN ":" filter ${ARGN})
  add_test(NAME ${target}.ThreadTestsAreFound
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DFILTER=${filter}" -DSOURCES=${sources_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_thread_tests.cmake)
  set_tests_properties(${target}.ThreadTestsAreFound PROPERTIES LABELS unit RESOURCE_GROUPS cpu:1)
endfunction()
