// The attention entry and the helpers that shape entry lists: count texts,
// the clustering of adjacent comment threads on one document, the
// duplicate-key test and the bounding of the delivery records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::tray::attention {

// One line of the attention menu and of the window's list.
struct AttentionMenuEntry {
  std::string key;  // unique within one projection
  std::string label;
  std::string route;
  std::string kind_label;
  std::string subject;
  std::optional<std::string> headline;
  std::optional<std::string> room_id;
  std::optional<std::string> raised_at;
  std::optional<std::string> preview;  // kept in memory, never persisted
  std::uint64_t cluster_size = 1;
  bool room_activity = false;

  friend bool operator==(const AttentionMenuEntry&, const AttentionMenuEntry&) = default;
};

// The document and subject that make comment threads one cluster.
struct ThreadKey {
  std::string document_id;
  std::string subject;
  friend bool operator==(const ThreadKey&, const ThreadKey&) = default;
};

// "<count> <word>", the singular word for exactly one.
[[nodiscard]] std::string format_count_text(std::string_view message_id, std::uint64_t count, std::string_view singular,
                                            std::string_view plural);

// Merges each run of two or more adjacent entries with equal thread keys into
// one cluster entry. `keys` runs beside `entries`; the walk stops at the
// shorter list. A cluster key already used by an earlier cluster (two runs on
// one document of equal length) gets the first entry's item key appended, so a
// valid inbox never yields two entries with one key.
[[nodiscard]] std::vector<AttentionMenuEntry> cluster_comment_threads(
    std::vector<AttentionMenuEntry> entries, const std::vector<std::optional<ThreadKey>>& keys);

[[nodiscard]] bool has_duplicate_entry_key(const std::vector<AttentionMenuEntry>& entries);

// A key and the Unix time it was first seen.
struct DeliveryRecord {
  std::string key;
  std::uint64_t seen_at = 0;
  friend bool operator==(const DeliveryRecord&, const DeliveryRecord&) = default;
};

inline constexpr std::uint64_t kDeliveryRetentionSeconds = 2'592'000;
inline constexpr std::size_t kMaxDeliveryRecords = 512;

// Drops records older than 30 days before `now`, orders the rest newest
// first (stable) and keeps at most 512.
void prune_delivery_list(std::vector<DeliveryRecord>& records, std::uint64_t now);

}  // namespace qm::tray::attention
