// The notes of document creates whose answer never came.
#include "core/import/pending_create.hpp"

#include <unistd.h>

#include <vector>

#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// Keeps each unanswered create as a small JSON file whose name contains the digest of its service
// and request, so a repeated import finds its earlier key by computing the same digest, with no
// index. The caller gets the digest first, asks for a stored key, records the key it will send and
// forgets the note after the answer. The file name prefix and suffix serve both to build a path
// and to recognise notes during the sweep, so the two uses must stay in step.
constexpr std::string_view kPrefix = "pending-create-";
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kKeyPrefix = "docs-import-";

std::string notes_dir() { return state_dir_or_dot() + "/imports"; }

// The prefix has 12 characters, so a valid key is exactly 44 long; upper-case hex digits are
// refused.
bool is_key_shape(std::string_view key) {
  if (!key.starts_with(kKeyPrefix) || key.size() != kKeyPrefix.size() + 32) return false;
  for (const char c : key.substr(kKeyPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether a note written at `written_ms` still holds at `now_ms`; a clock
// set back counts the same distance the other way.
bool within_lifetime(std::uint64_t written_ms, std::uint64_t now_ms) {
  // Taking the smaller time from the larger keeps the unsigned difference from wrapping: written
  // at 5,000 and read at 2,000 gives an age of 3,000.
  const std::uint64_t age = now_ms >= written_ms ? now_ms - written_ms : written_ms - now_ms;
  // The bound is exclusive: at an age of exactly 86,400,000 ms the note has expired.
  return age < kPendingCreateLifetimeMs;
}

std::optional<std::uint64_t> written_at(const json::Object& note) {
  const json::Value* value = note.find("written_at_ms");
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_u64();
}

}  // namespace

std::string pending_create_digest(std::string_view mcp_url, std::string_view workspace,
                                  std::string_view request_without_key) {
  std::string material(mcp_url);
  // The NUL bytes mark where each part ends; without them "ab" with "c" and "a" with "bc" would
  // hash alike.
  material.push_back('\0');
  material += workspace;
  material.push_back('\0');
  material += request_without_key;
  return sha256_hex(material);
}

std::string pending_create_path(std::string_view digest) {
  return join_path(notes_dir(), std::string(kPrefix) + std::string(digest) + std::string(kSuffix));
}

std::optional<std::string> pending_create_key(std::string_view digest, std::uint64_t now_ms) {
  const auto note = read_json_object(pending_create_path(digest));
  if (!note) return std::nullopt;
  const json::Value* named = note->find("digest");
  const json::Value* key = note->find("idempotency_key");
  const auto written = written_at(*note);
  // The digest stored inside must match too, so a note copied or renamed to another document's
  // file name does not lend that document its key.
  if (named == nullptr || !named->is_string() || named->as_string() != digest) return std::nullopt;
  if (key == nullptr || !key->is_string() || !is_key_shape(key->as_string())) return std::nullopt;
  if (!written || !within_lifetime(*written, now_ms)) return std::nullopt;
  return std::string(key->as_string());
}

bool record_pending_create(std::string_view digest, std::string_view key, std::string_view title,
                           std::uint64_t now_ms) {
  const json::Object note{{"schema", 1},
                          {"digest", std::string(digest)},
                          {"idempotency_key", std::string(key)},
                          {"title", std::string(title)},
                          {"written_at_ms", static_cast<unsigned long long>(now_ms)}};
  // The path depends on the digest alone, so a later note for the same create replaces the earlier
  // one, and its lifetime starts again.
  return write_json_atomic(pending_create_path(digest), note).has_value();
}

void forget_pending_create(std::string_view digest, std::uint64_t now_ms) {
  const std::string own = pending_create_path(digest);
  (void)::unlink(own.c_str());
  // Expired paths are gathered first and unlinked after the loop, so the directory does not change
  // while it is being listed.
  std::vector<std::string> expired;
  DirectoryListing listing(notes_dir());
  if (!listing.is_open()) return;
  while (auto name = listing.next_name()) {
    // The name filter keeps the sweep off other files in this directory, such as the source cache
    // local-sources.json.
    if (!name->starts_with(kPrefix) || !name->ends_with(kSuffix)) continue;
    const std::string path = join_path(listing.dir(), *name);
    const auto note = read_json_object(path);
    // A note that does not read as one is never honoured; it is left for the
    // next note of its document to replace.
    if (!note) continue;
    const auto written = written_at(*note);
    // A note without a readable time has no age to judge, so the sweep leaves it, although
    // pending_create_key will not honour it.
    if (written && !within_lifetime(*written, now_ms)) expired.push_back(path);
  }
  for (const std::string& path : expired) (void)::unlink(path.c_str());
}

}  // namespace qm
