# The start-up layout of the shipped program (qm_static_program): linked by
# lld with the functions and data that the common starts touch placed
# together, in the order they are first touched (cmake/startup_order.txt,
# made by scripts/startup-order), so that a start faults in a few pages of
# the program's file instead of pages spread over its whole text. Our code
# is compiled with a section per function and per object so that the linker
# can move each one; the C++ runtime's archive already is.
#
# Without ld.lld the program links as before (the system linker, in the
# archives' order). A symbol in the list that the program no longer has is
# passed over in silence, and one the list lacks goes after the listed ones:
# a stale list costs start-up time, never correctness.
set(QM_STARTUP_ORDER_FILE ${CMAKE_CURRENT_LIST_DIR}/startup_order.txt)
set(QM_STARTUP_LAYOUT OFF)
if(QM_STATIC_DEPS)
  include(CheckLinkerFlag)
  # lld 14 spells packed relative relocations --pack-dyn-relocs=relr.
  check_linker_flag(CXX "-fuse-ld=lld;-Wl,--pack-dyn-relocs=relr,--no-warn-symbol-ordering" QM_LINKER_HAS_LLD)
  if(QM_LINKER_HAS_LLD)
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
