// The shared save path of the ledger files.
#include "core/base/fs/ledger_file.hpp"

#include "core/base/fs/atomic_file.hpp"

namespace qm {

std::string ledger_file_text(const json::Value& value) {
  std::string out;
  json::write_pretty(value, out);
  out.push_back('\n');
  return out;
}

namespace detail {

std::expected<std::string, LedgerReadError> read_ledger_bytes(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    const LedgerReadFailure failure =
        bytes.error().is_not_found() ? LedgerReadFailure::missing : LedgerReadFailure::unreadable;
    return std::unexpected(LedgerReadError{failure, bytes.error().message});
  }
  return std::move(*bytes);
}

}  // namespace detail

IoResult<void> save_ledger_file(const std::string& path, const json::Value& value) {
  AtomicWriteOptions options;
  options.create_parent = true;
  options.parent_mode = 0777;
  return write_file_atomic(path, ledger_file_text(value), options);
}

}  // namespace qm
