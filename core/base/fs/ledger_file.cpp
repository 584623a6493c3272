// The shared save path of the ledger files.
#include "core/base/fs/ledger_file.hpp"

#include <array>
#include <cerrno>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/atomic_file_batch.hpp"

namespace qm {

// Turns JSON values into the text of ledger files and hands finished texts to the atomic writers,
// with the same options for single and batch saves. A single save passes through
// `checked_ledger_text`, which can refuse the value, before `save_ledger_text` writes it. A batch
// takes its texts as they are, so its caller must have checked them.
std::string ledger_file_text(const json::Value& value) {
  std::string out;
  json::write_pretty(value, out);
  out.push_back('\n');
  return out;
}

namespace detail {

std::expected<std::string, LedgerReadError> read_ledger_bytes(const std::string& path, std::size_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) {
    // Only a not-found error counts as missing, so a caller can tell an absent record from one
    // that exists but cannot be read.
    const LedgerReadFailure failure =
        bytes.error().is_not_found() ? LedgerReadFailure::missing : LedgerReadFailure::unreadable;
    return std::unexpected(LedgerReadError{failure, bytes.error().message});
  }
  return std::move(*bytes);
}

}  // namespace detail

namespace {

AtomicWriteOptions ledger_write_options() {
  AtomicWriteOptions options;
  options.create_parent = true;
  options.parent_mode = 0777;
  options.follow_symlinks = true;
  return options;
}

}  // namespace

IoResult<std::string> detail::checked_ledger_text(const std::string& path, const json::Value& value) {
  // The reader refuses text that is not UTF-8: writing it would make the
  // whole file unreadable at the next load, so it is refused here.
  auto text = json::write_pretty_checked(value);
  if (!text)
    return std::unexpected(IoError::with_message(EILSEQ, "could not save " + path + ": " + text.error().message));
  text->push_back('\n');
  return std::move(*text);
}

IoResult<void> save_ledger_file(const std::string& path, const json::Value& value) {
  QM_TRY_ASSIGN(const std::string text, detail::checked_ledger_text(path, value));
  return detail::save_ledger_text(path, text);
}

IoResult<void> detail::save_ledger_text(const std::string& path, const std::string& text) {
  return write_file_atomic(path, text, ledger_write_options());
}

std::vector<IoResult<void>> save_ledger_texts(std::span<const LedgerText> files) {
  std::vector<std::array<std::string_view, 3>> pieces;
  // Needed for correctness, not only speed: each `write.pieces` views an array stored in this
  // vector, and growth would move the arrays and leave earlier views dangling. One slot per file
  // is enough.
  pieces.reserve(files.size());
  std::vector<AtomicWrite> writes;
  writes.reserve(files.size());
  for (const LedgerText& file : files) {
    AtomicWrite write{file.path, file.text, ledger_write_options()};
    // With either side set, all three pieces are passed, empty ones included: "[", "x" and "" give
    // "[x". With both empty, `pieces` stays unset and `text` is the whole file.
    if (!file.before.empty() || !file.after.empty()) {
      write.pieces = pieces.emplace_back(std::array<std::string_view, 3>{file.before, file.text, file.after});
    }
    writes.push_back(std::move(write));
  }
  return write_files_atomic(writes);
}

}  // namespace qm
