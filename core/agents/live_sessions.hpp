// The live session ledger: the coding-agent sessions seen running on this
// machine through hook events, kept in `live-sessions.json` in the state
// directory. A cache: whatever cannot be read is the empty ledger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/record.hpp"

namespace qm {

// One session, identified by (`session_id`, `runtime_label`).
struct LiveSessionMarker {
  std::string session_id;
  std::string runtime_label;
  std::optional<std::uint32_t> pid;
  std::uint64_t opened_at = 0;
  std::uint64_t last_used_at = 0;
  std::uint64_t submitted_turns = 0;
  std::uint64_t completed_turns = 0;

  static const record::Table<LiveSessionMarker>& table();
  friend bool operator==(const LiveSessionMarker&, const LiveSessionMarker&) = default;
};

struct LiveSessionLedger {
  std::uint32_t schema = 1;
  std::vector<LiveSessionMarker> markers;

  static const record::Table<LiveSessionLedger>& table();
  friend bool operator==(const LiveSessionLedger&, const LiveSessionLedger&) = default;
};

inline constexpr std::string_view kLiveSessionsFileName = "live-sessions.json";
// The most markers the ledger keeps; past it the least recently used go.
inline constexpr std::size_t kLiveSessionCap = 256;
// The size cap of the ledger file; a larger file reads as damaged.
inline constexpr std::size_t kLiveSessionsMaxBytes = std::size_t{16} << 20;

// The ledger at `path`; the empty ledger when it is missing, unreadable,
// malformed or of another schema.
[[nodiscard]] LiveSessionLedger load_live_session_ledger(const std::string& path);

// Writes `ledger` to `path` by the ledger file convention (text that is not
// UTF-8 is refused with EILSEQ and nothing is written).
[[nodiscard]] IoResult<void> save_live_session_ledger(const std::string& path, const LiveSessionLedger& ledger);

// Under the ledger's update lock: loads, applies `change`, saves; returns the
// saved ledger. When the save is refused (text that is not UTF-8, a dangling
// link, anything but a regular file in the ledger's place) the file is left
// as it was.
[[nodiscard]] IoResult<LiveSessionLedger> update_live_session_ledger(
    const std::string& path, const std::function<void(LiveSessionLedger&)>& change);

// Records that the session (re)started: the marker's pid and both times are
// set (the counters stay), or a new marker is appended; then the cap applies.
void open_live_session_marker(LiveSessionLedger& ledger, std::string_view session_id, std::string_view runtime_label,
                              std::uint32_t pid, std::uint64_t now);

// Records activity: `last_used_at` is set and a missing pid filled in, or a
// new marker is appended as by `open_live_session_marker`; then the cap applies.
void upsert_live_session(LiveSessionLedger& ledger, std::string_view session_id, std::string_view runtime_label,
                         std::uint32_t pid, std::uint64_t now);

// The first marker of the pair.
[[nodiscard]] const LiveSessionMarker* find_live_session_marker(const LiveSessionLedger& ledger,
                                                                std::string_view session_id,
                                                                std::string_view runtime_label);
[[nodiscard]] LiveSessionMarker* find_live_session_marker(LiveSessionLedger& ledger, std::string_view session_id,
                                                          std::string_view runtime_label);

// Removes every marker of the pair; the others keep their order.
void drop_live_session_markers(LiveSessionLedger& ledger, std::string_view session_id, std::string_view runtime_label);

}  // namespace qm
