// Quiet hours in named zones (across midnight and daylight-saving changes),
// the window's end, the explanation texts, preference normalization, and the
// rolling history and diagnostic rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "desktop/attention/notifications.hpp"

namespace qm::tray::attention {
namespace {

// 2025-01-15 00:00:00 UTC.
constexpr std::uint64_t kJan15 = 1736899200;

constexpr std::uint64_t at_utc(std::uint64_t day_start, unsigned hour, unsigned minute) {
  return day_start + hour * 3600 + minute * 60;
}

QuietHours window(unsigned start, unsigned end, const char* zone = "UTC") {
  return QuietHours{true, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end), zone};
}

TEST(AttentionQuietHours, WindowsAcrossMidnightAndWithinADay) {
  struct Case {
    unsigned start, end, hour, minute;
    bool active;
  };
  const Case cases[] = {
      {1320, 420, 23, 30, true}, {1320, 420, 6, 59, true}, {1320, 420, 7, 0, false},  {1320, 420, 21, 59, false},
      {1320, 420, 22, 0, true},  {540, 1020, 9, 0, true},  {540, 1020, 16, 59, true}, {540, 1020, 17, 0, false},
      {540, 1020, 8, 59, false}, {600, 600, 3, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quiet_hours_active(window(c.start, c.end), at_utc(kJan15, c.hour, c.minute)), c.active)
        << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
  }
  QuietHours off = window(0, 0);
  off.enabled = false;
  EXPECT_FALSE(quiet_hours_active(off, kJan15));
  EXPECT_FALSE(quiet_hours_active(window(0, 0, "Mars/Olympus"), kJan15));  // an unknown zone silences nothing
}

TEST(AttentionQuietHours, WindowEnd) {
  // Started at 23:00, the window ends at 07:00 the next local day.
  EXPECT_EQ(quiet_hours_end_after(window(1320, 420), at_utc(kJan15, 23, 0)), at_utc(kJan15 + 86400, 7, 0));
  EXPECT_EQ(quiet_hours_end_after(window(1320, 420), at_utc(kJan15, 6, 0)), at_utc(kJan15, 7, 0));
  EXPECT_FALSE(quiet_hours_end_after(window(1320, 420), at_utc(kJan15, 12, 0)));
  EXPECT_FALSE(quiet_hours_end_after(window(600, 600), at_utc(kJan15, 12, 0)));
  // Berlin is UTC+1 in January: 22:30 local is 21:30 UTC; the end is 06:00 UTC.
  EXPECT_EQ(quiet_hours_end_after(window(1320, 420, "Europe/Berlin"), at_utc(kJan15, 21, 30)),
            at_utc(kJan15 + 86400, 6, 0));
  // A stored end beyond the day falls back to a minute from now.
  EXPECT_EQ(quiet_hours_end_after(window(0, 1500), at_utc(kJan15, 1, 0)), at_utc(kJan15, 1, 1));
}

TEST(AttentionQuietHours, DaylightSavingChangesInANamedZone) {
  // 2025-03-30: Berlin moves from 02:00 CET to 03:00 CEST (01:00 UTC).
  constexpr std::uint64_t kMar30 = 1743292800;                 // 00:00 UTC
  const QuietHours to_gap = window(60, 150, "Europe/Berlin");  // 01:00 to 02:30, the end in the gap
  // 01:30 CET is 00:30 UTC; the window's end 02:30 does not exist and resolves to 03:00 CEST, 01:00 UTC.
  EXPECT_TRUE(quiet_hours_active(to_gap, at_utc(kMar30, 0, 30)));
  EXPECT_EQ(quiet_hours_end_after(to_gap, at_utc(kMar30, 0, 30)), at_utc(kMar30, 1, 0));
  // The local minute follows the offset in force: 01:30 UTC is 03:30 CEST.
  EXPECT_EQ(local_time_in_timezone(static_cast<std::int64_t>(at_utc(kMar30, 1, 30)), "Europe/Berlin"),
            (LocalTime{2025, 3, 30, 210}));

  // 2025-10-26: 03:00 CEST turns back to 02:00 CET (01:00 UTC); 02:30 exists twice.
  constexpr std::uint64_t kOct26 = 1761436800;  // 00:00 UTC
  const QuietHours to_repeat = window(60, 150, "Europe/Berlin");
  // 01:30 CEST is 23:30 UTC the day before; the later 02:30 is CET, 01:30 UTC.
  EXPECT_EQ(quiet_hours_end_after(to_repeat, at_utc(kOct26 - 86400, 23, 30)), at_utc(kOct26, 1, 30));
}

TEST(AttentionQuietHours, ExplanationTexts) {
  QuietHours off = window(1320, 420);
  off.enabled = false;
  EXPECT_EQ(quiet_hours_explanation_text(off, kJan15), "Quiet hours are off");
  EXPECT_EQ(quiet_hours_explanation_text(window(5, 5), kJan15),
            "Quiet hours are active all day; durable attention stays in the tray");
  EXPECT_EQ(quiet_hours_explanation_text(window(1320, 420), at_utc(kJan15, 23, 0)),
            "Quiet hours are active; durable attention stays in the tray until the window ends");
  EXPECT_EQ(quiet_hours_explanation_text(window(1320, 420), at_utc(kJan15, 12, 0)),
            "Quiet hours are scheduled but inactive");
  EXPECT_EQ(quiet_hours_explanation_text(window(1320, 420, "Nowhere/Zone"), at_utc(kJan15, 23, 0)),
            "Quiet hours are scheduled but inactive");
}

TEST(AttentionQuietHours, Normalization) {
  NotificationPreferences prefs;
  prefs.agent_failed = false;
  prefs.quiet_hours = {true, 2000, 65535, "Nowhere/Zone"};
  const auto normalized = normalize_notification_preferences(prefs);
  EXPECT_EQ(normalized.quiet_hours, (QuietHours{true, 1439, 1439, "system"}));
  EXPECT_FALSE(normalized.agent_failed);
  for (const char* zone : {"UTC", "system", "Europe/Berlin", "America/New_York"}) {
    prefs.quiet_hours.timezone = zone;
    EXPECT_EQ(normalize_notification_preferences(prefs).quiet_hours.timezone, zone);
  }
  prefs.quiet_hours.timezone = "europe/berlin";  // names match exactly
  EXPECT_EQ(normalize_notification_preferences(prefs).quiet_hours.timezone, "system");
  EXPECT_FALSE(local_time_in_timezone(-1, "UTC"));
  EXPECT_FALSE(local_time_in_timezone(std::int64_t{1} << 60, "UTC"));
}

TEST(AttentionNotificationRows, HistoryAndDiagnostics) {
  using C = NotificationCategory;
  std::vector<NotificationHistoryEntry> history;
  const NotificationHistoryEntry quiet{1000, C::agent_failed, NotificationStatus::suppressed,
                                       NotificationDestination::room, NotificationReason::quiet_hours};
  add_history_row(history, quiet);
  auto later = quiet;
  later.at = 1059;
  add_history_row(history, later);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at, 1059u);
  later.at = 1119;  // 60 seconds after the newest row
  add_history_row(history, later);
  EXPECT_EQ(history.size(), 2u);
  later.at = 1178;
  add_history_row(history, later);
  EXPECT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].at, 1178u);
  for (std::uint64_t i = 0; i < 40; ++i) {
    add_history_row(history, {2000 + i * 100, C::room_activity, NotificationStatus::delivered,
                              NotificationDestination::inbox, NotificationReason::delivered});
  }
  ASSERT_EQ(history.size(), kMaxHistoryRows);
  EXPECT_EQ(history.front().at, 2000u + 39 * 100);

  std::vector<NotificationDiagnosticEntry> diagnostics;
  add_diagnostic_row(diagnostics, {10, C::agent_failed, NotificationReason::quiet_hours, 500});
  add_diagnostic_row(diagnostics, {20, C::agent_failed, NotificationReason::quiet_hours, std::nullopt});
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0],
            (NotificationDiagnosticEntry{20, C::agent_failed, NotificationReason::quiet_hours, std::nullopt}));
  for (std::uint64_t i = 0; i < 25; ++i) {
    add_diagnostic_row(diagnostics, {30 + i, i % 2 == 0 ? C::room_activity : C::agent_failed,
                                     NotificationReason::no_new_items, std::nullopt});
  }
  EXPECT_EQ(diagnostics.size(), kMaxDiagnosticRows);
  EXPECT_EQ(diagnostics.front().at, 54u);

  EXPECT_EQ(notification_outcome_row(8)->status, NotificationStatus::failed);
  EXPECT_EQ(notification_outcome_row(5)->reason, NotificationReason::actions_unavailable);
  EXPECT_FALSE(notification_outcome_row(2));
  EXPECT_FALSE(notification_outcome_row(12));
}

}  // namespace
}  // namespace qm::tray::attention
