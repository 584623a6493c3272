/*
 * Decides when notifications stay quiet and keeps the records of what became of them. Quiet hours
 * are tested by turning a Unix time into a local minute of the day in the chosen zone; their end
 * is found by going back from local time to an instant, with care for clock changes. Zone lookups
 * that fail give an empty or fallback result instead of an exception. The remaining functions
 * repair preferences, map causes and outcomes to reasons, and update newest-first lists.
 */
#include "desktop/attention/notifications.hpp"

#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <limits>

namespace qm::tray::attention {

namespace {

using Seconds = std::chrono::seconds;
using SysSeconds = std::chrono::sys_time<Seconds>;
using LocalSeconds = date::local_time<Seconds>;

// Years 1970 to 9999: the calendar the conversions support.
constexpr std::int64_t kLastSupportedSecond = 253'402'300'799;

// The zone database entry for `zone`; "system" is the zone the computer uses
// now (TZ when it names a zone, else the configured local zone).
const date::time_zone* find_zone(std::string_view zone) {
  try {
    if (zone == "system") {
      if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view name = tz;
        // A leading colon is a valid form of TZ: ":Europe/Paris" is looked up as "Europe/Paris".
        if (name.starts_with(':')) name.remove_prefix(1);
        // Has its own handler so that a TZ value that is no zone name leads to the configured
        // zone; the outer one would end the lookup with null.
        try {
          return date::locate_zone(name);
        } catch (const std::exception&) {
          // Fall through to the configured zone.
        }
      }
      return date::current_zone();
    }
    if (zone == "UTC") return date::locate_zone("Etc/UTC");
    return date::locate_zone(zone);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Start belongs to the window, end does not, and equal ends mean the whole day. A start above the
// end wraps past midnight: with 1320 to 420, minutes 1380 and 60 are inside and 420 is outside.
bool minute_in_window(const QuietHours& quiet, unsigned minute) {
  const unsigned start = quiet.start_minute;
  const unsigned end = quiet.end_minute;
  if (start == end) return true;
  if (start < end) return start <= minute && minute < end;
  return minute >= start || minute < end;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<LocalTime> local_time_in_timezone(std::int64_t unix_seconds, std::string_view zone) {
  if (unix_seconds < 0 || unix_seconds > kLastSupportedSecond) return std::nullopt;
  const date::time_zone* tz = find_zone(zone);
  if (tz == nullptr) return std::nullopt;
  try {
    const LocalSeconds local = tz->to_local(SysSeconds(Seconds(unix_seconds)));
    // Rounding down to the local day gives both the date and the base for the minute, which
    // therefore lies between 0 and 1439.
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd(day);
    const auto since_midnight = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
    return LocalTime{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     static_cast<unsigned>(since_midnight)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_known_timezone(std::string_view zone) {
  if (zone == "system" || zone == "UTC") return true;
  try {
    return date::locate_zone(zone) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

bool quiet_hours_active(const QuietHours& quiet, std::uint64_t now) {
  // The upper bound also keeps the cast to a signed value in range.
  if (!quiet.enabled || now > static_cast<std::uint64_t>(kLastSupportedSecond)) return false;
  const auto local = local_time_in_timezone(static_cast<std::int64_t>(now), quiet.timezone);
  return local && minute_in_window(quiet, local->minute_of_day);
}

// Gives nothing when `now` is outside the window or the window has no end because it fills the
// day. Inside the window it gives a time, exact or the fallback.
std::optional<std::uint64_t> quiet_hours_end_after(const QuietHours& quiet, std::uint64_t now) {
  if (!quiet.enabled || quiet.start_minute == quiet.end_minute) return std::nullopt;
  if (now > static_cast<std::uint64_t>(kLastSupportedSecond)) return std::nullopt;
  const auto local = local_time_in_timezone(static_cast<std::int64_t>(now), quiet.timezone);
  if (!local || !minute_in_window(quiet, local->minute_of_day)) return std::nullopt;

  // One minute from now stands in when the true end cannot be worked out, so a caller still gets a
  // time to look again.
  const std::uint64_t fallback = saturating_add(now, 60);
  if (quiet.end_minute >= 1440) return fallback;
  const date::time_zone* tz = find_zone(quiet.timezone);
  if (tz == nullptr) return fallback;

  date::sys_days end_day = date::year{local->year} / date::month{local->month} / date::day{local->day};
  const bool crosses_midnight = quiet.start_minute > quiet.end_minute;
  // With 22:00 to 07:00, 23:00 ends at 07:00 tomorrow, but 03:00 is already past midnight and ends
  // at 07:00 today.
  if (crosses_midnight && local->minute_of_day >= quiet.start_minute) end_day += date::days{1};

  const LocalSeconds end_local = LocalSeconds(end_day.time_since_epoch()) + std::chrono::minutes(quiet.end_minute);
  try {
    // A local time the clocks skipped moves forward minute by minute; one
    // they passed twice takes the later instant.
    for (int shift = 0; shift <= 180; ++shift) {
      const LocalSeconds candidate = end_local + std::chrono::minutes(shift);
      const date::local_info info = tz->get_info(candidate);
      if (info.result == date::local_info::nonexistent) continue;
      const date::sys_info& chosen = info.result == date::local_info::ambiguous ? info.second : info.first;
      const std::int64_t instant = (candidate.time_since_epoch() - chosen.offset).count();
      // The end must lie after `now`; an instant at or before it would ask for a wake-up that is
      // already due.
      if (instant >= 0 && static_cast<std::uint64_t>(instant) > now) return static_cast<std::uint64_t>(instant);
      return fallback;
    }
  } catch (const std::exception&) {
    return fallback;
  }
  return fallback;
}

std::string quiet_hours_explanation_text(const QuietHours& quiet, std::uint64_t now) {
  if (!quiet.enabled) return "Quiet hours are off";
  if (quiet.start_minute == quiet.end_minute) {
    return "Quiet hours are active all day; durable attention stays in the tray";
  }
  if (quiet_hours_active(quiet, now)) {
    return "Quiet hours are active; durable attention stays in the tray until the window ends";
  }
  return "Quiet hours are scheduled but inactive";
}

NotificationPreferences normalize_notification_preferences(NotificationPreferences prefs) {
  QuietHours& q = prefs.quiet_hours;
  // 1439 is 23:59, the last minute `local_time_in_timezone` can give. An end of 1440 becomes 1439,
  // so that window closes a minute before midnight.
  if (q.start_minute > 1439) q.start_minute = 1439;
  if (q.end_minute > 1439) q.end_minute = 1439;
  if (!is_known_timezone(q.timezone)) q.timezone = "system";
  return prefs;
}

NotificationReason suppression_reason(SuppressionCause cause) {
  switch (cause) {
    case SuppressionCause::notifications_off:
      return NotificationReason::preference_off;
    case SuppressionCause::category_off:
      return NotificationReason::category_disabled;
    case SuppressionCause::quiet_hours:
      return NotificationReason::quiet_hours;
    case SuppressionCause::os_denied:
      return NotificationReason::os_permission_denied;
  }
  // Reached only by a value outside the enumerators.
  return NotificationReason::preference_off;
}

// Codes 3 to 11 have a row; others give nothing. A row can pair a delivered status with a reason
// that limits it, as 5 and 6 do.
std::optional<OutcomeRow> notification_outcome_row(std::uint8_t outcome) {
  using R = NotificationReason;
  using S = NotificationStatus;
  switch (outcome) {
    case 3:
      return OutcomeRow{R::os_permission_denied, S::suppressed};
    case 4:
      return OutcomeRow{R::daemon_unavailable, S::failed};
    case 5:
      return OutcomeRow{R::actions_unavailable, S::delivered};
    case 6:
      return OutcomeRow{R::provisional_authorization, S::delivered};
    case 7:
    case 9:
    case 10:
      return OutcomeRow{R::no_new_items, S::pending};
    case 8:
      return OutcomeRow{R::delivery_rejected, S::failed};
    case 11:
      return OutcomeRow{R::delivered, S::delivered};
    default:
      return std::nullopt;
  }
}

// Folds a repeat into the newest row if all four fields match and it comes within 59 seconds:
// after a row at 100, one at 159 only moves the time and one at 160 adds a row. As the time moves
// along, a steady series stays one row.
void add_history_row(std::vector<NotificationHistoryEntry>& history, const NotificationHistoryEntry& row) {
  if (!history.empty()) {
    NotificationHistoryEntry& newest = history.front();
    // A row older than the newest counts as age 0, which avoids an unsigned wrap and lets it
    // merge.
    const std::uint64_t age = row.at > newest.at ? row.at - newest.at : 0;
    if (newest.category == row.category && newest.destination == row.destination && newest.status == row.status &&
        newest.reason == row.reason && age <= 59) {
      newest.at = row.at;
      return;
    }
  }
  history.insert(history.begin(), row);
  // New rows go in at the front, so the cut takes the oldest.
  if (history.size() > kMaxHistoryRows) history.resize(kMaxHistoryRows);
}

// Merges on category and reason with no time limit, unlike the history. The next delivery time is
// refreshed too, so the row does not keep an outdated one.
void add_diagnostic_row(std::vector<NotificationDiagnosticEntry>& diagnostics, const NotificationDiagnosticEntry& row) {
  if (!diagnostics.empty() && diagnostics.front().category == row.category &&
      diagnostics.front().reason == row.reason) {
    diagnostics.front().at = row.at;
    diagnostics.front().next_delivery_at = row.next_delivery_at;
    return;
  }
  diagnostics.insert(diagnostics.begin(), row);
  if (diagnostics.size() > kMaxDiagnosticRows) diagnostics.resize(kMaxDiagnosticRows);
}

}  // namespace qm::tray::attention
