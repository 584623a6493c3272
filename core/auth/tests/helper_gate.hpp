// The gate of the auth test helper: children that wait at one gate are let
// go together once all of them have arrived.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qm::testing {

// Whether `count` helpers have arrived at the gate `gate` (each leaves a
// file beside it, "<gate>.at-<pid>", when it begins to wait there).
inline bool all_at_gate(const std::string& gate, std::size_t count) {
  const std::filesystem::path path(gate);
  const std::string prefix = path.filename().string() + ".at-";
  std::size_t seen = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) ++seen;
  }
  return seen == count;
}

}  // namespace qm::testing
