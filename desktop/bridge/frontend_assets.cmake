# The front end compiled into the tray: qm_embed_assets compresses each file
# of the front end's build output with Brotli and writes them as generated
# byte arrays (embedded_frontend.cpp). QM_FRONTEND_DIST names that output
# directory, which must hold the page's six files; left empty, the front end
# this tree builds (QM_BUILD_FRONTEND) is embedded; a tray with neither is
# refused.
set(QM_FRONTEND_DIST "" CACHE PATH "The web front end's build output to embed in the tray (empty: the one this tree builds)")
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(qm_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_link_libraries(qm_embed_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM qm_warnings)

if(QM_FRONTEND_DIST)
  set(qm_frontend_dir "${QM_FRONTEND_DIST}")
  set(qm_frontend_check --require-page)
  file(GLOB_RECURSE qm_frontend_files CONFIGURE_DEPENDS "${QM_FRONTEND_DIST}/*")
elseif(QM_BUILD_FRONTEND)
  # The front end built in this tree (desktop/frontend): its file names carry
  # content hashes, so the embedding runs after each front-end build, on the
  # stamp that build touches, and reads the directory as it is then.
  set(qm_frontend_dir "${CMAKE_CURRENT_BINARY_DIR}/frontend/dist")
  set(qm_frontend_check --require-page)
  set(qm_frontend_files "${CMAKE_CURRENT_BINARY_DIR}/frontend/dist.stamp")
else()
  message(FATAL_ERROR "quillmesh-tray embeds the web front end, and this tree neither builds it nor names a built "
    "one: configure with -DQM_BUILD_FRONTEND=ON (it needs Node.js and npm, which scripts/bootstrap checks), or "
    "-DQM_FRONTEND_DIST=<a built front end>, or -DQM_BUILD_TRAY=OFF for the command-line program alone.")
endif()
set(qm_embedded_frontend "${CMAKE_CURRENT_BINARY_DIR}/embedded_frontend.cpp")
add_custom_command(OUTPUT ${qm_embedded_frontend}
  COMMAND qm_embed_assets ${qm_frontend_dir} ${qm_embedded_frontend} ${qm_frontend_check}
  DEPENDS qm_embed_assets ${qm_frontend_files}
  COMMENT "Embedding the front end from ${qm_frontend_dir}"
  VERBATIM)
# Generated anew with each front-end build: compiled on its own, so that it
# does not take a unity batch of the tray's sources along.
set_source_files_properties(${qm_embedded_frontend} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
