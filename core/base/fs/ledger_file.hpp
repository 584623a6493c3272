// The one way the agent runtime, session and wake records reach the disk:
// the parent directory is created (mode 0777 before the umask), the record is
// rendered pretty with two spaces a level and one line feed after it, written
// to the sibling temporary file of `temp_path_for`, synced and renamed over
// the target. The first failing step's error is returned; a temporary file
// left by a failed write or rename is not removed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

namespace qm {

// Why a ledger file could not be read as its record.
enum class LedgerReadFailure : std::uint8_t {
  missing,     // the file does not exist
  unreadable,  // reading failed otherwise (permission, a directory, an input error)
  invalid,     // the bytes are not the record (syntax, types, missing or duplicate members)
};

struct LedgerReadError {
  LedgerReadFailure failure = LedgerReadFailure::missing;
  // The reader's or parser's message, with a position where one is known.
  std::string message;
};

// Reads the whole file at `path` as record `R`.
template <record::HasTable R>
[[nodiscard]] std::expected<R, LedgerReadError> read_ledger_record(const std::string& path);

// The bytes a ledger file holds for `value`: the pretty form and one line feed.
[[nodiscard]] std::string ledger_file_text(const json::Value& value);

// Writes `value` to `path` by the convention above.
[[nodiscard]] IoResult<void> save_ledger_file(const std::string& path, const json::Value& value);

// Writes the record `record` to `path` by the convention above.
template <record::HasTable R>
[[nodiscard]] IoResult<void> save_ledger_record(const std::string& path, const R& record) {
  return save_ledger_file(path, json::Value(record::to_json(record)));
}

namespace detail {
[[nodiscard]] std::expected<std::string, LedgerReadError> read_ledger_bytes(const std::string& path);
}  // namespace detail

template <record::HasTable R>
std::expected<R, LedgerReadError> read_ledger_record(const std::string& path) {
  auto bytes = detail::read_ledger_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto parsed = record::parse<R>(*bytes);
  if (!parsed) return std::unexpected(LedgerReadError{LedgerReadFailure::invalid, parsed.error().to_string()});
  return std::move(*parsed);
}

}  // namespace qm
