// Test states that show what Quillmesh issued: the grant records that make a
// bearer in a tool's file Quillmesh's own.
#pragma once

#include <string>
#include <string_view>

namespace qm::testing {

// Records `token` as the bearer Quillmesh issued to the coding tool `tool`:
// its fingerprint joins the grant records of the session file `session`
// (the active environment's when empty), which is created when missing, and
// with them the record of issued bearers; the file's other members stay.
void record_issued_bearer(std::string_view tool, std::string_view token, const std::string& session = {});

}  // namespace qm::testing
