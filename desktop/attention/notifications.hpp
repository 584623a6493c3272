// Whether the tray may interrupt the user now: quiet hours in a named time
// zone, the end of the current quiet window, the explanation the settings
// show, the normalization of stored preferences, and the two rolling lists of
// what happened to notifications and why something was held back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/attention/state.hpp"

namespace qm::tray::attention {

struct LocalTime {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned minute_of_day = 0;  // hour * 60 + minute
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// The local date and minute of `unix_seconds` in `zone` ("system" for the
// computer's zone, "UTC", or a zone database name); none for an unknown zone
// or a time outside the supported calendar.
[[nodiscard]] std::optional<LocalTime> local_time_in_timezone(std::int64_t unix_seconds, std::string_view zone);

// Whether the zone database knows `zone` (exact name), or it is "UTC" or "system".
[[nodiscard]] bool is_known_timezone(std::string_view zone);

[[nodiscard]] bool quiet_hours_active(const QuietHours& quiet, std::uint64_t now);

// When the quiet window active at `now` ends; none when quiet hours are off,
// cover the whole day, or are not active now.
[[nodiscard]] std::optional<std::uint64_t> quiet_hours_end_after(const QuietHours& quiet, std::uint64_t now);

// The settings' sentence on quiet hours at `now`.
[[nodiscard]] std::string quiet_hours_explanation_text(const QuietHours& quiet, std::uint64_t now);

// Minutes clamped to 1439 and an unknown zone replaced by "system".
[[nodiscard]] NotificationPreferences normalize_notification_preferences(NotificationPreferences prefs);

// Why a notification was held back.
enum class SuppressionCause : std::uint8_t { notifications_off = 1, category_off = 2, quiet_hours = 3, os_denied = 4 };
[[nodiscard]] NotificationReason suppression_reason(SuppressionCause cause);

// The reason and status recorded for a delivery attempt that ended in the
// delivery state `outcome` (3 to 11); none for another value.
struct OutcomeRow {
  NotificationReason reason;
  NotificationStatus status;
};
[[nodiscard]] std::optional<OutcomeRow> notification_outcome_row(std::uint8_t outcome);

// Adds a history row at the front, or moves the newest row's time forward
// when it records the same outcome less than a minute ago; keeps 32 rows.
void add_history_row(std::vector<NotificationHistoryEntry>& history, const NotificationHistoryEntry& row);

// Updates the newest diagnostic row in place when it has the same category
// and reason, else adds one at the front; keeps 24 rows.
void add_diagnostic_row(std::vector<NotificationDiagnosticEntry>& diagnostics, const NotificationDiagnosticEntry& row);

}  // namespace qm::tray::attention
