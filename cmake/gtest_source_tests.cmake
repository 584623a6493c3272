# Reading test sources for the tests they define, and matching test names
# against gtest filter patterns; for the configure step and for scripts.

# Turns the gtest filter pattern `pattern` (`*` and `?` wildcards) into an
# anchored regular expression in `out`.
function(qm_gtest_pattern_regex out pattern)
  string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" rx "${pattern}")
  string(REPLACE "*" ".*" rx "${rx}")
  string(REPLACE "?" "." rx "${rx}")
  set(${out} "^${rx}$" PARENT_SCOPE)
endfunction()

# The full names ("Suite.Name", "Prefix/Suite.Name/*" for value-parameterised
# and "Suite/*.Name" for typed tests) of the tests `source` defines, in `out`.
function(qm_tests_of_source out source)
  file(READ "${source}" text)
  set(space "[ \t\r\n]*")
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  set(prefixes "")
  string(REGEX MATCHALL "INSTANTIATE_TEST_SUITE_P\\(${space}${id}${space},${space}${id}" hits "${text}")
  foreach(hit IN LISTS hits)
    string(REGEX REPLACE "^INSTANTIATE_TEST_SUITE_P\\(${space}(${id})${space},${space}(${id})$" "\\2;\\1" pair "${hit}")
    list(GET pair 0 suite)
    list(GET pair 1 prefix)
    list(APPEND prefixes_${suite} "${prefix}")
  endforeach()
  set(names "")
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${space}${id}${space},${space}${id}"
         hits "${text}")
  foreach(hit IN LISTS hits)
    string(REGEX REPLACE "^.*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${space}(${id})${space},${space}(${id})$"
           "\\1;\\2;\\3" triple "${hit}")
    list(GET triple 0 macro)
    list(GET triple 1 suite)
    list(GET triple 2 name)
    if(macro STREQUAL "TEST_P")
      foreach(prefix IN LISTS prefixes_${suite})
        list(APPEND names "${prefix}/${suite}.${name}/*")
      endforeach()
    elseif(macro MATCHES "^TYPED_TEST")
      list(APPEND names "${suite}/*.${name}")
    else()
      list(APPEND names "${suite}.${name}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Sets `out` to TRUE when `name` matches one of the regular expressions that follow.
function(qm_matches_any out name)
  foreach(rx IN LISTS ARGN)
    if(name MATCHES "${rx}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()
