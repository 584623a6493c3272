// Presence: the per-room states that `agent presence publish` reports,
// derived from the room and live session ledgers; the fingerprint that tells
// an unchanged presence; short repository names; and the publish ledger
// `presence-published.json` that remembers what was last sent and holds the
// backoff after a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/base/error.hpp"
#include "core/base/record.hpp"

namespace qm {

// What was last published for one room participant.
struct PresencePublishEntry {
  std::string room_id;
  std::string participant_id;
  std::string fingerprint;
  bool live = false;
  std::uint64_t published_at = 0;

  static const record::Table<PresencePublishEntry>& table();
  friend bool operator==(const PresencePublishEntry&, const PresencePublishEntry&) = default;
};

struct PresencePublishLedger {
  std::uint32_t schema = 1;
  std::vector<PresencePublishEntry> entries;
  std::optional<std::uint64_t> backoff_until;

  static const record::Table<PresencePublishLedger>& table();
  friend bool operator==(const PresencePublishLedger&, const PresencePublishLedger&) = default;
};

// The presence of one eligible room binding.
struct PresenceState {
  std::optional<std::uint64_t> last_active;
  std::string room_id;
  std::string participant_id;
  std::string runtime_label;
  std::optional<std::string> working_directory;
  std::uint64_t updated_at = 0;
  bool live = false;
  friend bool operator==(const PresenceState&, const PresenceState&) = default;
};

// The presence values of one report that the fingerprint condenses.
struct PresenceValues {
  bool live = false;
  std::string machine_label;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::uint32_t> dirty_files;
};

inline constexpr std::string_view kPresencePublishedFileName = "presence-published.json";
inline constexpr std::size_t kPresencePublishCap = 512;
// The size cap of the ledger file; a larger file reads as damaged.
inline constexpr std::size_t kPresencePublishedMaxBytes = std::size_t{16} << 20;
// A marker used at most this long ago makes its session live.
inline constexpr std::uint64_t kPresenceLivenessWindowSeconds = 1800;
// A binding idle longer than this yields no presence at all.
inline constexpr std::uint64_t kPresenceRecencySeconds = 1'209'600;
// No entry is re-sent sooner than this after its last publish.
inline constexpr std::uint64_t kPresenceMinResendSeconds = 60;
// An unchanged live presence is re-sent after this long.
inline constexpr std::uint64_t kPresenceLiveRefreshSeconds = 600;
// How long publishing pauses after a failed publish.
inline constexpr std::uint64_t kPresenceBackoffSeconds = 600;

// The ledger at `path`; the empty ledger (no backoff) on any failure or another schema.
[[nodiscard]] PresencePublishLedger load_presence_publish_ledger(const std::string& path);

// Writes `ledger` to `path` by the ledger file convention.
[[nodiscard]] IoResult<void> save_presence_publish_ledger(const std::string& path, const PresencePublishLedger& ledger);

// The presence states of `bindings`, in binding order: bindings with a
// participant, on this machine (`machine_id`) or on none, that are live or
// were active within 14 days.
[[nodiscard]] std::vector<PresenceState> collect_presence_states(const std::vector<RoomSessionBinding>& bindings,
                                                                 const std::optional<std::string>& machine_id,
                                                                 const std::vector<LiveSessionMarker>& markers,
                                                                 std::uint64_t now,
                                                                 std::uint64_t liveness_window_seconds);

// "<live 1|0>|<machine_label>|<repo>|<branch>|<head_sha>|<dirty_files>", absent values empty.
[[nodiscard]] std::string presence_fingerprint(const PresenceValues& values);

// A short repository name from a remote address or directory path, or none.
[[nodiscard]] std::optional<std::string> repository_name(std::string_view text);

// Whether publishing is paused by a backoff at `now`.
[[nodiscard]] bool presence_publishing_paused(const PresencePublishLedger& ledger, std::uint64_t now);

// Whether the state of (`room_id`, `participant_id`) with `fingerprint` and
// `live` is to be sent at `now`, by the re-send rules.
[[nodiscard]] bool presence_publish_due(const PresencePublishLedger& ledger, std::string_view room_id,
                                        std::string_view participant_id, std::string_view fingerprint, bool live,
                                        std::uint64_t now);

// Records a successful publish: the pair's entry is updated or appended, the
// backoff is removed, and the cap applies.
void record_presence_published(PresencePublishLedger& ledger, std::string_view room_id, std::string_view participant_id,
                               std::string_view fingerprint, bool live, std::uint64_t now);

// Records a failed publish: publishing pauses until `now` plus the backoff.
void record_presence_publish_failure(PresencePublishLedger& ledger, std::uint64_t now);

}  // namespace qm
