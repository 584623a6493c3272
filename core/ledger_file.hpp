// The one way the agent runtime, session and wake records reach the disk:
// the parent directory is created (mode 0777 before the umask), the record is
// rendered pretty with two spaces a level and one line feed after it, written
// to the sibling temporary file of `temp_path_for`, synced and renamed over
// the target. The first failing step's error is returned; a temporary file
// left by a failed write or rename is not removed.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace qm {

// The bytes a ledger file holds for `value`: the pretty form and one line feed.
[[nodiscard]] std::string ledger_file_text(const json::Value& value);

// Writes `value` to `path` by the convention above.
[[nodiscard]] IoResult<void> save_ledger_file(const std::string& path, const json::Value& value);

// Writes the record `record` to `path` by the convention above.
template <record::HasTable R>
[[nodiscard]] IoResult<void> save_ledger_record(const std::string& path, const R& record) {
  return save_ledger_file(path, json::Value(record::to_json(record)));
}

}  // namespace qm
