// The notes of grant revocations still owed.
#include "core/service/pending_grant_notes.hpp"

#include <algorithm>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/service/harness_grants.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

constexpr std::string_view kPrefix = "pending-harness-revoke-";
constexpr std::string_view kSuffix = ".json";

std::string notes_dir() {
  std::string dir = parent_path(oauth_session_path());
  return dir.empty() ? std::string(".") : dir;
}

std::string note_path(std::string_view key) {
  return join_path(notes_dir(), std::string(kPrefix) + std::string(key) + std::string(kSuffix));
}

}  // namespace

std::vector<std::string> pending_grant_revocations() {
  std::vector<std::string> keys;
  DirectoryListing listing(notes_dir());
  if (!listing.is_open()) return keys;
  while (auto name = listing.next_name()) {
    if (!name->starts_with(kPrefix) || !name->ends_with(kSuffix)) continue;
    const std::string key = name->substr(kPrefix.size(), name->size() - kPrefix.size() - kSuffix.size());
    if (service::is_known_harness(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool record_pending_grant_revocation(std::string_view key, std::string_view mcp_url, std::string_view fingerprint) {
  if (!service::is_known_harness(key)) return false;
  json::Object note;
  note.push_back("harness", std::string(key));
  note.push_back("mcp_url", std::string(mcp_url));
  note.push_back("token_fingerprint", std::string(fingerprint));
  return write_json_atomic(note_path(key), note).has_value();
}

std::string pending_grant_revocation_path(std::string_view key) { return note_path(key); }

}  // namespace qm
