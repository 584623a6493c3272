// What the scheduled automatic-update run leaves behind (the run record
// `autoupdate-last-run` and the rolling log `logs/autoupdate.log`), and the
// automatic-update status object that joins the consent, the scheduler
// entry's state and the last run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/updates/autoupdate_consent.hpp"

namespace qm {

// The keys of the automatic-update status object, in order.
inline constexpr std::string_view kAutoupdateStatusKeys[] = {"enabled",
                                                             "skills",
                                                             "toolkit",
                                                             "toolkit_recorded",
                                                             "interval",
                                                             "clients",
                                                             "scheduler",
                                                             "unit_present",
                                                             "unit_loaded",
                                                             "unit_active",
                                                             "last_run_at",
                                                             "last_outcome",
                                                             "last_skip_reason",
                                                             "last_toolkit_failure",
                                                             "last_exit_code",
                                                             "last_checked",
                                                             "last_updated",
                                                             "last_failed",
                                                             "log"};

// The log's line cap.
inline constexpr std::size_t kAutoupdateLogMaxLines = 200;

// `unix_seconds` as year-month-dayThours:minutes:secondsZ in UTC; before
// 1970 gives 1970-01-01T00:00:00Z.
[[nodiscard]] std::string autoupdate_timestamp(std::int64_t unix_seconds);

// Writes the run record (every value a text but `schema`) at `unix_seconds`,
// creating the state directory (0700) when missing; errors are dropped.
void record_scheduled_run_result(std::string_view outcome, int exit_code, std::uint64_t checked, std::uint64_t updated,
                                 std::uint64_t failed, std::string_view skip_reason, std::string_view toolkit_failure,
                                 std::int64_t unix_seconds);
// The same at the present time.
void record_scheduled_run_result(std::string_view outcome, int exit_code, std::uint64_t checked, std::uint64_t updated,
                                 std::uint64_t failed, std::string_view skip_reason, std::string_view toolkit_failure);

// The state directory (or ".") joined with logs/autoupdate.log.
[[nodiscard]] std::string autoupdate_log_path();

// Appends "  {message}\n" to `stdout_text` and, outside a dry run, the
// redacted entry to the log, keeping its newest 200 lines; errors are dropped.
void append_autoupdate_log(std::string& stdout_text, std::string_view message, bool dry_run, std::int64_t unix_seconds);
void append_autoupdate_log(std::string& stdout_text, std::string_view message, bool dry_run);

// The automatic-update status object for `consent`.
[[nodiscard]] json::Object build_autoupdate_status(const AutoupdateConsent& consent);

}  // namespace qm
