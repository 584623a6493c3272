// The attention engine: the state behind the tray's attention menu and the
// decisions of each poll. It is pure: documents, the engine and the time go
// in; the new snapshot and at most one notification come out. Writing the
// state file and showing the notification are the caller's steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/attention/feed.hpp"
#include "desktop/attention/notifications.hpp"
#include "desktop/attention/state.hpp"

namespace qm::tray::attention {

// The outcome of one source in one pass.
enum class SourcePollResult : std::uint8_t { failed = 0, fresh = 1, not_polled = 2 };

// Feed health codes: 0 to 10 a failure kind, then these.
inline constexpr std::uint8_t kFeedChecking = 11;
inline constexpr std::uint8_t kFeedNotConnected = 12;
inline constexpr std::uint8_t kFeedHealthy = 13;
inline constexpr std::uint8_t kNoFailureKind = 255;
inline constexpr std::uint8_t kNoOsIssue = 255;

// Delivery states shown in the status texts.
enum class DeliveryState : std::uint8_t {
  preference_off = 0,
  category_off = 1,
  quiet_hours = 2,
  os_denied = 3,
  daemon_unavailable = 4,
  actions_unavailable = 5,
  provisional = 6,
  feed_disconnected = 7,
  submission_rejected = 8,
  baseline = 9,
  no_new_items = 10,
  delivered = 11,
};

// The label of a delivery state; a neutral text for a value outside the table.
[[nodiscard]] std::string_view delivery_state_label(std::uint8_t state);
// The label of a feed failure kind (0 to 10); a neutral text otherwise.
[[nodiscard]] std::string_view feed_failure_label(std::uint8_t kind);
// The label shown for a failure of `kind`: a wrong environment that was a
// named workspace's missing feed says so.
[[nodiscard]] std::string_view feed_failure_reason(std::uint8_t kind, bool workspace_feed_missing);

struct AttentionSnapshot {
  std::string workspace_id;
  std::string api_base;
  std::optional<std::string> inbox_route;
  std::vector<AttentionMenuEntry> entries;  // at most 8, the room entry first
  std::uint64_t total_count = 0;
  std::uint64_t item_count = 0;
  // Feed entries the last good projection left out (`InboxProjection`).
  std::uint64_t skipped_count = 0;
  std::uint8_t feed_code = kFeedChecking;
  // The failure of `feed_code` is the inbox's missing workspace feed.
  bool workspace_feed_missing = false;
  bool notifications_enabled = true;
  NotificationPreferences preferences;
  std::vector<NotificationHistoryEntry> history;
  std::vector<NotificationDiagnosticEntry> diagnostics;
  bool quiet_hours_active = false;
  std::optional<std::uint64_t> quiet_hours_next_delivery_at;
  std::string quiet_hours_explanation;
  bool notifications_authorized = true;
  std::optional<std::string> notifications_blocked_label;
  // The engine's `notification_service_missing`.
  bool notification_service_missing = false;
  std::uint8_t delivery_state = static_cast<std::uint8_t>(DeliveryState::baseline);
  bool state_persisted = true;
  friend bool operator==(const AttentionSnapshot&, const AttentionSnapshot&) = default;
};

struct ReviewNotification {
  std::string title;
  std::string body;
  std::string route;
  friend bool operator==(const ReviewNotification&, const ReviewNotification&) = default;
};

struct AttentionUpdate {
  AttentionSnapshot snapshot;
  std::optional<ReviewNotification> notification;
  // The keys the notification covers, or the time a feed-unavailable notice was built.
  std::variant<std::monostate, std::vector<std::string>, std::uint64_t> delivery_keys;
  NotificationCategory category = NotificationCategory::auth_system_blocking;
  NotificationDestination destination = NotificationDestination::tray;
};

struct AttentionEngine {
  PersistedAttentionState state;
  AttentionSnapshot snapshot;
  std::optional<std::string> state_path;
  std::optional<InboxProjection> last_inbox_projection;
  std::optional<AttentionMenuEntry> last_room_entry;
  std::uint8_t os_notification_issue = kNoOsIssue;
  std::uint64_t os_issue_at = 0;
  // The desktop's notification service did not answer the last probe or
  // delivery (in memory only; the next one that reaches it clears it).
  bool notification_service_missing = false;
  std::uint64_t platform_probe_interval = 900;
  bool inbox_source_ok = true;
  bool room_source_ok = true;
  std::uint8_t inbox_failure_kind = kNoFailureKind;
  std::uint8_t room_failure_kind = kNoFailureKind;
  // The inbox failure is a workspace feed the service does not have.
  bool inbox_feed_missing = false;
  bool state_persisted = true;
  // Called when the state file could not be written; the owner records it.
  std::function<void()> state_write_failed;
};

// The counts a notification text is formatted with, by argument name.
using AttentionMessageCounts = std::vector<std::pair<std::string_view, std::uint64_t>>;
// Formats message `id` of the tray's message resource; none when it cannot.
using AttentionMessageLookup =
    std::function<std::optional<std::string>(std::string_view id, const AttentionMessageCounts& counts)>;
// Where the review notifications' titles and bodies are looked up; without
// one, or when it gives none, the built-in English texts are used.
void set_attention_message_lookup(AttentionMessageLookup lookup);

// The engine at start-up from the optional text of the state file: a text
// that is absent or unusable gives a fresh engine. Never fails.
[[nodiscard]] AttentionEngine restore_attention_engine(const std::optional<std::string>& state_text,
                                                       std::optional<std::string> state_path, std::uint64_t now);

// Copies the preferences, history and diagnostics into the snapshot and
// refreshes its quiet-hours facts and blocked label.
void refresh_snapshot_facts(AttentionEngine& engine, std::uint64_t now);

// Refreshes the snapshot facts and writes the state file when the engine has
// a path; a failed write clears the persisted flags and the engine goes on.
void persist_attention_state(AttentionEngine& engine, std::uint64_t now);

// Drops the delivery records older than 30 days and keeps 512 per list.
void prune_delivery_records(AttentionEngine& engine, std::uint64_t now);

// Clears what belongs to the old server when the origin changes; keeps the
// preferences, the switch, the history and the diagnostics.
void reset_attention_for_origin(AttentionEngine& engine, std::string_view origin, std::uint64_t now);

// The decision step of one poll: which entries are new, which wait, which are
// announced (grouped into one notification), with the rows that say why.
[[nodiscard]] AttentionUpdate group_attention_reviews(AttentionEngine& engine, const InboxProjection& projection,
                                                      const std::optional<AttentionMenuEntry>& room_entry,
                                                      SourcePollResult inbox_result, SourcePollResult room_result,
                                                      std::uint64_t now);

// The rate-limited "feed unavailable" notice, or none.
[[nodiscard]] std::optional<ReviewNotification> build_feed_unavailable_notice(AttentionEngine& engine,
                                                                              std::uint8_t failure_kind,
                                                                              std::uint64_t now);

// Neither source produced anything to show and `failure_kind` is known.
[[nodiscard]] AttentionUpdate report_attention_sources_unavailable(AttentionEngine& engine, std::uint8_t failure_kind,
                                                                   std::uint64_t now);

// Records a suppression (diagnostic and history rows) and persists.
void record_notification_suppressed(AttentionEngine& engine, NotificationCategory category,
                                    NotificationDestination destination, SuppressionCause cause, std::uint64_t now);

// Records the outcome (delivery state 3 to 11) of a delivery attempt and persists.
void record_notification_outcome(AttentionEngine& engine, NotificationCategory category,
                                 NotificationDestination destination, std::uint8_t outcome, std::uint64_t now);

// Stores new preferences (normalized), sets the delivery state and persists.
[[nodiscard]] AttentionSnapshot refresh_notification_mode(AttentionEngine& engine, NotificationPreferences prefs,
                                                          std::uint64_t now);

// '@' and '.' between two letters or digits become spaces; white space collapses.
[[nodiscard]] std::string redact_notification_text(std::string_view text);

// One attention tick as the supervisor runs it: the standard output of the
// inbox and room status reads (none when the read failed or was not made),
// the configured server origin and the time. A source with neither a
// document nor a read failure was not read this time and keeps its last
// verdict; a source without a document falls back on its last good
// projection of the same origin. Projects both feeds, resets the engine when
// the origin changed, groups and decides, persists, and returns the update
// whose notification the caller shows and whose snapshot it publishes.
struct AttentionTickInput {
  std::optional<std::string> inbox_stdout;
  std::optional<std::string> room_status_stdout;
  std::string origin;
  // The failure kind of a read that failed before giving a document (0 the
  // command-line program is missing, 8 a time-out, 9 other); 255 when none.
  std::uint8_t inbox_read_failure = kNoFailureKind;
  std::uint8_t room_read_failure = kNoFailureKind;
};
[[nodiscard]] AttentionUpdate run_attention_tick(AttentionEngine& engine, const AttentionTickInput& input,
                                                 std::uint64_t now);

}  // namespace qm::tray::attention
