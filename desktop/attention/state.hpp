// The attention state that survives a restart, and its file
// "attention-state.json": compact JSON in a fixed key order, read forgivingly
// about age (missing keys take defaults, older schemas migrate) and strictly
// about content (a malformed value makes the file unusable; a stored
// projection that fails its checks is dropped and the rest kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "desktop/attention/entries.hpp"

namespace qm::tray::attention {

enum class NotificationCategory : std::uint8_t {
  human_decision_required,
  agent_failed,
  watched_agent_completed,
  room_activity,
  auth_system_blocking,
  application_updates,
  skills_updates,
};

enum class NotificationStatus : std::uint8_t { delivered, suppressed, pending, failed };

enum class NotificationDestination : std::uint8_t { inbox, room, tray, settings };

enum class NotificationReason : std::uint8_t {
  feed_cursor_baseline,
  no_new_items,
  preference_off,
  category_disabled,
  workspace_filtered,
  project_filtered,
  quiet_hours,
  os_permission_denied,
  daemon_unavailable,
  actions_unavailable,
  provisional_authorization,
  delivery_rejected,
  delivered,
};

// The words of the enumerations as the file writes them.
[[nodiscard]] std::string_view category_word(NotificationCategory value);
[[nodiscard]] std::string_view status_word(NotificationStatus value);
[[nodiscard]] std::string_view destination_word(NotificationDestination value);
[[nodiscard]] std::string_view reason_word(NotificationReason value);

struct QuietHours {
  bool enabled = false;
  std::uint16_t start_minute = 1320;
  std::uint16_t end_minute = 420;
  std::string timezone = "system";
  friend bool operator==(const QuietHours&, const QuietHours&) = default;
};

struct NotificationPreferences {
  bool human_decision_required = true;
  bool agent_failed = true;
  bool watched_agent_completed = false;
  bool room_activity = true;
  bool auth_system_blocking = true;
  bool application_updates = true;
  bool skills_updates = false;
  QuietHours quiet_hours;
  friend bool operator==(const NotificationPreferences&, const NotificationPreferences&) = default;
};

// Whether notifications of `category` may be shown under `prefs`.
[[nodiscard]] bool category_enabled(const NotificationPreferences& prefs, NotificationCategory category);

struct NotificationHistoryEntry {
  std::uint64_t at = 0;
  NotificationCategory category = NotificationCategory::human_decision_required;
  NotificationStatus status = NotificationStatus::delivered;
  NotificationDestination destination = NotificationDestination::inbox;
  NotificationReason reason = NotificationReason::delivered;
  friend bool operator==(const NotificationHistoryEntry&, const NotificationHistoryEntry&) = default;
};

struct NotificationDiagnosticEntry {
  std::uint64_t at = 0;
  NotificationCategory category = NotificationCategory::human_decision_required;
  NotificationReason reason = NotificationReason::delivered;
  std::optional<std::uint64_t> next_delivery_at;
  friend bool operator==(const NotificationDiagnosticEntry&, const NotificationDiagnosticEntry&) = default;
};

struct PersistedProjection {
  std::string workspace_id;
  std::string api_base;
  std::string inbox_route;
  std::uint64_t total_count = 0;
  std::uint64_t item_count = 0;
  std::vector<AttentionMenuEntry> entries;  // at most 8; previews are not kept
  std::optional<AttentionMenuEntry> room;
  friend bool operator==(const PersistedProjection&, const PersistedProjection&) = default;
};

struct AttentionScope {
  std::string origin;
  std::string workspace_id;
  friend bool operator==(const AttentionScope&, const AttentionScope&) = default;
};

inline constexpr std::int64_t kAttentionStateSchema = 4;
inline constexpr std::size_t kMaxHistoryRows = 32;
inline constexpr std::size_t kMaxDiagnosticRows = 24;
inline constexpr std::size_t kMaxPersistedEntries = 8;

struct PersistedAttentionState {
  std::int64_t schema = kAttentionStateSchema;
  bool notifications_enabled = true;
  NotificationPreferences notification_preferences;
  std::vector<NotificationHistoryEntry> notification_history;
  std::vector<NotificationDiagnosticEntry> notification_diagnostics;
  std::optional<PersistedProjection> projection;
  std::optional<AttentionScope> scope;
  bool inbox_baseline = false;
  bool room_baseline = false;
  std::vector<DeliveryRecord> delivered;
  std::vector<DeliveryRecord> pending;
  std::optional<std::uint64_t> last_failure_notice_at;
  std::optional<std::uint64_t> pending_failure_notice_at;
  friend bool operator==(const PersistedAttentionState&, const PersistedAttentionState&) = default;
};

// The preferences in the file's JSON form and key order (also what the window receives).
[[nodiscard]] json::Value notification_preferences_json(const NotificationPreferences& prefs);

// The file's compact text, every key written in its fixed order.
[[nodiscard]] std::string serialize_attention_state(const PersistedAttentionState& state);

// Reads the text of the file: the state after migration to the current schema
// and the projection check, or none when the file cannot be used.
[[nodiscard]] std::optional<PersistedAttentionState> parse_attention_state_text(std::string_view text);

// Reads the file at `path` as `parse_attention_state_text` does; none for a
// missing or unreadable file.
[[nodiscard]] std::optional<PersistedAttentionState> parse_persisted_attention_state(const std::string& path);

// Writes the state atomically with mode 0600, creating the directory.
[[nodiscard]] IoResult<void> write_attention_state_file(const std::string& path, const PersistedAttentionState& state);

// Whether a stored entry may be shown again as it is, against the
// projection's normalized origin.
[[nodiscard]] bool persisted_entry_passes(const AttentionMenuEntry& entry, std::string_view origin);

}  // namespace qm::tray::attention
