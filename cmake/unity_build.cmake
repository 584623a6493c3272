# Unity builds: each target's sources compile in batches, one translation unit
# a batch, so that the standard library, GoogleTest and the JSON, TOML and
# Boost headers are read and their inline code compiled once a batch instead
# of once a source; from scratch that is most of the build's time.
#
# Sources keep helpers of their own at file scope, and two with a helper of
# one name cannot share a batch: unity_groups.py reads the names each source
# declares at file scope and puts it into the first batch it shares none
# with. A source with compile definitions or options of its own, or with
# SKIP_UNITY_BUILD_INCLUSION, compiles on its own. The sources are read when
# CMake configures: a helper added later whose name clashes in its batch
# fails that batch's compile until CMake runs again (`cmake .` in the build
# directory, or any change to a CMakeLists.txt).
option(QM_UNITY_BUILD "Compile each target's sources in batches" ON)
set(QM_UNITY_BATCH_SIZE 8 CACHE STRING "Sources in one batch of a unity build")
if(NOT QM_UNITY_BUILD)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CMAKE_UNITY_BUILD ON)
# g++ warns of a class whose member has a type from an unnamed namespace when
# the class is not in the main file; in a batch no source is, and such a class
# in a source is as local as the type.
target_compile_options(qm_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)

# Sets the unity batches of every target; called once all targets have their sources.
function(qm_unity_groups)
  qm_collect_targets(targets "${PROJECT_SOURCE_DIR}")
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(paths "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
      list(APPEND paths "${path}")
    endforeach()
    list(LENGTH paths count)
    if(count LESS 2)
      continue()
    endif()
    foreach(path IN LISTS paths)
      string(APPEND lines "${target}\t${path}\n")
    endforeach()
  endforeach()
  set(input "${CMAKE_BINARY_DIR}/unity_sources.txt")
  set(output "${CMAKE_BINARY_DIR}/unity_groups.cmake")
  file(WRITE "${input}" "${lines}")
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/unity_groups.py" "${PROJECT_SOURCE_DIR}"
            "${input}" "${output}" "${QM_UNITY_BATCH_SIZE}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "unity_groups.py could not sort the sources into batches")
  endif()
  include("${output}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/unity_groups.py")
endfunction()
