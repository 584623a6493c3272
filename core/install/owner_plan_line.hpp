// The owner-record step of an uninstall plan and its plan line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/release/install_ownership.hpp"

namespace qm {

// Remove deletes the owner record file; Update rewrites it without the
// previous installation that the plan removes (`replacement` is the record to
// write, `expected` the record read when the plan was made).
struct OwnerRecordStep {
  enum class Kind : std::uint8_t { Remove, Update };
  Kind kind = Kind::Remove;
  std::string path;
  // The record file's bytes when the plan was made.
  std::string expected_bytes;
  std::optional<InstallationRecord> expected;
  std::optional<InstallationRecord> replacement;
};

// "remove <path>: completed installation owner record" or
// "update <path>: clear the removed previous installation"; the path is shown
// as UTF-8 text (invalid bytes as U+FFFD), unquoted.
[[nodiscard]] std::string describe_owner_record_step(const OwnerRecordStep& step);

// The plan text's owner-record line: two spaces, the description and "\n";
// empty when there is no step.
[[nodiscard]] std::string owner_record_plan_line(const std::optional<OwnerRecordStep>& step);

}  // namespace qm
