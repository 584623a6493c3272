// The notes of grants beside the session file: revocations still owed and
// grant requests whose answer is not recorded yet.
#include "core/service/pending_grant_notes.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_identity.hpp"
#include "core/service/harness_grants.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

constexpr std::string_view kPrefix = "pending-harness-revoke-";
constexpr std::string_view kRequestPrefix = "pending-harness-grant-";
constexpr std::string_view kSuffix = ".json";

// A session path without a directory part gives an empty parent, which stands for the working
// directory.
std::string notes_dir() {
  std::string dir = parent_path(oauth_session_path());
  return dir.empty() ? std::string(".") : dir;
}

std::string note_path(std::string_view key) {
  return join_path(notes_dir(), std::string(kPrefix) + std::string(key) + std::string(kSuffix));
}

std::string request_note_path(std::string_view key) {
  return join_path(notes_dir(), std::string(kRequestPrefix) + std::string(key) + std::string(kSuffix));
}

// The tool keys of the notes named `prefix` + key + ".json" beside the session.
std::vector<std::string> note_keys(std::string_view prefix) {
  std::vector<std::string> keys;
  // A directory that cannot be opened reads the same as one without notes.
  DirectoryListing listing(notes_dir());
  if (!listing.is_open()) return keys;
  while (auto name = listing.next_name()) {
    if (!name->starts_with(prefix) || !name->ends_with(kSuffix)) continue;
    // With the revoke prefix (23 characters) "pending-harness-revoke-codex.json" has 33, so 33 -
    // 23 - 5 leaves the 5 of "codex". The prefix ends in "-" and the suffix starts with ".", so
    // the two cannot overlap and the subtraction cannot wrap.
    const std::string key = name->substr(prefix.size(), name->size() - prefix.size() - kSuffix.size());
    if (service::is_known_harness(key)) keys.push_back(key);
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Whether the writer named in `note` is still running.
bool writer_running(const json::Object& note) {
  const json::Value* pid = note.find("pid");
  const json::Value* started = note.find("process_start");
  const auto pid_value = pid != nullptr ? pid->to_i64() : std::nullopt;
  // The range is checked before the cast to pid_t, so an oversized number in the note cannot turn
  // into some other process's id.
  if (!pid_value || *pid_value <= 0 || *pid_value > 0x7FFFFFFF) return false;
  const auto now = process_start_ticks(static_cast<pid_t>(*pid_value));
  if (!now) return false;
  const auto recorded = started != nullptr ? started->to_u64() : std::nullopt;
  // A pid can be reused, so the start time has to match as well. A note without a start time
  // counts as running while its pid exists, which keeps the tool out of the unrecorded list.
  return !recorded || *recorded == *now;
}

}  // namespace

std::vector<std::string> pending_grant_revocations() { return note_keys(kPrefix); }

bool record_pending_grant_revocation(std::string_view key, std::string_view mcp_url, std::string_view fingerprint) {
  // The key becomes part of the file name, and note_keys would skip a note for an unknown tool, so
  // such a key is refused before anything is written.
  if (!service::is_known_harness(key)) return false;
  json::Object note;
  note.push_back("harness", std::string(key));
  note.push_back("mcp_url", std::string(mcp_url));
  note.push_back("token_fingerprint", std::string(fingerprint));
  // There is one file per tool, so a newer note replaces the older one.
  return write_json_atomic(note_path(key), note).has_value();
}

std::string pending_grant_revocation_path(std::string_view key) { return note_path(key); }

bool record_grant_request(std::string_view key, std::string_view mcp_url, std::string_view family_id,
                          std::string_view recorded_fingerprint) {
  if (!service::is_known_harness(key)) return false;
  json::Object note;
  note.push_back("harness", std::string(key));
  note.push_back("mcp_url", std::string(mcp_url));
  note.push_back("family_id", std::string(family_id));
  note.push_back("recorded_fingerprint", std::string(recorded_fingerprint));
  const pid_t self = ::getpid();
  note.push_back("pid", static_cast<long long>(self));
  // Left out when the start time cannot be read; writer_running then goes by the pid alone.
  if (const auto started = process_start_ticks(self)) note.push_back("process_start", json::Value(*started));
  return write_json_atomic(request_note_path(key), note).has_value();
}

void clear_grant_request(std::string_view key) {
  if (!service::is_known_harness(key)) return;
  (void)::unlink(request_note_path(key).c_str());
}

std::vector<std::string> unrecorded_grant_requests() {
  std::vector<std::string> open;
  const std::vector<std::string> keys = note_keys(kRequestPrefix);
  if (keys.empty()) return open;
  const std::string session_path = oauth_session_path();
  const std::string session_family = read_json_string(session_path, "family_id");
  // Unreadable grants count as none recorded, so only the family comparison below can settle a
  // note.
  const service::HarnessGrantSet grants =
      service::read_harness_grants(session_path).value_or(service::HarnessGrantSet{});
  for (const std::string& key : keys) {
    const std::string path = request_note_path(key);
    const auto note = read_json_object(path);
    // An unreadable note names no family to compare, and a running writer may still record its
    // answer; neither is reported.
    if (!note || writer_running(*note)) continue;
    // Signed out, a new sign-in, or a later answer recorded for the tool
    // settled it. A settled note is left to the next writer of the tool's
    // note: one starting now may be replacing it.
    std::string recorded;
    if (const auto it = grants.grants.find(key); it != grants.grants.end()) recorded = it->second.token_fingerprint;
    // Example within one family: a note that recorded "aa" stays open while the session holds "aa"
    // or nothing for the tool, and is settled once it holds "bb". A note that recorded an empty
    // fingerprint is settled by any recorded grant.
    const bool settled = session_family.empty() || session_family != json_string_member(*note, "family_id") ||
                         (!recorded.empty() && recorded != json_string_member(*note, "recorded_fingerprint"));
    if (!settled) open.push_back(key);
  }
  return open;
}

}  // namespace qm
