/*
 * Keeps the update record and the ledger of delivered notices on disk. A missing state directory
 * gives no path, and with no path loading yields the starting value and writing does nothing, so
 * callers need no special case. Loading never reports an error: whatever cannot be read or parsed
 * counts as not there. For a notice, notice_key builds the key, record_notice_key tells whether it
 * is new, and the ledger has to be written afterwards to last.
 */
#include "desktop/updates/update_records.hpp"

#include <algorithm>

#include "core/base/fs/atomic_file.hpp"

namespace qm::tray::updates {

namespace {

// Records larger than this are not the tray's.
constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;

// Readable and writable by the owner only. The result is dropped, so callers do not learn of a
// failed write.
void write_record(const std::string& path, const std::string& bytes) {
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = true;
  (void)write_file_atomic(path, bytes, options);
}

// These words are part of the stored keys: changing one makes notices already delivered look new.
// `update_available` and `waiting` share "candidate" and so give the same key for the same
// release.
std::string_view ledger_word(UpdateNoticeKind kind) {
  switch (kind) {
    case UpdateNoticeKind::restart:
      return "restart-required";
    case UpdateNoticeKind::automatic_on:
      return "default-enabled";
    case UpdateNoticeKind::needs_attention:
      return "apply-failed";
    case UpdateNoticeKind::update_available:
    case UpdateNoticeKind::waiting:
      break;
  }
  return "candidate";
}

}  // namespace

std::optional<std::string> application_update_state_path(const std::optional<std::string>& state_dir) {
  if (!state_dir) return std::nullopt;
  return *state_dir + "/application-updates/state.json";
}

std::optional<std::string> application_update_notice_ledger_path(const std::optional<std::string>& state_dir) {
  if (!state_dir) return std::nullopt;
  return *state_dir + "/application-update-notices.json";
}

ApplicationUpdateProjection load_application_update_state(const std::optional<std::string>& path) {
  if (!path) return initial_application_update_projection();
  auto text = read_file(*path, kMaxRecordBytes);
  if (!text) return initial_application_update_projection();
  auto record = parse_application_update_projection(*text);
  // The parser leaves the schema number to its caller, so it is checked here; a record without one
  // has the initial 1 and passes.
  if (!record || record->schema != 1) return initial_application_update_projection();
  return std::move(*record);
}

void write_application_update_state(const std::optional<std::string>& path,
                                    const ApplicationUpdateProjection& projection) {
  if (!path) return;
  // Works on a copy, so the caller's record keeps its local paths while the file never gets them.
  // After a load they are empty until a status supplies them again.
  ApplicationUpdateProjection stored = projection;
  stored.path.clear();
  stored.executable.clear();
  stored.unmanaged_launchers.clear();
  write_record(*path, serialize_application_update_projection(stored));
}

ApplicationUpdateNoticeLedger load_notice_ledger(const std::optional<std::string>& path) {
  if (!path) return {};
  auto text = read_file(*path, kMaxRecordBytes);
  if (!text) return {};
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto parsed = json::parse(*text, options);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value* delivered = parsed->find("delivered");
  if (delivered == nullptr || !delivered->is_array()) return {};
  ApplicationUpdateNoticeLedger ledger;
  for (const auto& key : delivered->as_array()) {
    // One bad entry discards the whole ledger, after which earlier notices count as new.
    if (!key.is_string()) return {};
    ledger.delivered.push_back(std::string(key.as_string()));
  }
  return ledger;
}

void write_notice_ledger(const std::optional<std::string>& path, const ApplicationUpdateNoticeLedger& ledger) {
  if (!path) return;
  json::Array keys;
  for (const auto& key : ledger.delivered) keys.emplace_back(key);
  json::Object object;
  object.push_back("delivered", json::Value(std::move(keys)));
  write_record(*path, json::write_compact(json::Value(std::move(object))));
}

std::string notice_key(UpdateNoticeKind kind, const ApplicationUpdateProjection& projection) {
  // Version and build fall back separately. An update to 1.4.0 with build abc under linux-deb
  // gives "candidate:linux-deb:1.4.0:abc".
  const std::string& version =
      projection.latest_version.empty() ? projection.installed_version : projection.latest_version;
  const std::string& build =
      projection.latest_build_sha.empty() ? projection.installed_build_sha : projection.latest_build_sha;
  return std::string(ledger_word(kind)) + ":" + projection.installation_owner + ":" + version + ":" + build;
}

bool record_notice_key(ApplicationUpdateNoticeLedger& ledger, const std::string& key) {
  auto& keys = ledger.delivered;
  // A known key keeps its place, so age counts from the first delivery.
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
  keys.push_back(key);
  // New keys go to the end, so cutting at the front drops the oldest; an overlong loaded ledger is
  // also cut to the limit here.
  if (keys.size() > kNoticeLedgerLimit) {
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keys.size() - kNoticeLedgerLimit));
  }
  return true;
}

}  // namespace qm::tray::updates
