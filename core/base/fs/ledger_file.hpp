// The one way the agent runtime, session and wake records reach the disk:
// the record is checked to hold only UTF-8 text (the reader refuses anything
// else), rendered pretty with two spaces a level and one line feed after it,
// and written by `write_file_atomic` (parent directory created with mode 0777
// before the umask, a symbolic link written through to its file). Reading
// goes through the bounded reader: a record file larger than its kind's cap,
// anything but a regular file, and a dangling link all read as unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

namespace qm {

// The size cap of a ledger file unless its kind names another; far above
// what a full ledger holds.
inline constexpr std::size_t kLedgerMaxBytes = std::size_t{16} << 20;

// Why a ledger file could not be read as its record.
enum class LedgerReadFailure : std::uint8_t {
  missing,     // the file does not exist (a dangling symbolic link is not missing)
  unreadable,  // reading failed otherwise (permission, not a regular file, too large, a dangling link)
  invalid,     // the bytes are not the record (syntax, types, missing or duplicate members)
};

struct LedgerReadError {
  LedgerReadFailure failure = LedgerReadFailure::missing;
  // The reader's or parser's message, with a position where one is known.
  std::string message;
};

// Reads the whole file at `path` (at most `max_bytes`) as record `R`.
template <record::HasTable R>
[[nodiscard]] std::expected<R, LedgerReadError> read_ledger_record(const std::string& path,
                                                                   std::size_t max_bytes = kLedgerMaxBytes);

// The bytes a ledger file holds for `value`: the pretty form and one line feed.
[[nodiscard]] std::string ledger_file_text(const json::Value& value);

// Writes `value` to `path` by the convention above. Text that is not UTF-8
// fails with EILSEQ, naming where it lies, and nothing is written.
[[nodiscard]] IoResult<void> save_ledger_file(const std::string& path, const json::Value& value);

namespace detail {
// Writes the finished file text `text` to `path` by the convention above.
[[nodiscard]] IoResult<void> save_ledger_text(const std::string& path, const std::string& text);
// The file text of `value`, or the EILSEQ error that saving it at `path` gives.
[[nodiscard]] IoResult<std::string> checked_ledger_text(const std::string& path, const json::Value& value);
}  // namespace detail

// The bytes a ledger file at `path` holds for `record`, or the error its save
// gives (EILSEQ, naming where text that is not UTF-8 lies).
template <record::HasTable R>
[[nodiscard]] IoResult<std::string> ledger_record_text(const std::string& path, const R& record) {
  // Streamed straight to text; a record holding text that is not UTF-8 goes
  // the value's way, which names where that text lies.
  std::string text;
  bool replaced = false;
  record::write_text(record, text, 0, replaced);
  if (replaced) return detail::checked_ledger_text(path, json::Value(record::to_json(record)));
  text.push_back('\n');
  return text;
}

// Writes the record `record` to `path` by the convention above.
template <record::HasTable R>
[[nodiscard]] IoResult<void> save_ledger_record(const std::string& path, const R& record) {
  QM_TRY_ASSIGN(const std::string text, ledger_record_text(path, record));
  return detail::save_ledger_text(path, text);
}

// One finished ledger file of a save_ledger_texts() batch: `before`, `text`
// and `after` one after the other. `before` and `after` view bytes the
// caller keeps until the save returns (the unchanged parts of the file's old
// text, around a record written anew); both empty for a whole text.
struct LedgerText {
  std::string path;
  std::string text;
  std::string_view before = {};
  std::string_view after = {};
};

// Writes each of `files` by the convention above, with one sync of their
// directory after the renames (write_files_atomic); the result of each.
[[nodiscard]] std::vector<IoResult<void>> save_ledger_texts(std::span<const LedgerText> files);

namespace detail {
[[nodiscard]] std::expected<std::string, LedgerReadError> read_ledger_bytes(const std::string& path,
                                                                            std::size_t max_bytes);
}  // namespace detail

template <record::HasTable R>
std::expected<R, LedgerReadError> read_ledger_record(const std::string& path, std::size_t max_bytes) {
  auto bytes = detail::read_ledger_bytes(path, max_bytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto parsed = record::parse<R>(*bytes);
  if (!parsed) return std::unexpected(LedgerReadError{LedgerReadFailure::invalid, parsed.error().to_string()});
  return std::move(*parsed);
}

}  // namespace qm
