// The automatic-update scheduler entries: the systemd user service unit and
// the launchd agent property list that run `quillmesh __autoupdate-run`, the
// interval setting, and the scheduler's control program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class SchedulerKind : std::uint8_t { systemd = 0, launchd = 1 };

// The launchd job label of automatic updates.
inline constexpr std::string_view kAutoupdateLaunchdLabel = "com.quillmesh.autoupdate";

// `value` quoted as an argument of a systemd command line: backslash, double
// quote, "%" and "$" escaped, the whole between double quotes.
[[nodiscard]] std::string systemd_escape(std::string_view value);

// The systemd service unit that runs `program` with __autoupdate-run (the
// path quoted as an executable: "$" is not doubled there); refused when the
// path holds a control character, which would add directives.
[[nodiscard]] std::expected<std::string, std::string> render_autoupdate_service_unit(std::string_view program);

// The launchd agent property list for `program`, started every
// `interval_seconds`; refused like the unit for a control character.
[[nodiscard]] std::expected<std::string, std::string> render_autoupdate_launchd_plist(std::string_view program,
                                                                                      std::uint64_t interval_seconds);

// Minutes of an interval such as "30m" or "2h"; nothing for anything else or on overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_update_interval(std::string_view text);

// The control program: QM_SYSTEMCTL or QM_LAUNCHCTL when set to UTF-8 text
// (empty included), else "systemctl" or "launchctl".
[[nodiscard]] std::string scheduler_control_program(SchedulerKind kind);

// Runs the control program with `args`, output discarded and standard input
// inherited; true when it exits with status 0.
[[nodiscard]] bool run_scheduler_control(SchedulerKind kind, const std::vector<std::string>& args);

// The trimmed output of `id -u`; empty when it cannot run or fails.
[[nodiscard]] std::string current_user_id();

}  // namespace qm
