// Owed revocations of deselected tools' grants.
#include "core/setup/pending_grant_revocation.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/service/harness_grants.hpp"
#include "core/setup/credential_transaction.hpp"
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

GrantRevocationRetry retry_pending_grant_revocations(std::string_view mcp_url, const std::string& token) {
  GrantRevocationRetry out;
  const std::vector<std::string> keys = pending_grant_revocations();
  if (keys.empty()) return out;
  const service::HarnessGrantSet grants =
      service::read_harness_grants(oauth_session_path()).value_or(service::HarnessGrantSet{});
  for (const std::string& key : keys) {
    const std::string path = note_path(key);
    const auto note = read_json_object(path);
    const json::Value* url = note ? note->find("mcp_url") : nullptr;
    // A note of another service waits for a session of that service.
    if (url != nullptr && url->is_string() && url->as_string() != mcp_url) continue;
    if (grants.grants.contains(key)) {
      out.settled.push_back(key);
    } else if (auto revoked = revoke_harness_grant(mcp_url, token, key); revoked) {
      out.revoked.push_back(key);
    } else {
      out.pending.push_back(key + " (" + revoked.error() + ")");
      continue;
    }
    (void)::unlink(path.c_str());
  }
  return out;
}

}  // namespace qm
