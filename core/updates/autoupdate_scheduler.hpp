// The per-user scheduler entry of automatic updates: where its files live,
// their current and older texts, how the entry is installed and enabled, how
// a removal recognises (by whole content) the files it owns, and the state
// the systemd user instance reports for the timer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Lines a scheduler step adds to the output of the command that runs it.
struct SchedulerOutput {
  std::string stdout_text;
  std::string stderr_text;
};

inline constexpr std::string_view kAutoupdateTimerUnit = "quillmesh-autoupdate.timer";

// QM_AUTOUPDATE_UNIT_DIR when set (any value), else ~/.config/systemd/user.
[[nodiscard]] std::string systemd_unit_dir();
// QM_LAUNCH_AGENT_DIR when set, else ~/Library/LaunchAgents.
[[nodiscard]] std::string launch_agent_dir();
[[nodiscard]] std::string autoupdate_service_path();
[[nodiscard]] std::string autoupdate_timer_path();
[[nodiscard]] std::string autoupdate_launchd_plist_path();

// The program the entry runs: the user-level command-line program path,
// bytes that are not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string autoupdate_program();

// QM_SCHEDULER when set to non-empty UTF-8 (verbatim); else "systemd" when
// systemctl is on PATH; else "none".
[[nodiscard]] std::string detect_scheduler_kind();

// The texts an entry may hold for `program` and `interval` (as stored, e.g.
// "30m"). Absent when the program path holds a control character (such a
// path is never written into an entry) or, for the property lists, when the
// interval does not parse or its seconds overflow.
[[nodiscard]] std::optional<std::string> current_service_text(std::string_view program);
[[nodiscard]] std::optional<std::string> legacy_service_text(std::string_view program);
[[nodiscard]] std::string current_timer_text(std::string_view interval);
[[nodiscard]] std::string legacy_timer_text(std::string_view interval);
[[nodiscard]] std::optional<std::string> current_plist_text(std::string_view program, std::string_view interval);
[[nodiscard]] std::optional<std::string> legacy_plist_text(std::string_view program, std::string_view interval);

// Writes (or in a dry run describes) the entry for `interval` and enables it;
// true when it is in place. Its lines go to `out`.
[[nodiscard]] bool install_scheduler_entry(std::string_view interval, bool dry_run, SchedulerOutput& out);

// Removes the owned systemd and launchd entries for `interval`, keeping and
// reporting any other file there; true when an owned entry was found.
bool apply_scheduler_consent(SchedulerOutput& out, bool dry_run, std::string_view interval);

// The first line that systemctl prints for the three arguments; "unknown"
// when it cannot start or prints nothing. The exit status is not looked at.
[[nodiscard]] std::string query_systemd_unit_state(std::string_view a, std::string_view b, std::string_view c);

// Whether the whole content of `path` equals one of the texts given.
[[nodiscard]] bool file_content_is(const std::string& path, const std::optional<std::string>& first,
                                   const std::optional<std::string>& second);

}  // namespace qm
