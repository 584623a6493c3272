# Looks up every library of the stack once, as imported targets, and wraps
# each one the libraries link in a qm_<name> target that picks its form.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)

if(QM_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
endif()
if(QM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# Before any target, since it sets how our code is compiled for the layout.
include(${CMAKE_CURRENT_LIST_DIR}/startup_layout.cmake)

# fmt and toml++ without their shared libraries in a QM_STATIC_DEPS build
# (each would bring libstdc++'s shared library back into start-up, and Debian
# ships neither as an archive): fmt's compiled part built here from its
# headers, so every source compiles as against the shared library, and toml++
# in its header-only form (one source includes it).
add_library(qm_fmt INTERFACE)
add_library(qm_tomlpp INTERFACE)
if(QM_STATIC_DEPS)
  add_library(qm_fmt_library STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cpp)
  target_include_directories(qm_fmt_library SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_features(qm_fmt_library PUBLIC cxx_std_23)
  target_link_libraries(qm_fmt INTERFACE qm_fmt_library)
  target_include_directories(qm_tomlpp SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
  target_compile_definitions(qm_tomlpp INTERFACE TOML_HEADER_ONLY=1)
else()
  target_link_libraries(qm_fmt INTERFACE fmt::fmt)
  target_link_libraries(qm_tomlpp INTERFACE PkgConfig::TOMLPP)
endif()

# The libraries the programs link, as qm_<name>. A program whose property
# QM_STATIC_LINK is true links each one's static archive; every other target
# (the libraries' own compiles, the tests, the benchmarks) the shared library.
# Only QM_STATIC_DEPS builds set the property, so the sanitizers, which need
# the shared C++ runtime, never see an archive.
set(QM_STATIC_ARCHIVES "")
function(qm_dependency name shared archive_name)
  add_library(qm_${name} INTERFACE)
  if(NOT QM_STATIC_DEPS)
    target_link_libraries(qm_${name} INTERFACE ${shared})
    return()
  endif()
  find_library(QM_${name}_ARCHIVE NAMES ${archive_name} NO_CACHE)
  if(NOT QM_${name}_ARCHIVE)
    message(FATAL_ERROR "QM_STATIC_DEPS: ${archive_name} was not found; scripts/bootstrap installs it, "
                        "or configure with -DQM_STATIC_DEPS=OFF.")
  endif()
  target_link_libraries(qm_${name} INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:QM_STATIC_LINK>>,${QM_${name}_ARCHIVE},${shared}>" ${ARGN})
  set(QM_STATIC_ARCHIVES ${QM_STATIC_ARCHIVES} ${archive_name} PARENT_SCOPE)
endfunction()

qm_dependency(pcre2 PkgConfig::PCRE2 libpcre2-8.a)
qm_dependency(sodium PkgConfig::SODIUM libsodium.a Threads::Threads)
qm_dependency(utf8proc PkgConfig::UTF8PROC libutf8proc.a)
qm_dependency(brotlidec PkgConfig::BROTLIDEC libbrotlidec.a)
if(QM_STATIC_DEPS)
  # The decoder's archive needs the common one after it.
  find_library(QM_brotlicommon_ARCHIVE NAMES libbrotlicommon.a NO_CACHE)
  if(NOT QM_brotlicommon_ARCHIVE)
    message(FATAL_ERROR "QM_STATIC_DEPS: libbrotlicommon.a was not found; scripts/bootstrap installs it, "
                        "or configure with -DQM_STATIC_DEPS=OFF.")
  endif()
  target_link_libraries(qm_brotlidec INTERFACE "$<$<BOOL:$<TARGET_PROPERTY:QM_STATIC_LINK>>:${QM_brotlicommon_ARCHIVE}>")
endif()
if(QM_STATIC_DEPS)
  # yaml-cpp's archive as the program links it: its members' static
  # initialisers (each sets up iostreams, some 50 thousand instructions and
  # their pages) moved out of the start-up list; the first YAML parse runs
  # them (format_verify.cpp).
  find_library(QM_yaml_cpp_ARCHIVE NAMES libyaml-cpp.a NO_CACHE)
  if(NOT QM_yaml_cpp_ARCHIVE)
    message(FATAL_ERROR "QM_STATIC_DEPS: libyaml-cpp.a was not found; scripts/bootstrap installs it, "
                        "or configure with -DQM_STATIC_DEPS=OFF.")
  endif()
  set(QM_YAML_CPP_DEFERRED_ARCHIVE ${CMAKE_BINARY_DIR}/libqm_yaml_cpp_deferred.a)
  add_custom_command(OUTPUT ${QM_YAML_CPP_DEFERRED_ARCHIVE}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${QM_yaml_cpp_ARCHIVE} -DOUTPUT=${QM_YAML_CPP_DEFERRED_ARCHIVE}
            -DSECTION=qm_yaml_init_array -DOBJCOPY=${CMAKE_OBJCOPY} -DAR=${CMAKE_AR}
            -DWORK=${CMAKE_BINARY_DIR}/qm_yaml_cpp_deferred -P ${CMAKE_CURRENT_LIST_DIR}/defer_static_init.cmake
    DEPENDS ${QM_yaml_cpp_ARCHIVE} ${CMAKE_CURRENT_LIST_DIR}/defer_static_init.cmake
    COMMENT "Moving yaml-cpp's static initialisers out of start-up")
  add_custom_target(qm_yaml_cpp_deferred DEPENDS ${QM_YAML_CPP_DEFERRED_ARCHIVE})
  add_library(qm_yaml_cpp INTERFACE)
  target_link_libraries(qm_yaml_cpp INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:QM_STATIC_LINK>>,${QM_YAML_CPP_DEFERRED_ARCHIVE},yaml-cpp>")
  list(APPEND QM_STATIC_ARCHIVES libyaml-cpp.a)
else()
  qm_dependency(yaml_cpp yaml-cpp libyaml-cpp.a)
endif()
# A program whose property QM_OPENSSL_ON_DEMAND is true loads libssl on first
# use itself (cli/openssl_on_demand.cpp) and links no OpenSSL.
add_library(qm_openssl INTERFACE)
if(QM_STATIC_DEPS)
  find_library(QM_ssl_ARCHIVE NAMES libssl.a NO_CACHE)
  find_library(QM_crypto_ARCHIVE NAMES libcrypto.a NO_CACHE)
  if(NOT QM_ssl_ARCHIVE OR NOT QM_crypto_ARCHIVE)
    message(FATAL_ERROR "QM_STATIC_DEPS: libssl.a or libcrypto.a was not found; scripts/bootstrap installs them "
                        "(libssl-dev), or configure with -DQM_STATIC_DEPS=OFF.")
  endif()
  set(qm_openssl_link
    "$<IF:$<BOOL:$<TARGET_PROPERTY:QM_STATIC_LINK>>,${QM_ssl_ARCHIVE};${QM_crypto_ARCHIVE},OpenSSL::SSL;OpenSSL::Crypto>")
else()
  set(qm_openssl_link OpenSSL::SSL OpenSSL::Crypto)
endif()
target_link_libraries(qm_openssl INTERFACE
  "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QM_OPENSSL_ON_DEMAND>>>:${qm_openssl_link}>" Threads::Threads ${CMAKE_DL_LIBS})
# libplist has no archive in Debian; the command-line program does not call it.
add_library(qm_plist INTERFACE)
target_link_libraries(qm_plist INTERFACE PkgConfig::PLIST)

# Links `target` for start-up: the archives above, the C++ runtime and libgcc
# statically, and its relative relocations packed (DT_RELR), leaving only the C
# library and the loader shared; with lld, in the start-up order
# (startup_layout.cmake). The program stays position independent.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QM_LINKER_HAS_RELR)
function(qm_static_program target)
  if(NOT QM_STATIC_DEPS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES QM_STATIC_LINK ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  if(QM_STARTUP_LAYOUT)
    qm_startup_layout(${target})
  elseif(QM_LINKER_HAS_RELR)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  if(TARGET qm_yaml_cpp_deferred)
    add_dependencies(${target} qm_yaml_cpp_deferred)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QM_YAML_CPP_DEFERRED_ARCHIVE})
  endif()
  # libm's three functions that the program calls, defined in it, so that
  # libm is not loaded (and searched for every symbol) at each start.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/math_functions.cpp)
  endif()
endfunction()
