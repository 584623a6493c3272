# What each translation unit costs to compile, for the trees built most often
# from scratch (the sanitizer trees of scripts/test, with clang):
#
# - Precompiled headers: each target of ours with several sources compiles
#   the standard library, fmt, JSON, Boost.Asio and Beast headers (and, for
#   test programs, GoogleTest and GoogleMock) once, into a header that its
#   unity batches load instead of parsing them again; parsing was about a
#   third of a batch's compile time. On by default with clang only: g++ 12
#   reports false -Warray-bounds warnings in libstdc++ through a precompiled
#   header. A precompiled header names the build directory, so ccache hits
#   its users only in the tree that made it.
# - QM_TEST_PROGRAM_LINE_TABLES=OFF compiles the test programs' own sources
#   without line tables: a sanitizer's report still names their functions,
#   and the libraries' frames keep their files and lines.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(qm_pch_default ON)
else()
  set(qm_pch_default OFF)
endif()
option(QM_PRECOMPILED_HEADERS "Precompile the widely used library headers of each target" ${qm_pch_default})
option(QM_TEST_PROGRAM_LINE_TABLES "Compile the test programs' own sources with the tree's debug information" ON)

set(qm_pch_headers
  <algorithm> <array> <atomic> <cerrno> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <thread> <utility> <variant> <vector>
  <fcntl.h> <sys/stat.h> <sys/wait.h> <unistd.h>
  <fmt/format.h> <nlohmann/json.hpp>)
set(qm_pch_asio_headers <boost/asio.hpp> <boost/beast.hpp>)
set(qm_pch_test_headers <gtest/gtest.h> <gmock/gmock.h>)

# Whether `target` links any of the libraries matching `pattern`, directly or
# through a library of ours.
function(qm_build_cost_links out target pattern)
  set(found OFF)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(libraries ${current} LINK_LIBRARIES)
    if(NOT libraries)
      continue()
    endif()
    foreach(library IN LISTS libraries)
      if(library MATCHES "${pattern}")
        set(found ON)
        break()
      endif()
      list(APPEND pending ${library})
    endforeach()
    if(found)
      break()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Applies both to every target of ours; called once all targets have their
# sources and libraries.
function(qm_build_cost)
  qm_collect_targets(targets "${PROJECT_SOURCE_DIR}")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    set(cxx_sources 0)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        math(EXPR cxx_sources "${cxx_sources} + 1")
      endif()
    endforeach()
    qm_build_cost_links(test_program ${target} "^GTest::")
    if(test_program AND type STREQUAL "EXECUTABLE" AND NOT QM_TEST_PROGRAM_LINE_TABLES)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-g0>)
    endif()
    # A target of a few sources would spend more on its header than it saves.
    if(NOT QM_PRECOMPILED_HEADERS OR cxx_sources LESS 6)
      continue()
    endif()
    set(headers ${qm_pch_headers})
    # Only the targets that use Boost themselves load its headers.
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries MATCHES "Boost::")
      list(APPEND headers ${qm_pch_asio_headers})
    endif()
    if(test_program)
      list(APPEND headers ${qm_pch_test_headers})
    endif()
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${target} PRIVATE ${headers})
    # clang writes the time into a precompiled header unless told not to, and
    # ccache would then take each new header for a change of all its users.
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANG_AND_ID:CXX,Clang>:SHELL:-Xclang -fno-pch-timestamp>")
  endforeach()
endfunction()
