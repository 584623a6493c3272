# The start-up layout of the shipped program (qm_static_program): linked by
# lld with the functions and data that the common starts touch placed
# together, in the order they are first touched (cmake/startup_order.txt,
# made by scripts/startup-order), so that a start faults in a few pages of
# the program's file instead of pages spread over its whole text. Our code
# is compiled with a section per function and per object so that the linker
# can move each one; the C++ runtime's archive already is.
#
# Without ld.lld (or a C library that takes its packed relocations) the
# program links as before: the system linker, in the archives' order. A
# symbol in the list that the program no longer has is passed over in
# silence, and one the list lacks goes after the listed ones: a stale list
# costs start-up time, never correctness.
set(QM_STARTUP_ORDER_FILE ${CMAKE_CURRENT_LIST_DIR}/startup_order.txt)
set(QM_STARTUP_LAYOUT OFF)
if(QM_STATIC_DEPS)
  # lld 14 spells packed relative relocations --pack-dyn-relocs=relr, and the
  # C library must define the version that such a program needs
  # (relr_version_need.cpp): a program linked so is the check.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld -Wl,--pack-dyn-relocs=relr -Wl,--no-warn-symbol-ordering)
  check_cxx_source_compiles("asm(\".globl GLIBC_ABI_DT_RELR\");\nint main() { return 0; }" QM_LINKER_LLD_RELR)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(QM_LINKER_LLD_RELR)
    set(QM_STARTUP_LAYOUT ON)
    add_compile_options(-ffunction-sections -fdata-sections)
  endif()
endif()

# Links `target` with lld in the start-up order, when QM_STARTUP_LAYOUT.
function(qm_startup_layout target)
  if(NOT QM_STARTUP_LAYOUT)
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--pack-dyn-relocs=relr)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/relr_version_need.cpp)
  if(EXISTS ${QM_STARTUP_ORDER_FILE})
    target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${QM_STARTUP_ORDER_FILE}
                        -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QM_STARTUP_ORDER_FILE})
  endif()
endfunction()
