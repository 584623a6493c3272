// The wake fork ledger `wake-forks.json`: agent sessions forked for a wake,
// with their parent session, room, runtime and correlation token. A cache:
// whatever cannot be read is the empty ledger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

namespace qm {

struct WakeForkRecord {
  std::string fork_session_id;
  std::string parent_session_id;
  std::string room_id;
  std::string runtime_label;
  std::optional<std::string> correlation_token;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> superseded_at;

  static const record::Table<WakeForkRecord>& table();
  friend bool operator==(const WakeForkRecord&, const WakeForkRecord&) = default;
};

struct WakeForkLedger {
  std::uint32_t schema = 1;
  std::vector<WakeForkRecord> records;

  static const record::Table<WakeForkLedger>& table();
  friend bool operator==(const WakeForkLedger&, const WakeForkLedger&) = default;
};

inline constexpr std::string_view kWakeForksFileName = "wake-forks.json";
inline constexpr std::size_t kWakeForkCap = 256;
// The size cap of the ledger file; a larger file reads as damaged.
inline constexpr std::size_t kWakeForksMaxBytes = std::size_t{16} << 20;

// The ledger at `path`; the empty ledger on any failure or a schema other than 1.
[[nodiscard]] WakeForkLedger load_wake_fork_ledger(const std::string& path);

// Reads the `records` array `records` (with its `span` when known) as a
// whole: every element or nothing.
[[nodiscard]] std::expected<std::vector<WakeForkRecord>, json::ParseError> deserialize_wake_fork_records(
    const json::Value& records, const json::Span* span = nullptr);

// Writes `ledger` to `path` by the ledger file convention (text that is not
// UTF-8 is refused with EILSEQ and nothing is written).
[[nodiscard]] IoResult<void> save_wake_fork_ledger(const std::string& path, const WakeForkLedger& ledger);

// Under the ledger's update lock: loads, applies `change`, saves; returns the
// saved ledger. A refused save leaves the file as it was.
[[nodiscard]] IoResult<WakeForkLedger> update_wake_fork_ledger(const std::string& path,
                                                               const std::function<void(WakeForkLedger&)>& change);

// Adds `record` or replaces the record with its `fork_session_id`, then
// applies the cap: past 256 records, ordered oldest first by `created_at`
// (stable), the last 256 stay.
void upsert_wake_fork_record(WakeForkLedger& ledger, WakeForkRecord record);

}  // namespace qm
