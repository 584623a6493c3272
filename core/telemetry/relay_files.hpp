// The files of the local telemetry relay: where they live, the ownership
// proof every record passes before it is trusted, the lock that serialises
// their read-modify-write cycles, the state record with its counters, the
// queue listing and item proof, and the digests of managed records.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fs/file_lock.hpp"
#include "core/base/json.hpp"

namespace qm {

// Every relay operation fails with a whole error text.
template <typename T>
using RelayResult = std::expected<T, std::string>;

// The owner tag of queue items.
inline constexpr std::string_view kRelayQueueOwner = "quillmesh-local-relay-queue";
// The capacity of the queue when the configuration names none.
inline constexpr std::uint64_t kDefaultMaxQueueEvents = 1000;

// `<state dir>/telemetry/config.json`, with "." for the state directory when
// none resolves.
[[nodiscard]] std::string telemetry_config_path();

// The directory of a configuration path: its parent, or "." for a bare name.
[[nodiscard]] std::string relay_config_dir(std::string_view config_path);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (the epoch for a clock before it).
[[nodiscard]] std::string relay_utc_now();
// `seconds` since the epoch as YYYY-MM-DDTHH:MM:SSZ.
[[nodiscard]] std::string relay_utc_text(std::int64_t seconds);
// The instant of an RFC 3339 date-time in whole UTC seconds, or nothing.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);
// More than 19 characters, "-" at positions 4 and 7, "T" at 10, a final "Z",
// and a valid RFC 3339 date-time.
[[nodiscard]] bool is_utc_timestamp(std::string_view text);

// Whether `path`, not followed through a final symbolic link, is a regular
// file of the effective user with no group or other permission bits.
[[nodiscard]] bool is_private_owned_file(const std::string& path);

// An exclusive lock on `<dir>/.relay.lock`: the directory is created and set
// to 0700, the lock file created 0600 and never truncated or removed.
[[nodiscard]] RelayResult<FileLock> acquire_relay_lock(const std::string& dir);

// Writes the canonical text of `value` and a line feed to `path` through the
// atomic writer, mode 0600; a failed write leaves `path` as it was and no
// temporary file behind.
[[nodiscard]] RelayResult<void> write_relay_json_atomic(const std::string& path, const json::Value& value);

// Creates `path` with the canonical text of `value` only when nothing is
// there, so that a queued item is never replaced.
[[nodiscard]] RelayResult<void> create_relay_json_exclusive(const std::string& path, const json::Value& value);

// The parsed content of `path`, or "relay state is unreadable".
[[nodiscard]] RelayResult<json::Value> read_relay_json_file(const std::string& path);

// The relay configuration at `path` after the ownership proof and the
// descriptor check.
[[nodiscard]] RelayResult<json::Object> load_relay_config(const std::string& path);

// The state that stands in for a missing state.json.
[[nodiscard]] json::Object default_relay_state();

// The default state overlaid with `<dir>/state.json`.
[[nodiscard]] RelayResult<json::Object> load_relay_state(const std::string& dir);

// Stamps the ownership tags into `state` and writes `<dir>/state.json`.
[[nodiscard]] RelayResult<void> write_relay_state(const std::string& dir, json::Object state);

// Sets each pair in the state, under the lock.
[[nodiscard]] RelayResult<void> update_relay_state(const std::string& dir,
                                                   std::span<const std::pair<std::string, json::Value>> pairs);

// One kind of dropped event waiting to be counted: how many and the latest detail.
struct RelayDrop {
  std::string reason;
  std::uint64_t count = 1;
  std::optional<std::string> detail;
};

// Adds the drops to the counters of `state` (no file access): counts are
// added to the stored value (restarting from 0 when it is not an unsigned
// integer), details cut to 128 characters; a counter member that is not an
// object is replaced by one.
void apply_relay_drops(json::Object& state, std::span<const RelayDrop> drops);

// Counts one dropped event for `reason` (and its detail), under the lock.
[[nodiscard]] RelayResult<void> update_relay_counters(const std::string& dir, std::string_view reason,
                                                      std::optional<std::string_view> detail);
// Counts several drops in one locked state write.
[[nodiscard]] RelayResult<void> update_relay_counters(const std::string& dir, std::span<const RelayDrop> drops);

// One listed queue entry.
struct RelayQueueEntry {
  std::uint64_t sequence = 0;
  std::string path;
};

// The entries of `<dir>/queue` named event-<1 to 20 digits>.json, by
// ascending sequence; empty when the directory cannot be reached.
[[nodiscard]] RelayResult<std::vector<RelayQueueEntry>> list_relay_queue_items(const std::string& dir);

// The path of the queue item `sequence` in `dir`.
[[nodiscard]] std::string relay_queue_item_path(const std::string& dir, std::uint64_t sequence);

// The queue item proof: the plain decimal name, a private file of the
// effective user, and the queue owner, schema and sequence tags.
[[nodiscard]] bool relay_file_owned(const std::string& path, std::uint64_t sequence);

// A queue item as one read found it: its bytes, their parse and the file
// they came from.
struct RelayQueueItemRead {
  std::string path;
  std::string bytes;
  json::Value value;
  struct stat file {};
};
// Why an item did not pass the proof: gone since it was listed, or not the
// relay's (another name form, owner or mode, not the queue's JSON, a link).
enum class RelayItemRefusal : std::uint8_t { gone, not_owned };
// Reads the listed item once and proves it, as `relay_file_owned` does.
[[nodiscard]] std::expected<RelayQueueItemRead, RelayItemRefusal> read_owned_relay_queue_item(
    const RelayQueueEntry& entry);

// Removes the queue item under the lock when it still passes the proof;
// false when the proof failed and the file was left.
[[nodiscard]] RelayResult<bool> delete_relay_queue_item(const std::string& dir, std::uint64_t sequence);
// Removes, in one hold of the lock, every item of `items` whose file is
// still the one that was read, byte for byte: for each item in turn,
// whether it went (false: it changed and was left). A failure, of the lock
// or of a removal, ends the list with its error; the items after it were
// not tried.
[[nodiscard]] std::vector<RelayResult<bool>> delete_relay_queue_items_as_read(
    const std::string& dir, std::span<const RelayQueueItemRead> items);

// How many queue items of `dir` this process has deleted so far. Read under
// the relay lock, it tells an appender of this process how much room the
// deletions made since it last listed the queue.
[[nodiscard]] std::uint64_t relay_queue_deletions(const std::string& dir);

// Lowercase hex SHA-256 of the bytes `write_relay_json_atomic` writes for `value`.
[[nodiscard]] std::string relay_json_sha256(const json::Value& value);
// Whether the digest of `value` is exactly `text`.
[[nodiscard]] bool relay_json_digest_matches(const json::Value& value, std::string_view text);

// Whether `path` is a private file of the effective user carrying the relay's
// owner and schema tags and, when `digest` is given, of that digest.
[[nodiscard]] bool relay_managed_file_matches(const std::string& path, std::optional<std::string_view> digest);

// A free loopback port: bound on 127.0.0.1 with port 0, read, closed.
[[nodiscard]] RelayResult<std::uint16_t> pick_relay_listen_port();

// The client names of a relay object's `clients` array.
[[nodiscard]] RelayResult<std::vector<std::string>> read_relay_clients(const json::Value& value);

// 1 to 128 characters of A-Z a-z 0-9 _ -.
[[nodiscard]] bool is_relay_credential_id(std::string_view text);

// The unsigned integer member `key` of `object`, or nothing.
[[nodiscard]] std::optional<std::uint64_t> relay_u64_member(const json::Object& object, std::string_view key);

}  // namespace qm
